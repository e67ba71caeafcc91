// Which application is in front, and where the pill goes.

#include "foreground/app_classifier.h"
#include "foreground/pill_placement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace pelmar::dictation {
namespace {

// A full image path or bare process name, a window title, and the exact JSON expected for the
// pair.
struct Case {
    const char* image;
    const char* title;
    const char* json;  // the serialised record
};

// The title can refine a known process: Chrome with "claude.ai" becomes Claude, while a terminal
// titled "claude" becomes Claude Code. It doesn't help an unknown or empty process, which stays
// "other" without a name even when the title says "claude". Partial matches don't count either:
// "docs for the project" and "gemini.google.com" both remain plain Chrome.
const Case kCases[] = {
    {"C:\\Program Files\\WindowsApps\\WindowsTerminal.exe", "claude", R"({"name":"Claude Code","category":"agent"})"},
    {"C:\\Program Files\\WindowsApps\\WindowsTerminal.exe", "PowerShell", R"({"name":"Windows Terminal","category":"terminal"})"},
    {"C:\\Apps\\Code.EXE", "notes.txt - project - Visual Studio Code", R"({"name":"Visual Studio Code","category":"code"})"},
    {"C:\\Apps\\Cursor.exe", "run cursor-agent here", R"({"name":"Cursor Agent","category":"agent"})"},
    {"C:\\Apps\\Cursor.exe", "main.rs - Cursor", R"({"name":"Cursor","category":"code"})"},
    {"chrome.exe", "ChatGPT - Google Chrome", R"({"name":"ChatGPT","category":"agent"})"},
    {"chrome.exe", "claude.ai", R"({"name":"Claude","category":"agent"})"},
    {"chrome.exe", "gemini.google.com", R"({"name":"Chrome","category":"browser"})"},
    {"chrome.exe", "Inbox (3) - Gmail", R"({"name":"Gmail","category":"email"})"},
    {"chrome.exe", "Notes - Google Docs - Google Chrome", R"({"name":"Google Docs","category":"docs"})"},
    {"chrome.exe", "docs for the project", R"({"name":"Chrome","category":"browser"})"},
    {"chrome.exe", "general | Slack", R"({"name":"Slack","category":"chat"})"},
    {"C:\\Apps\\Code - Insiders.exe", "", R"({"name":"Visual Studio Code","category":"code"})"},
    {"C:\\tools\\tool.exe.exe", "claude", R"({"category":"other"})"},
    {"C:\\Office\\WINWORD.EXE", "Report", R"({"name":"Word","category":"docs"})"},
    {"C:\\Office\\olk.exe", "Mail", R"({"name":"Outlook","category":"email"})"},
    {"", "claude", R"({"category":"other"})"},
    // both "codex" and "claude": the list order decides, not the title order
    {"wezterm-gui.exe", "codex vs claude", R"({"name":"Claude Code","category":"agent"})"},
    // Linux process names of the same applications
    {"/usr/libexec/gnome-terminal-server", "~/src", R"({"name":"GNOME Terminal","category":"terminal"})"},
    {"/usr/bin/konsole", "aider — Konsole", R"({"name":"Aider","category":"agent"})"},
    {"/usr/bin/xterm", "bash", R"({"name":"XTerm","category":"terminal"})"},
    {"/usr/share/code/code", "index.ts - app", R"({"name":"Visual Studio Code","category":"code"})"},
    {"/usr/lib/firefox-esr/firefox-esr", "Perplexity — Mozilla Firefox", R"({"name":"Perplexity","category":"agent"})"},
    {"/usr/lib/thunderbird/thunderbird", "Inbox", R"({"name":"Thunderbird","category":"email"})"},
    // Linux programs of their own: editors, office, browsers, chat and mail
    {"/usr/bin/mousepad", "notes.txt - Mousepad", R"({"name":"Mousepad","category":"docs"})"},
    {"/usr/bin/featherpad", "notes.txt", R"({"name":"FeatherPad","category":"docs"})"},
    {"/usr/lib/libreoffice/program/soffice.bin", "Report.odt - LibreOffice Writer", R"({"name":"LibreOffice","category":"docs"})"},
    {"/usr/bin/kate", "main.cpp - Kate", R"({"name":"Kate","category":"code"})"},
    {"/usr/bin/geany", "main.c - Geany", R"({"name":"Geany","category":"code"})"},
    {"/usr/bin/epiphany", "chatgpt.com", R"({"name":"ChatGPT","category":"agent"})"},
    {"/usr/bin/falkon", "News", R"({"name":"Falkon","category":"browser"})"},
    {"/usr/bin/hexchat", "#debian", R"({"name":"HexChat","category":"chat"})"},
    {"/usr/bin/evolution", "Inbox", R"({"name":"Evolution","category":"email"})"},
};

TEST(AppClassifier, ExamplesByProcessAndTitle)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.image) + " | " + c.title);
        // The image is reduced to a process name first, so a row covers both functions;
        // classifyApp itself expects the short name.
        const ForegroundApp app = classifyApp(processNameFromImage(std::string(c.image)), std::string(c.title));
        // Comparing the whole text also pins the key order and the absence of "name" where nothing
        // was recognised.
        EXPECT_EQ(app.toJson(), c.json);
    }
}

