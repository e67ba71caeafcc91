/*
 * Works out which application is in front, and what kind it is, from a process name and a window
 * title. The process name is looked up in a fixed table; for terminals, code editors and browsers
 * the title is then cut into lower-case words and searched for a coding agent or a web service,
 * which takes precedence over the program itself. Helpers bring an image path or a Flatpak id to
 * the spelling the table uses, and the result can be written as JSON. The functions keep no state
 * between calls, and the tables are constant.
 */
#include "foreground/app_classifier.h"

#include "text/unicode_text.h"

#include <algorithm>
#include <array>

namespace pelmar::dictation {
namespace {

// Decides how classifyApp treats the title: Terminal and Code search it for coding agents, Browser
// for web services, and Fixed does not look at it.
enum class Group { Terminal, Code, Browser, Fixed };

// A row is found by exact comparison, so `process` must be spelled as processNameFromImage returns
// it: lower case, no folder, no ".exe". The category also serves Terminal and Code rows when the
// title names no agent; for Browser rows classifyApp sets the category itself.
struct KnownApp {
    const char* process;
    const char* display;
    Group group;
    AppCategory category;  // for the fixed group
};

// The known applications by process name. Linux process names of the same applications
// stand beside the Windows ones where they differ.
constexpr KnownApp kKnownApps[] = {
    // terminals
    {"windowsterminal", "Windows Terminal", Group::Terminal, AppCategory::Terminal},
    {"openconsole", "Console", Group::Terminal, AppCategory::Terminal},
    {"conhost", "Console", Group::Terminal, AppCategory::Terminal},
    {"powershell", "PowerShell", Group::Terminal, AppCategory::Terminal},
    {"powershell_ise", "PowerShell ISE", Group::Terminal, AppCategory::Terminal},
    {"pwsh", "PowerShell", Group::Terminal, AppCategory::Terminal},
    {"cmd", "Command Prompt", Group::Terminal, AppCategory::Terminal},
    {"mintty", "Git Bash", Group::Terminal, AppCategory::Terminal},
    {"alacritty", "Alacritty", Group::Terminal, AppCategory::Terminal},
    {"wezterm-gui", "WezTerm", Group::Terminal, AppCategory::Terminal},
    {"wezterm", "WezTerm", Group::Terminal, AppCategory::Terminal},
    {"warp", "Warp", Group::Terminal, AppCategory::Terminal},
    {"hyper", "Hyper", Group::Terminal, AppCategory::Terminal},
    {"tabby", "Tabby", Group::Terminal, AppCategory::Terminal},
    {"gnome-terminal-server", "GNOME Terminal", Group::Terminal, AppCategory::Terminal},
    {"gnome-terminal", "GNOME Terminal", Group::Terminal, AppCategory::Terminal},
    {"kgx", "Console", Group::Terminal, AppCategory::Terminal},
    {"konsole", "Konsole", Group::Terminal, AppCategory::Terminal},
    {"xfce4-terminal", "Xfce Terminal", Group::Terminal, AppCategory::Terminal},
    {"xterm", "XTerm", Group::Terminal, AppCategory::Terminal},
    {"uxterm", "XTerm", Group::Terminal, AppCategory::Terminal},
    {"urxvt", "rxvt-unicode", Group::Terminal, AppCategory::Terminal},
    {"kitty", "kitty", Group::Terminal, AppCategory::Terminal},
    {"tilix", "Tilix", Group::Terminal, AppCategory::Terminal},
    {"terminator", "Terminator", Group::Terminal, AppCategory::Terminal},
    {"foot", "foot", Group::Terminal, AppCategory::Terminal},
    {"ghostty", "Ghostty", Group::Terminal, AppCategory::Terminal},
    {"mate-terminal", "MATE Terminal", Group::Terminal, AppCategory::Terminal},
    {"lxterminal", "LXTerminal", Group::Terminal, AppCategory::Terminal},
    {"qterminal", "QTerminal", Group::Terminal, AppCategory::Terminal},
    {"ptyxis", "Ptyxis", Group::Terminal, AppCategory::Terminal},
    {"ptyxis-agent", "Ptyxis", Group::Terminal, AppCategory::Terminal},
    {"guake", "Guake", Group::Terminal, AppCategory::Terminal},
    {"terminology", "Terminology", Group::Terminal, AppCategory::Terminal},
    {"st", "st", Group::Terminal, AppCategory::Terminal},
    {"rxvt", "rxvt", Group::Terminal, AppCategory::Terminal},
    {"tilda", "Tilda", Group::Terminal, AppCategory::Terminal},
    {"yakuake", "Yakuake", Group::Terminal, AppCategory::Terminal},
    {"sakura", "Sakura", Group::Terminal, AppCategory::Terminal},
    {"mlterm", "mlterm", Group::Terminal, AppCategory::Terminal},
    {"roxterm", "ROXTerm", Group::Terminal, AppCategory::Terminal},
    {"cool-retro-term", "Cool Retro Term", Group::Terminal, AppCategory::Terminal},
    // code editors
    {"code", "Visual Studio Code", Group::Code, AppCategory::Code},
    {"code - insiders", "Visual Studio Code", Group::Code, AppCategory::Code},
    {"code-insiders", "Visual Studio Code", Group::Code, AppCategory::Code},
    {"codium", "VSCodium", Group::Code, AppCategory::Code},
    {"cursor", "Cursor", Group::Code, AppCategory::Code},
    {"windsurf", "Windsurf", Group::Code, AppCategory::Code},
    {"zed", "Zed", Group::Code, AppCategory::Code},
    {"zed-editor", "Zed", Group::Code, AppCategory::Code},
    {"idea64", "IntelliJ IDEA", Group::Code, AppCategory::Code},
    {"idea", "IntelliJ IDEA", Group::Code, AppCategory::Code},
    {"pycharm64", "PyCharm", Group::Code, AppCategory::Code},
    {"pycharm", "PyCharm", Group::Code, AppCategory::Code},
    {"webstorm64", "WebStorm", Group::Code, AppCategory::Code},
    {"webstorm", "WebStorm", Group::Code, AppCategory::Code},
    {"clion64", "CLion", Group::Code, AppCategory::Code},
    {"clion", "CLion", Group::Code, AppCategory::Code},
    {"goland64", "GoLand", Group::Code, AppCategory::Code},
    {"goland", "GoLand", Group::Code, AppCategory::Code},
    {"rider64", "Rider", Group::Code, AppCategory::Code},
    {"rider", "Rider", Group::Code, AppCategory::Code},
    {"phpstorm64", "PhpStorm", Group::Code, AppCategory::Code},
    {"phpstorm", "PhpStorm", Group::Code, AppCategory::Code},
    {"rubymine64", "RubyMine", Group::Code, AppCategory::Code},
    {"rubymine", "RubyMine", Group::Code, AppCategory::Code},
    {"datagrip64", "DataGrip", Group::Code, AppCategory::Code},
    {"datagrip", "DataGrip", Group::Code, AppCategory::Code},
    {"rustrover64", "RustRover", Group::Code, AppCategory::Code},
    {"rustrover", "RustRover", Group::Code, AppCategory::Code},
    {"sublime_text", "Sublime Text", Group::Code, AppCategory::Code},
    {"notepad++", "Notepad++", Group::Code, AppCategory::Code},
    {"kate", "Kate", Group::Code, AppCategory::Code},
    {"geany", "Geany", Group::Code, AppCategory::Code},
    {"gvim", "GVim", Group::Code, AppCategory::Code},
    {"emacs", "Emacs", Group::Code, AppCategory::Code},
    {"gnome-builder", "GNOME Builder", Group::Code, AppCategory::Code},
    {"qtcreator", "Qt Creator", Group::Code, AppCategory::Code},
    {"kdevelop", "KDevelop", Group::Code, AppCategory::Code},
    // browsers
    {"chrome", "Chrome", Group::Browser, AppCategory::Browser},
    {"google-chrome", "Chrome", Group::Browser, AppCategory::Browser},
    {"msedge", "Edge", Group::Browser, AppCategory::Browser},
    {"microsoft-edge", "Edge", Group::Browser, AppCategory::Browser},
    {"firefox", "Firefox", Group::Browser, AppCategory::Browser},
    {"firefox-esr", "Firefox", Group::Browser, AppCategory::Browser},
    {"brave", "Brave", Group::Browser, AppCategory::Browser},
    {"brave-browser", "Brave", Group::Browser, AppCategory::Browser},
    {"opera", "Opera", Group::Browser, AppCategory::Browser},
    {"vivaldi", "Vivaldi", Group::Browser, AppCategory::Browser},
    {"vivaldi-bin", "Vivaldi", Group::Browser, AppCategory::Browser},
    {"arc", "Arc", Group::Browser, AppCategory::Browser},
    {"zen", "Zen", Group::Browser, AppCategory::Browser},
    {"zen-bin", "Zen", Group::Browser, AppCategory::Browser},
    {"chromium", "Chromium", Group::Browser, AppCategory::Browser},
    {"thorium", "Thorium", Group::Browser, AppCategory::Browser},
    {"librewolf", "LibreWolf", Group::Browser, AppCategory::Browser},
    {"waterfox", "Waterfox", Group::Browser, AppCategory::Browser},
    {"epiphany", "GNOME Web", Group::Browser, AppCategory::Browser},
    {"falkon", "Falkon", Group::Browser, AppCategory::Browser},
    {"konqueror", "Konqueror", Group::Browser, AppCategory::Browser},
    {"qutebrowser", "qutebrowser", Group::Browser, AppCategory::Browser},
    // fixed categories
    {"claude", "Claude", Group::Fixed, AppCategory::Agent},
    {"chatgpt", "ChatGPT", Group::Fixed, AppCategory::Agent},
    {"codex", "Codex", Group::Fixed, AppCategory::Agent},
    {"slack", "Slack", Group::Fixed, AppCategory::Chat},
    {"discord", "Discord", Group::Fixed, AppCategory::Chat},
    {"ms-teams", "Microsoft Teams", Group::Fixed, AppCategory::Chat},
    {"teams", "Microsoft Teams", Group::Fixed, AppCategory::Chat},
    {"teams-for-linux", "Microsoft Teams", Group::Fixed, AppCategory::Chat},
    {"whatsapp", "WhatsApp", Group::Fixed, AppCategory::Chat},
    {"telegram", "Telegram", Group::Fixed, AppCategory::Chat},
    {"telegram-desktop", "Telegram", Group::Fixed, AppCategory::Chat},
    {"signal", "Signal", Group::Fixed, AppCategory::Chat},
    {"signal-desktop", "Signal", Group::Fixed, AppCategory::Chat},
    {"outlook", "Outlook", Group::Fixed, AppCategory::Email},
    {"olk", "Outlook", Group::Fixed, AppCategory::Email},
    {"thunderbird", "Thunderbird", Group::Fixed, AppCategory::Email},
    {"thunderbird-bin", "Thunderbird", Group::Fixed, AppCategory::Email},
    {"winword", "Word", Group::Fixed, AppCategory::Docs},
    {"notion", "Notion", Group::Fixed, AppCategory::Docs},
    {"obsidian", "Obsidian", Group::Fixed, AppCategory::Docs},
    // Linux chat, mail and writing programs
    {"element-desktop", "Element", Group::Fixed, AppCategory::Chat},
    {"hexchat", "HexChat", Group::Fixed, AppCategory::Chat},
    {"pidgin", "Pidgin", Group::Fixed, AppCategory::Chat},
    {"polari", "Polari", Group::Fixed, AppCategory::Chat},
    {"mattermost-desktop", "Mattermost", Group::Fixed, AppCategory::Chat},
    {"evolution", "Evolution", Group::Fixed, AppCategory::Email},
    {"geary", "Geary", Group::Fixed, AppCategory::Email},
    {"kmail", "KMail", Group::Fixed, AppCategory::Email},
    {"claws-mail", "Claws Mail", Group::Fixed, AppCategory::Email},
    {"soffice.bin", "LibreOffice", Group::Fixed, AppCategory::Docs},
    {"abiword", "AbiWord", Group::Fixed, AppCategory::Docs},
    {"mousepad", "Mousepad", Group::Fixed, AppCategory::Docs},
    {"gedit", "gedit", Group::Fixed, AppCategory::Docs},
    {"gnome-text-editor", "Text Editor", Group::Fixed, AppCategory::Docs},
    {"kwrite", "KWrite", Group::Fixed, AppCategory::Docs},
    {"featherpad", "FeatherPad", Group::Fixed, AppCategory::Docs},
    {"pluma", "Pluma", Group::Fixed, AppCategory::Docs},
    {"xed", "Xed", Group::Fixed, AppCategory::Docs},
    {"leafpad", "Leafpad", Group::Fixed, AppCategory::Docs},
    {"l3afpad", "L3afpad", Group::Fixed, AppCategory::Docs},
};

// A word to find in a title and the name to show for it. The pattern must be able to equal one
// token of titleTokens: lower case, no spaces, and no "-", "." or "_" at either end.
struct Pattern {
    const char* pattern;
    const char* display;
};

// Searched for terminals and code editors. "cursor-agent" works as one pattern because "-" does
// not split a token, so the title "main.cpp - Cursor" gives only "cursor" and does not match it.
constexpr Pattern kCodingAgents[] = {{"claude", "Claude Code"}, {"codex", "Codex"}, {"gemini", "Gemini CLI"},
                                     {"aider", "Aider"}, {"opencode", "OpenCode"}, {"cursor-agent", "Cursor Agent"}};
// The first list tried for a browser. Here "claude" stands for the web page and shows "Claude",
// while the same word in a terminal's title shows "Claude Code".
constexpr Pattern kWebAgents[] = {{"claude", "Claude"}, {"chatgpt", "ChatGPT"}, {"gemini", "Gemini"},
                                  {"perplexity", "Perplexity"}, {"lovable", "Lovable"}, {"bolt", "Bolt"},
                                  {"v0", "v0"}, {"replit", "Replit"}};
// Tried only when no web agent was found; mail and then documents follow.
constexpr Pattern kWebChats[] = {{"slack", "Slack"}, {"discord", "Discord"}, {"teams", "Microsoft Teams"},
                                 {"whatsapp", "WhatsApp"}, {"telegram", "Telegram"}};
constexpr Pattern kWebMail[] = {{"gmail", "Gmail"}, {"outlook", "Outlook"}};
// "docs" is an ordinary word in titles, so a hit here is not enough: classifyApp also wants the
// phrase "google docs".
constexpr Pattern kWebDocs[] = {{"docs", "Google Docs"}};

// Characters that hold a token together. The four signs keep names such as "claude.ai",
// "cursor-agent" and "c++" whole; a space, slash, colon or bar ends the token.
bool isTokenCharacter(char32_t c)
{
    return isLetterOrDigit(c) || c == U'+' || c == U'-' || c == U'.' || c == U'_';
}

// True for the pattern itself or the pattern with one ending of letters, as in a site's address.
// Longer words that merely begin with the pattern do not match: "claudette" and "claude-3" both
// fail for "claude".
bool tokenMatches(std::string_view token, std::string_view pattern)
{
    if (token == pattern) return true;
    // pattern, ".", then one or more ASCII letters and nothing else ("claude.ai")
    if (token.size() <= pattern.size() + 1 || token.substr(0, pattern.size()) != pattern || token[pattern.size()] != '.') {
        return false;
    }
    // The length check above makes sure that at least one character is left here; without it
    // "claude." would pass, as all_of is true for an empty range. "v0.dev" matches "v0", while
    // "claude.co.uk" fails at its second dot.
    return std::all_of(token.begin() + std::ptrdiff_t(pattern.size()) + 1, token.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

// Returns the display name of the first pattern that matches any token. The list is the outer
// loop, so its order decides and not the order of words in the title: "ChatGPT or Claude" gives
// "Claude" with kWebAgents.
template <std::size_t N>
std::optional<std::string> searchTitle(const Pattern (&list)[N], const std::vector<std::string>& tokens)
{
    for (const Pattern& entry : list) {
        for (const std::string& token : tokens) {
            if (tokenMatches(token, entry.pattern)) return std::string(entry.display);
        }
    }
    return std::nullopt;
}

// Returns a view into the caller's text, which must outlive it. Taking off "\r" as well lets lines
// with Windows endings compare equal; text of nothing but spaces comes back empty.
std::string_view trimmed(std::string_view text)
{
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

// The number of the category is the index, so the names must stand in the order of the AppCategory
// enumerators, and a new category needs its name at the same place.
std::string categoryName(AppCategory category)
{
    static const std::array<const char*, 8> names{"agent", "code", "terminal", "chat", "email", "docs", "browser", "other"};
    return names[std::size_t(category)];
}

// Only the category is written in every case; an absent name, a zero number or an empty lastTyped
// is left out, so the reader has to take a missing key as unknown or none. A known name with
// window 42 gives {"name":"Slack","category":"chat","window":42}.
std::string ForegroundApp::toJson() const
{
    std::string json = "{";
    // The name brings its own comma after it, and the later fields bring theirs before them, so
    // the commas are right whether or not there is a name.
    if (name) json += "\"name\":" + jsonQuoted(*name) + ",";
    json += "\"category\":" + jsonQuoted(categoryName(category));
    if (window) json += ",\"window\":" + std::to_string(window);
    if (process) json += ",\"process\":" + std::to_string(process);
    if (front) json += ",\"front\":" + std::to_string(front);
    if (before) json += ",\"before\":" + jsonQuoted(*before);
    if (typed) json += ",\"typed\":" + std::to_string(typed);
    if (!lastTyped.empty()) json += ",\"lastTyped\":" + jsonQuoted(lastTyped);
    return json + "}";
}

// Gives the spelling that kKnownApps uses: "C:\Apps\Slack.exe" becomes "slack". The ending is
// removed after lower-casing, so ".EXE" goes too, and in a loop, so "tool.exe.exe" becomes "tool".
// An empty path gives an empty name.
std::string processNameFromImage(std::string_view imagePath)
{
    // Either kind of slash ends the folder part, so Windows and Linux paths both work; a bare file
    // name is used whole.
    const std::size_t slash = imagePath.find_last_of("\\/");
    std::string name = toLowerText(slash == std::string_view::npos ? imagePath : imagePath.substr(slash + 1));
    while (name.size() >= 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
    return name;
}

// Reads the INI-like text line by line and returns the first non-empty "name=" value in the
// [Application] section. "[Application]", then "name=com.slack.Slack", gives "com.slack.Slack"; a
// "name=" in another section is passed over.
std::optional<std::string> flatpakIdFromInfo(std::string_view flatpakInfo)
{
    bool inApplication = false;
    while (!flatpakInfo.empty()) {
        const std::size_t end = flatpakInfo.find('\n');
        const std::string_view line = trimmed(flatpakInfo.substr(0, end));
        // The rest begins after the line break. A last line without one leaves an empty view,
        // which ends the loop.
        flatpakInfo = end == std::string_view::npos ? std::string_view() : flatpakInfo.substr(end + 1);
        if (!line.empty() && line.front() == '[') {
            // Each section heading sets the flag anew, so the next heading also closes the
            // [Application] section.
            inApplication = line == "[Application]";
        } else if (inApplication && line.substr(0, 5) == "name=") {
            const std::string_view id = trimmed(line.substr(5));
            if (!id.empty()) return std::string(id);
        }
    }
    return std::nullopt;
}

// Takes the id out of a systemd scope name, or returns nothing when no scope of that form is
// there. The case of the id is kept, since processNameForFlatpak lowers it itself.
std::optional<std::string> flatpakIdFromCgroup(std::string_view cgroup)
{
    // .../app.slice/app-flatpak-com.slack.Slack-123456.scope: the id is what lies between the
    // prefix and the last "-" followed by digits and ".scope"; the first such scope counts.
    static constexpr std::string_view kPrefix = "app-flatpak-";
    static constexpr std::string_view kSuffix = ".scope";
    // "/" is not among these characters, which keeps an id within a single part of the path.
    const auto idCharacter = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
    };
    // A prefix that leads to no valid scope is skipped, and the search goes on one character
    // further.
    for (std::size_t at = cgroup.find(kPrefix); at != std::string_view::npos; at = cgroup.find(kPrefix, at + 1)) {
        // Searching from start + 1 demands an id of at least one character. An id may hold dashes
        // itself: in "app-flatpak-io.gitlab.librewolf-community-77.scope" the first dash is
        // followed by "community" and not by digits, so the loop moves on to the next dash and
        // returns "io.gitlab.librewolf-community".
        const std::size_t start = at + kPrefix.size();
        // The shortest id that is followed by "-", digits and ".scope".
        for (std::size_t dash = cgroup.find('-', start + 1); dash != std::string_view::npos; dash = cgroup.find('-', dash + 1)) {
            const std::string_view id = cgroup.substr(start, dash - start);
            // A later dash would only make the id longer with the bad character still in it, so
            // this prefix is given up.
            if (!std::all_of(id.begin(), id.end(), idCharacter)) break;
            std::size_t digits = dash + 1;
            while (digits < cgroup.size() && cgroup[digits] >= '0' && cgroup[digits] <= '9') ++digits;
            // There must be at least one digit, and ".scope" must follow the last one directly.
            // `digits` is at most the length of the text, so substr cannot throw and just returns
            // less near the end.
            if (digits > dash + 1 && cgroup.substr(digits, kSuffix.size()) == kSuffix) return std::string(id);
        }
    }
    return std::nullopt;
}

// Translates a Flatpak id to a process name that kKnownApps holds, so that classifyApp can find
// the application. An id that is not listed gives nothing, and the caller has to get the name some
// other way.
std::optional<std::string> processNameForFlatpak(std::string_view appId)
{
    // The ids must be written in lower case, because the id is lowered before it is compared, and
    // each process name must match a row of kKnownApps exactly.
    static const std::pair<const char*, const char*> kIds[] = {
        {"com.slack.slack", "slack"},
        {"com.discordapp.discord", "discord"},
        {"org.signal.signal", "signal-desktop"},
        {"org.telegram.desktop", "telegram-desktop"},
        {"io.github.mimbrero.whatsappdesktop", "whatsapp"},
        {"com.github.ismaelmartinez.teams_for_linux", "teams-for-linux"},
        {"org.mozilla.firefox", "firefox"},
        {"org.mozilla.thunderbird", "thunderbird"},
        {"com.google.chrome", "chrome"},
        {"org.chromium.chromium", "chromium"},
        {"com.brave.browser", "brave"},
        {"com.vivaldi.vivaldi", "vivaldi"},
        {"com.opera.opera", "opera"},
        {"io.gitlab.librewolf-community", "librewolf"},
        {"app.zen_browser.zen", "zen"},
        {"com.visualstudio.code", "code"},
        {"com.vscodium.codium", "codium"},
        {"dev.zed.zed", "zed"},
        {"com.sublimetext.three", "sublime_text"},
        {"com.jetbrains.intellij-idea-community", "idea"},
        {"com.jetbrains.intellij-idea-ultimate", "idea"},
        {"com.jetbrains.pycharm-community", "pycharm"},
        {"com.jetbrains.pycharm-professional", "pycharm"},
        {"com.jetbrains.webstorm", "webstorm"},
        {"com.jetbrains.goland", "goland"},
        {"com.jetbrains.rider", "rider"},
        {"com.jetbrains.clion", "clion"},
        {"org.gnome.ptyxis", "ptyxis"},
        {"org.wezfurlong.wezterm", "wezterm"},
        {"com.mitchellh.ghostty", "ghostty"},
        {"org.kde.konsole", "konsole"},
    };
    const std::string id = toLowerText(appId);
    for (const auto& [flatpak, process] : kIds) {
        if (id == flatpak) return std::string(process);
    }
    return std::nullopt;
}

// Cuts a title into lower-case words in their original order, with repeats kept. "main.rs - Claude
// Code" gives "main.rs", "claude" and "code"; the dash between them becomes an empty token and is
// dropped.
std::vector<std::string> titleTokens(std::string_view title)
{
    std::vector<std::string> tokens;
    std::u32string current;
    // Ends the current token. Dashes, dots and underscores are taken off both ends, so "claude."
    // at the end of a sentence still matches, while those inside stay. "+" is not stripped, which
    // keeps "c++" whole.
    auto flush = [&] {
        std::size_t start = 0;
        std::size_t end = current.size();
        auto strip = [](char32_t c) { return c == U'-' || c == U'.' || c == U'_'; };
        while (start < end && strip(current[start])) ++start;
        while (end > start && strip(current[end - 1])) --end;
        if (end > start) tokens.push_back(encodeUtf8(std::u32string_view(current).substr(start, end - start)));
        current.clear();
    };
    // The title is lowered and then decoded to code points, so letters outside ASCII are judged
    // whole and not byte by byte.
    for (char32_t c : decodeUtf8(toLowerText(title))) {
        if (isTokenCharacter(c)) {
            current.push_back(c);
        } else {
            flush();
        }
    }
    // The last token has no separator after it and would be lost without this call.
    flush();
    return tokens;
}

// The process name decides the group, and the title can only refine it. processName must already
// have the spelling that processNameFromImage gives, since it is compared as it stands. The
// window, process, front and typing fields are left for the caller to fill.
ForegroundApp classifyApp(const std::string& processName, std::string_view title)
{
    ForegroundApp app{processName, std::nullopt, AppCategory::Other};
    const KnownApp* known = nullptr;
    for (const KnownApp& entry : kKnownApps) {
        if (processName == entry.process) {
            known = &entry;
            break;
        }
    }
    // An unknown program keeps category Other and no display name, whatever its title says.
    if (!known) return app;
    const std::string display = known->display;
    switch (known->group) {
    case Group::Terminal:
    case Group::Code: {
        // An agent that runs inside a terminal or editor counts as the application: "konsole" with
        // the title "claude - project" gives "Claude Code" and Agent, while "bash - project" gives
        // "Konsole" and Terminal.
        if (std::optional<std::string> agent = searchTitle(kCodingAgents, titleTokens(title))) {
            app.name = agent;
            app.category = AppCategory::Agent;
        } else {
            app.name = display;
            app.category = known->category;
        }
        return app;
    }
    case Group::Browser: {
        // The title is split once for all four searches. The first list with a hit wins, so a
        // title that names both ChatGPT and Slack is classed as Agent.
        const std::vector<std::string> tokens = titleTokens(title);
        if (auto match = searchTitle(kWebAgents, tokens)) {
            app.name = match;
            app.category = AppCategory::Agent;
        } else if (auto chat = searchTitle(kWebChats, tokens)) {
            app.name = chat;
            app.category = AppCategory::Chat;
        } else if (auto mail = searchTitle(kWebMail, tokens)) {
            app.name = mail;
            app.category = AppCategory::Email;
        } else if (searchTitle(kWebDocs, tokens) && toLowerText(title).find("google docs") != std::string::npos) {
            // Reached only when the title has the token "docs" and also the phrase "google docs":
            // "Budget - Google Docs" qualifies, "Python docs" stays a plain browser page.
            app.name = "Google Docs";
            app.category = AppCategory::Docs;
        } else {
            app.name = display;
            app.category = AppCategory::Browser;
        }
        return app;
    }
    case Group::Fixed:
        app.name = display;
        app.category = known->category;
        return app;
    }
    // Each case above returns, so this line serves only a group value outside the four
    // enumerators.
    return app;
}

}  // namespace pelmar::dictation
