// The paste, selection and Enter algorithms over a fake clipboard, keyboard and clock.

#include "clipboard/clipboard.h"
#include "foreground/app_classifier.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace pelmar::dictation {
namespace {

class FakeClipboard : public ClipboardAccess {
public:
    std::optional<std::string> content;  // none: no text (an image, say)
    std::uint32_t seq = 1;
    std::uint32_t last = 0;
    bool armed = false;
    std::uint64_t armedFront = 0;  // the window in front the receipt was armed for
    bool receipt = false;
    bool promised = false;
    std::vector<int> earlyReaders;
    std::function<void()> onPromise;  // another program's reaction to a new promise
    std::vector<std::string> writes;  // "delayed:text" / "secret:text" / "now:text"
    std::optional<std::string> primary;  // the X11 primary selection
    std::uint64_t primaryOwner = 42;     // the window whose program owns it
    std::uint64_t primaryAskedFor = 0;
    std::vector<std::optional<std::string>> primaryRestores;

    TextStatus writeText(const std::string& text, ClipboardText kind, bool) override
    {
        const bool delayed = kind == ClipboardText::Promise;
        content = text;
        promised = delayed;
        armed = false;
        receipt = false;
        earlyReaders.clear();
        last = ++seq;
        writes.push_back((delayed ? "delayed:" : kind == ClipboardText::Dictated ? "secret:" : "now:") + text);
        if (delayed && onPromise) onPromise();
        return succeeded();
    }
    TextResult<std::optional<std::string>> readText() override { return content; }
    TextResult<std::optional<std::string>> readPrimary() override { return primary; }
    bool primaryOwnedBy(std::uint64_t front) override
    {
        primaryAskedFor = front;
        return front == primaryOwner;
    }
    TextStatus restorePrimary(const std::optional<std::string>& text) override
    {
        primary = text;
        primaryRestores.push_back(text);
        return succeeded();
    }
    std::uint32_t sequence() override { return seq; }
    std::uint32_t lastWriteSequence() override { return last; }
    void armReceipt(std::uint64_t front) override
    {
        armed = true;
        armedFront = front;
    }
    bool receiptSeen() override { return receipt; }
    bool receiptUnderWay() override { return underWay; }
    bool underWay = false;

    // Another program reads the promised text: the receipt once armed, unless that program
    // read the promise before.
    void readByOther(int reader = 1)
    {
        if (!promised) return;
        const bool early = std::find(earlyReaders.begin(), earlyReaders.end(), reader) != earlyReaders.end();
        if (!armed && !early) earlyReaders.push_back(reader);
        if (armed && !early) receipt = true;
    }
    // Another program writes.
    void writtenByOther(const std::string& text)
    {
        content = text;
        promised = false;
        ++seq;
    }
};

class FakeDesktop : public DesktopInput {
public:
    std::uint64_t now = 0;
    std::uint64_t modifiersUntil = 0;  // the user holds Ctrl and Win until then
    std::uint64_t window = 42;
    std::uint64_t front = 0;  // changes of the window in front so far
    std::uint64_t windowAfterKeys = 0;  // when set, the foreground changes after the first keys
    bool elevated = false;
    ForegroundApp app{std::string("notepad"), std::nullopt, AppCategory::Other};
    std::vector<std::vector<KeyStroke>> sent;
    std::function<void(const std::vector<KeyStroke>&)> onKeys;  // the target's reaction
    std::function<void(std::uint64_t)> onSleep;                 // things that happen meanwhile