// Grows one record step by step. Fields that aren't set leave no key behind, rather than a null,
// and the keys keep a fixed order whichever fields are present.
TEST(AppClassifier, TheWindowTravelsOnlyWhenKnown)
{
    ForegroundApp app = classifyApp(std::string("xterm"), std::string("bash"));
    app.window = 4194311;
    EXPECT_EQ(app.toJson(), R"({"name":"XTerm","category":"terminal","window":4194311})");
    // Clearing the name removes its key, while category is still written.
    app.name.reset();
    EXPECT_EQ(app.toJson(), R"({"category":"terminal","window":4194311})");
    app.process = 4242;
    EXPECT_EQ(app.toJson(), R"({"category":"terminal","window":4194311,"process":4242})");
    app.front = 7;
    EXPECT_EQ(app.toJson(), R"({"category":"terminal","window":4194311,"process":4242,"front":7})");
    // A lone quotation mark shows that text is escaped: it must appear as \" in the output.
    app.before = "\"";
    EXPECT_EQ(app.toJson(), R"({"category":"terminal","window":4194311,"process":4242,"front":7,"before":"\""})");
}

// Follows a Flatpak id from its two sources, the info text and the cgroup path, to a process name
// that classifyApp recognises.
TEST(AppClassifier, FlatpakApplicationsAreKnownByTheirId)
{
    // Both sections have a name key, so the section decides: the id comes from [Application], not
    // the "x" under [Instance].
    EXPECT_EQ(flatpakIdFromInfo(std::string("[Application]\nname=com.slack.Slack\nruntime=runtime/org.freedesktop.Platform\n\n[Instance]\nname=x\n")),
              std::string("com.slack.Slack"));
    EXPECT_EQ(flatpakIdFromInfo(std::string("[Instance]\nname=not.the.app\n")), std::nullopt);
    // The id is what stands between "app-flatpak-" and the trailing "-123456.scope".
    EXPECT_EQ(flatpakIdFromCgroup(std::string("0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-flatpak-org.signal.Signal-123456.scope\n")),
              std::string("org.signal.Signal"));
    EXPECT_EQ(flatpakIdFromCgroup(std::string("0::/user.slice/user-1000.slice/session-2.scope\n")), std::nullopt);
    // The names the ids stand for are ones the classifier knows.
    struct Known {
        const char* id;
        const char* json;
    };
    for (const Known& c : {Known{"com.slack.Slack", R"({"name":"Slack","category":"chat"})"},
                           Known{"org.signal.Signal", R"({"name":"Signal","category":"chat"})"},
                           Known{"org.telegram.desktop", R"({"name":"Telegram","category":"chat"})"},
                           Known{"com.discordapp.Discord", R"({"name":"Discord","category":"chat"})"},
                           Known{"org.mozilla.firefox", R"({"name":"Firefox","category":"browser"})"},
                           Known{"com.visualstudio.code", R"({"name":"Visual Studio Code","category":"code"})"}}) {
        SCOPED_TRACE(c.id);
        const std::optional<std::string> name = processNameForFlatpak(std::string(c.id));
        // Must hold before the optional is dereferenced on the next line.
        ASSERT_TRUE(name);
        // The empty title leaves the process name as the sole clue, so a wrong mapping can't be
        // hidden by a title match.
        EXPECT_EQ(classifyApp(*name, std::string()).toJson(), c.json);
    }
    EXPECT_EQ(processNameForFlatpak(std::string("org.example.Unknown")), std::nullopt);
}