    void sendKeys(const std::vector<KeyStroke>& strokes) override
    {
        sent.push_back(strokes);
        if (onKeys) onKeys(strokes);
    }
    std::vector<Key> modifiersDown() override
    {
        if (now < modifiersUntil) return {Key::LeftWin, Key::LeftCtrl};
        return {};
    }
    std::uint64_t foregroundWindow() override { return window; }
    bool foregroundIsElevated() override { return elevated; }
    ForegroundApp foregroundApp() override { return app; }
    std::uint64_t frontChanges() override { return front; }
    std::uint64_t nowMs() override { return now; }
    void sleepMs(int ms) override
    {
        now += std::uint64_t(ms);
        if (onSleep) onSleep(now);
    }
};

const std::vector<KeyStroke> kCtrlV{{Key::LeftCtrl, true}, {Key::V, true}, {Key::V, false}, {Key::LeftCtrl, false}};

struct Rig {
    FakeClipboard clipboard;
    FakeDesktop desktop;
    Clipboard machine{clipboard, desktop, KeyPolicy::Windows};
};

TEST(Paste, TheTargetReadsAndTheEarlierTextComesBack)
{
    Rig rig;
    rig.clipboard.content = std::string("abc");
    std::uint64_t readAt = 0;
    rig.desktop.onSleep = [&](std::uint64_t now) {
        if (!readAt && rig.clipboard.armed) {
            readAt = now;
            rig.clipboard.readByOther();
        }
    };
    const auto result = rig.machine.paste(std::string("hello"));
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value().toJson(), std::string(R"({"outcome":"pasted","window":42})"));
    EXPECT_EQ(rig.clipboard.armedFront, 42u) << "the receipt is the window in front's read";
    EXPECT_EQ(rig.desktop.sent, std::vector<std::vector<KeyStroke>>{kCtrlV});
    EXPECT_EQ(rig.clipboard.writes, (std::vector<std::string>{"delayed:hello", "now:abc"}));
    EXPECT_EQ(rig.clipboard.content, std::string("abc"));
    EXPECT_GE(rig.desktop.now, readAt + 220);
}

TEST(Paste, AReadBeforeTheKeystrokeIsNotTheReceipt)
{
    // A clipboard manager reads the promise as soon as it appears, and again at the keystroke;
    // the target never does.
    constexpr int kManager = 7;
    Rig rig;
    rig.clipboard.content = std::string("abc");
    rig.clipboard.onPromise = [&] { rig.clipboard.readByOther(kManager); };
    rig.desktop.onKeys = [&](const std::vector<KeyStroke>&) { rig.clipboard.readByOther(kManager); };
    rig.desktop.onSleep = [&](std::uint64_t) { rig.clipboard.readByOther(kManager); };
    const auto result = rig.machine.paste(std::string("hello"));
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value().outcome, PasteOutcome::NoReceipt);
    EXPECT_EQ(rig.clipboard.content, std::string("hello"));
}

TEST(Paste, ATargetThatReadsAtTheKeystrokeIsTheReceipt)
{
    // Under load the target may read before the paste worker gets to run again.
    Rig rig;
    rig.clipboard.content = std::string("abc");
    rig.desktop.front = 4;
    rig.desktop.onKeys = [&](const std::vector<KeyStroke>&) {
        rig.clipboard.readByOther();
        rig.desktop.front = 5;  // the user went elsewhere at once: the count once it is over
    };
    const auto result = rig.machine.paste(std::string("hello"));
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value().toJson(), std::string(R"({"outcome":"pasted","window":42,"front":5})"));
    EXPECT_EQ(rig.clipboard.content, std::string("abc"));
}

// A target that reads twice for one paste has read once: the wait for its second read goes on
// past the usual 1.5 s (up to 4 s), and that read is the receipt.
TEST(Paste, AReceiptUnderWayIsWaitedForLonger)
{
    for (const bool underWay : {false, true}) {
        SCOPED_TRACE(underWay ? "under way" : "nothing read");
        Rig rig;
        rig.desktop.onKeys = [&](const std::vector<KeyStroke>&) { rig.clipboard.underWay = underWay; };
        rig.desktop.onSleep = [&](std::uint64_t now) {
            if (now >= 3000) rig.clipboard.readByOther();
        };
        const TextResult<PasteResult> result = rig.machine.paste("late words");
        ASSERT_TRUE(result);
        EXPECT_EQ(result.value().outcome, underWay ? PasteOutcome::Pasted : PasteOutcome::NoReceipt);
    }
}

TEST(Paste, NoReceiptLeavesTheTextAsRealData)
{
    Rig rig;
    rig.clipboard.content = std::string("abc");
    const auto result = rig.machine.paste(std::string("hello"));
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value().toJson(), std::string(R"({"outcome":"no-receipt","window":42})"));
    // Still dictated text: clipboard managers are asked to leave it out of their histories.
    EXPECT_EQ(rig.clipboard.writes, (std::vector<std::string>{"delayed:hello", "secret:hello"}));
    EXPECT_GE(rig.desktop.now, 1500u);
}

// The pill's and the history's Copy put dictated text on the clipboard: secret as well.
TEST(Paste, ACopyOfDictatedTextIsMarkedSecret)
{
    Rig rig;
    ASSERT_TRUE(rig.machine.copyText(std::string("hello")).ok());
    EXPECT_EQ(rig.clipboard.writes, (std::vector<std::string>{"secret:hello"}));
}

TEST(Paste, NothingIsRestoredOverSomeoneElsesWrite)
{
    Rig rig;
    rig.clipboard.content = std::string("abc");
    rig.desktop.onSleep = [&](std::uint64_t) {
        if (rig.clipboard.armed && !rig.clipboard.receipt) {
            rig.clipboard.readByOther();
            rig.clipboard.writtenByOther(std::string("manager"));
        }
    };
    const auto result = rig.machine.paste(std::string("hello"));
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value().outcome, PasteOutcome::Pasted);
    EXPECT_EQ(rig.clipboard.content, std::string("manager"));
    EXPECT_EQ(rig.clipboard.writes, (std::vector<std::string>{"delayed:hello"}));
}

TEST(Paste, ImageOnlyEarlierContentIsNotRestored)
{
    Rig rig;  // content: none
    rig.desktop.onSleep = [&](std::uint64_t) { rig.clipboard.readByOther(); };
    const auto result = rig.machine.paste(std::string());  // an empty dictation pastes like any other
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value().outcome, PasteOutcome::Pasted);
    EXPECT_EQ(rig.clipboard.writes, (std::vector<std::string>{"delayed:"}));
}

TEST(Paste, ElevatedTargetsGetTheClipboardOnly)
{
    Rig rig;
    rig.desktop.elevated = true;
    const auto result = rig.machine.paste(std::string("hello"));
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value().outcome, PasteOutcome::Elevated);
    EXPECT_TRUE(rig.desktop.sent.empty());
    EXPECT_EQ(rig.clipboard.writes, (std::vector<std::string>{"secret:hello"}));
}

TEST(Paste, HeldModifiersAreWaitedForThenReleased)
{
    Rig rig;
    rig.desktop.modifiersUntil = 500;  // released after half a second: no key-ups needed
    rig.desktop.onSleep = [&](std::uint64_t) { rig.clipboard.readByOther(); };
    ASSERT_TRUE(rig.machine.paste(std::string("x")).ok());
    EXPECT_EQ(rig.desktop.sent, std::vector<std::vector<KeyStroke>>{kCtrlV});

    Rig stuck;
    stuck.desktop.modifiersUntil = 100000;  // still held after 1.5 s
    ASSERT_TRUE(stuck.machine.paste(std::string("x")).ok());
    ASSERT_EQ(stuck.desktop.sent.size(), 2u);
    EXPECT_EQ(stuck.desktop.sent[0], (std::vector<KeyStroke>{{Key::LeftCtrl, false}, {Key::LeftWin, false}}));
    EXPECT_EQ(stuck.desktop.sent[1], kCtrlV);
}