TEST(AppClassifier, ProcessNames)
{
    // The directory goes, the .exe suffix is removed whatever its case, and the rest is
    // lower-cased.
    EXPECT_EQ(processNameFromImage(std::string("C:\\A\\Code.EXE")), std::string("code"));
    // The suffix is stripped repeatedly, not once, which is why the matching row in kCases gives
    // "tool".
    EXPECT_EQ(processNameFromImage(std::string("tool.exe.exe")), std::string("tool"));
    EXPECT_EQ(processNameFromImage(std::string("/usr/bin/Konsole")), std::string("konsole"));
    EXPECT_EQ(processNameFromImage(std::string()), std::string());
}

TEST(AppClassifier, TitleTokens)
{
    // The lone hyphen yields no token, not an empty one.
    EXPECT_EQ(titleTokens(std::string("ChatGPT - Google Chrome")),
              (std::vector<std::string>{std::string("chatgpt"), std::string("google"), std::string("chrome")}));
    // Punctuation is trimmed from the ends of a token but kept inside, so "...claude.ai/chat_"
    // gives "claude.ai" and "chat", with the slash as a separator. The plus signs of "C++" survive
    // at the end.
    EXPECT_EQ(titleTokens(std::string("...claude.ai/chat_ --Über_ C++")),
              (std::vector<std::string>{std::string("claude.ai"), std::string("chat"), std::string("über"), std::string("c++")}));
    // Full Unicode lower-casing, letters and digits beyond ASCII, characters beyond the BMP.
    EXPECT_EQ(titleTokens(std::string("ΣΙΓΜΑ 𝟘x")), (std::vector<std::string>{std::string("σιγμα"), std::string("𝟘x")}));
}

TEST(PillPlacement, CentredAboveTheBottomOfTheWorkArea)
{
    EXPECT_EQ(placePill({0, 0, 1920, 1040}, 1.0), (PillTarget{790, 936, 1.0}));
    EXPECT_EQ(placePill({0, 0, 2880, 1560}, 1.5), (PillTarget{1185, 1404, 1.5}));
    EXPECT_EQ(placePill({-1920, 0, 0, 1040}, 1.0), (PillTarget{-1130, 936, 1.0}));  // a monitor to the left
    // An odd remainder truncates toward zero.
    EXPECT_EQ(placePill({0, 0, 1001, 1000}, 1.0).x, 330);
    // Truncation applies to the margin before the left edge is added: (1001 - 340) / 2 = 330.5
    // becomes 330, and -1001 + 330 = -671. Truncating the final position instead would give -670.
    EXPECT_EQ(placePill({-1001, 0, 0, 1000}, 1.0).x, -671);
    EXPECT_EQ(PillTarget({790, 936, 1.25}).toJson(), R"({"x":790,"y":936,"scale":1.25})");
    // A whole-number scale is written without a decimal part, and a negative x is kept.
    EXPECT_EQ(PillTarget({-1130, 936, 1.0}).toJson(), R"({"x":-1130,"y":936,"scale":1})");
}

TEST(PillPlacement, RoundingAndSaturation)
{
    // Halves round away from zero, so 2.5 and -2.5 give results of equal size.
    EXPECT_EQ(roundSaturated(2.5), 3);
    EXPECT_EQ(roundSaturated(-2.5), -3);
    // NaN has no integer value and out-of-range doubles can't be converted directly in C++, so
    // these inputs have defined results: 0 for NaN and the nearest 32-bit limit for the huge
    // values.
    EXPECT_EQ(roundSaturated(std::nan("")), 0);
    EXPECT_EQ(roundSaturated(1e300), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(roundSaturated(-1e300), std::numeric_limits<std::int32_t>::min());
    // A scale that is not a number gives a zero-sized pill at the work area's centre and bottom.
    const PillTarget odd = placePill({0, 0, 1000, 800}, std::nan(""));
    // With zero width the margin is (1000 - 0) / 2 = 500, and with no offset y stays at the bottom
    // edge, 800.
    EXPECT_EQ(odd.x, 500);
    EXPECT_EQ(odd.y, 800);
}

}  // namespace
}  // namespace pelmar::dictation