TEST(Paste, OnX11ModifiersTheServerKeepsDownMeanNoKeysAreSent)
{
    // Releases of keys held on the real keyboard do nothing on an X server: the target would
    // get Ctrl+Win+Ctrl+V. Nothing is sent; the text stays on the clipboard.
    Rig held;
    Clipboard x11{held.clipboard, held.desktop, KeyPolicy::X11};
    held.desktop.modifiersUntil = 100000;
    const auto result = x11.paste(std::string("words"));
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value().toJson(), std::string(R"({"outcome":"keys-held","window":42})"));
    EXPECT_EQ(held.desktop.sent, (std::vector<std::vector<KeyStroke>>{{{Key::LeftCtrl, false}, {Key::LeftWin, false}}}));
    EXPECT_EQ(held.clipboard.writes, std::vector<std::string>{"secret:words"});
    EXPECT_FALSE(x11.pressEnter(42));
    EXPECT_EQ(x11.readSelection().error(), kKeysHeldText);

    // Keys another test tool holds through the same device do go up: then the paste goes on.
    Rig released;
    Clipboard x11b{released.clipboard, released.desktop, KeyPolicy::X11};
    released.desktop.modifiersUntil = 100000;
    released.desktop.onKeys = [&](const std::vector<KeyStroke>& keys) {
        if (!keys.empty() && !keys.front().down) released.desktop.modifiersUntil = 0;
    };
    released.desktop.onSleep = [&](std::uint64_t) { released.clipboard.readByOther(); };
    const auto pasted = x11b.paste(std::string("words"));
    ASSERT_TRUE(pasted.ok());
    EXPECT_EQ(pasted.value().outcome, PasteOutcome::Pasted);
}

TEST(PasteKeys, ByPlatformCategoryAndProcess)
{
    struct Case {
        const char* process;
        AppCategory category;
        KeyPolicy policy;
        std::vector<KeyStroke> keys;
    };
    const std::vector<KeyStroke> shiftInsert{{Key::LeftShift, true}, {Key::Insert, true}, {Key::Insert, false}, {Key::LeftShift, false}};
    const std::vector<KeyStroke> ctrlShiftV{{Key::LeftCtrl, true}, {Key::LeftShift, true}, {Key::V, true},
                                            {Key::V, false},       {Key::LeftShift, false}, {Key::LeftCtrl, false}};
    const Case cases[] = {
        {"windowsterminal", AppCategory::Terminal, KeyPolicy::Windows, shiftInsert},
        {"notepad", AppCategory::Other, KeyPolicy::Windows, kCtrlV},
        {"wezterm-gui", AppCategory::Agent, KeyPolicy::Windows, shiftInsert},
        {"windowsterminal", AppCategory::Agent, KeyPolicy::Windows, kCtrlV},
        {"gnome-terminal-server", AppCategory::Terminal, KeyPolicy::X11, ctrlShiftV},
        {"konsole", AppCategory::Agent, KeyPolicy::X11, ctrlShiftV},
        {"xterm", AppCategory::Terminal, KeyPolicy::X11, shiftInsert},
        {"urxvt", AppCategory::Agent, KeyPolicy::X11, shiftInsert},
        {"mlterm", AppCategory::Terminal, KeyPolicy::X11, shiftInsert},  // its Ctrl+Shift+V is a ^V to the program
        {"firefox", AppCategory::Browser, KeyPolicy::X11, kCtrlV},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.process);
        const ForegroundApp app{std::string(c.process), std::nullopt, c.category};
        EXPECT_EQ(pasteKeys(app, c.policy), c.keys);
    }
    // Every Linux terminal known by name takes its clipboard paste key, classified (as the
    // classifier does) or running an agent, never the Ctrl+V it would swallow.
    for (const char* process : {"mate-terminal", "lxterminal", "qterminal", "ptyxis", "guake", "tilix", "terminator",
                                "kitty", "alacritty", "wezterm", "foot", "st", "konsole", "gnome-terminal-server",
                                "xfce4-terminal", "terminology", "roxterm", "cool-retro-term"}) {
        SCOPED_TRACE(process);
        const ForegroundApp classified = classifyApp(std::string(process), std::string("~/src"));
        EXPECT_EQ(classified.category, AppCategory::Terminal);
        EXPECT_EQ(pasteKeys(classified, KeyPolicy::X11), ctrlShiftV);
        EXPECT_EQ(pasteKeys(classifyApp(std::string(process), std::string("claude")), KeyPolicy::X11), ctrlShiftV);
    }
    EXPECT_TRUE(pastesPrimary({std::string("xterm"), std::nullopt, AppCategory::Terminal}, KeyPolicy::X11));
    EXPECT_FALSE(pastesPrimary({std::string("xterm"), std::nullopt, AppCategory::Terminal}, KeyPolicy::Windows));
}

TEST(ReadSelection, NothingSelectedLeavesTheClipboardAlone)
{
    Rig rig;
    rig.clipboard.content = std::string("abc");
    // The wait for the copy, as the caller's own thread spends it (the watch for a late copy
    // goes on beside it afterwards).
    const std::thread::id caller = std::this_thread::get_id();
    std::uint64_t waited = 0;
    rig.desktop.onSleep = [&](std::uint64_t now) {
        if (std::this_thread::get_id() == caller) waited = now;
    };
    const auto result = rig.machine.readSelection();
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value(), std::string());
    EXPECT_GE(waited, 800u);
    EXPECT_LT(waited, 900u);
    rig.machine.awaitLateCopyWatch();
    EXPECT_TRUE(rig.clipboard.writes.empty());
}

// A busy target that answers the copy keystroke after the wait still overwrote the user's
// clipboard: the earlier text comes back. A write after the watch is over, or one made by the
// next operation, is left alone.
TEST(ReadSelection, ALateCopyIsUndone)
{
    struct Case {
        const char* name;
        std::uint64_t copiedAt;  // on the desktop's clock; the keystroke goes at 0
        std::vector<std::string> writes;
    };
    const Case cases[] = {
        {"just after the wait", 1200, {"now:abc"}},
        {"near the end of the watch", 3500, {"now:abc"}},
        {"after the watch", 4500, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.clipboard.content = std::string("abc");
        bool copied = false;
        rig.desktop.onSleep = [&](std::uint64_t now) {
            if (now >= c.copiedAt && !copied) {
                copied = true;
                rig.clipboard.writtenByOther("selected late");
            }
        };
        const auto result = rig.machine.readSelection();
        ASSERT_TRUE(result.ok());
        EXPECT_EQ(result.value(), std::string());
        rig.machine.awaitLateCopyWatch();
        EXPECT_EQ(rig.clipboard.writes, c.writes);
    }
    // The next operation ends the watch: its own writes are never undone.
    Rig next;
    next.clipboard.content = std::string("abc");
    ASSERT_TRUE(next.machine.readSelection().ok());
    ASSERT_TRUE(next.machine.copyText(std::string("copied")).ok());
    next.machine.awaitLateCopyWatch();
    EXPECT_EQ(next.clipboard.content, std::optional<std::string>("copied"));
}

TEST(ReadSelection, TheSelectionIsReadAndTheEarlierTextPutBack)
{
    for (const auto& [category, copy] : {std::pair{AppCategory::Other, Key::C}, std::pair{AppCategory::Terminal, Key::Insert}}) {
        Rig rig;
        rig.clipboard.content = std::string("abc");
        rig.desktop.app.category = category;
        rig.desktop.onKeys = [&](const std::vector<KeyStroke>&) { rig.clipboard.writtenByOther(std::string("selected words")); };
        const auto result = rig.machine.readSelection();
        ASSERT_TRUE(result.ok());
        EXPECT_EQ(result.value(), std::string("selected words"));
        EXPECT_EQ(rig.desktop.sent[0], (std::vector<KeyStroke>{{Key::LeftCtrl, true}, {copy, true}, {copy, false}, {Key::LeftCtrl, false}}));
        EXPECT_EQ(rig.clipboard.content, std::string("abc"));
    }
}

TEST(Paste, ATerminalPastingThePrimarySelectionGetsItBack)
{
    // xterm pastes the primary selection with Shift+Insert: its read of the promise is the
    // receipt, and the selection the user had comes back (or is given up when there was none),
    // whether or not the terminal took the paste.
    for (const bool reads : {true, false}) {
        for (const std::optional<std::string>& selected : {std::optional<std::string>("ls -la"), std::optional<std::string>()}) {
            SCOPED_TRACE(std::string(reads ? "read" : "not read") + ", " + selected.value_or("no selection"));
            FakeClipboard clipboard;
            FakeDesktop desktop;
            Clipboard machine{clipboard, desktop, KeyPolicy::X11};
            clipboard.content = std::string("abc");
            clipboard.primary = selected;
            desktop.app = {std::string("xterm"), std::nullopt, AppCategory::Terminal};
            if (reads) desktop.onKeys = [&](const std::vector<KeyStroke>&) { clipboard.readByOther(); };
            const auto result = machine.paste(std::string("hello xterm"));
            ASSERT_TRUE(result.ok());
            EXPECT_EQ(result.value().outcome, reads ? PasteOutcome::Pasted : PasteOutcome::NoReceipt);
            EXPECT_EQ(clipboard.primaryRestores, std::vector<std::optional<std::string>>{selected});
            EXPECT_EQ(clipboard.content, std::string(reads ? "abc" : "hello xterm"));
        }
    }
}

TEST(ReadSelection, AnX11TerminalsSelectionIsReadWithoutAKey)
{
    // Its copy keys would reach the program running in it as an interrupt.
    for (const char* process : {"xterm", "urxvt", "gnome-terminal-server"}) {
        SCOPED_TRACE(process);
        FakeClipboard clipboard;
        FakeDesktop desktop;
        Clipboard machine{clipboard, desktop, KeyPolicy::X11};
        clipboard.content = std::string("abc");
        clipboard.primary = std::string("selected in the terminal");
        desktop.app = classifyApp(std::string(process), std::string("claude"));
        const auto result = machine.readSelection();
        ASSERT_TRUE(result.ok());
        EXPECT_EQ(result.value(), std::string("selected in the terminal"));
        EXPECT_TRUE(desktop.sent.empty());
        EXPECT_TRUE(clipboard.writes.empty());
    }
}

TEST(ReadSelection, AnotherProgramsPrimarySelectionIsNotTheTerminalsSelection)
{
    // Nothing selected in the terminal; another program owns the primary selection.
    FakeClipboard clipboard;
    FakeDesktop desktop;
    Clipboard machine{clipboard, desktop, KeyPolicy::X11};
    clipboard.primary = std::string("text selected in the browser");
    clipboard.primaryOwner = 7;
    desktop.app = classifyApp(std::string("xterm"), std::string("bash"));
    const auto result = machine.readSelection();
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value(), std::string());
    EXPECT_EQ(clipboard.primaryAskedFor, 42u) << "asked of the window in front";
    EXPECT_TRUE(desktop.sent.empty());
}

TEST(ReadSelection, ElevatedWindowsAreRefused)
{
    Rig rig;
    rig.desktop.elevated = true;
    const auto result = rig.machine.readSelection();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), kElevatedSelectionText);
    EXPECT_TRUE(rig.desktop.sent.empty());
}

TEST(PressEnter, OnlyInTheSameWindow)
{
    Rig rig;
    EXPECT_FALSE(rig.machine.pressEnter(7));
    EXPECT_TRUE(rig.desktop.sent.empty());
    EXPECT_TRUE(rig.machine.pressEnter(42));
    EXPECT_EQ(rig.desktop.sent, (std::vector<std::vector<KeyStroke>>{{{Key::Return, true}, {Key::Return, false}}}));
}

}  // namespace
}  // namespace pelmar::dictation
