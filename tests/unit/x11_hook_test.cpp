// The X11 keyboard hook against a real X server (Xvfb started by the test): synthetic keys
// from other programs count as the user's, keys this program injected never reach the
// chord.

#include "contract/hotkey_contract.h"
#include "support/xvfb_server.h"
#include "hotkey/hook_logic.h"
#include "hotkey/keyboard_hook.h"
#include "foreground/desktop_x11.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

// After GoogleTest: Xlib's macros (None, Bool, Status) would clash with its names.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>
#include <unistd.h>

namespace pelmar::dictation {
namespace {

std::uint64_t steadyMs()
{
    using namespace std::chrono;
    return std::uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

class X11HookTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_server.start(); }
    static void TearDownTestSuite() { s_server.stop(); }

    void SetUp() override
    {
        m_display = XOpenDisplay(nullptr);
        ASSERT_NE(m_display, nullptr) << "Xvfb did not start";
        m_hook = createKeyboardHook(m_flags, m_injected);
        m_thread = std::thread([this] { m_hook->run(m_logic); });
        // The hook is ready once it reports a key.
        bool ready = false;
        for (int i = 0; i < 40 && !ready; ++i) {
            key(XK_Control_L, true, false);
            key(XK_Control_L, false, false);
            ready = !drain(std::chrono::milliseconds(50)).empty();
        }
        ASSERT_TRUE(ready) << "the hook never saw a key";
        drain(std::chrono::milliseconds(100));
    }

    void TearDown() override
    {
        if (m_hook) m_hook->stop();
        if (m_thread.joinable()) m_thread.join();
        if (m_display) XCloseDisplay(m_display);
    }

    // Sends a key through XTest, as xdotool does; `ours` notes it as this program's own.
    void key(KeySym symbol, bool pressed, bool ours)
    {
        const KeyCode code = XKeysymToKeycode(m_display, symbol);
        if (ours) m_injected.note(code, pressed);
        XTestFakeKeyEvent(m_display, code, pressed ? True : False, CurrentTime);
        XSync(m_display, False);
    }

    // Plays an xdotool command chain ("keydown Control_L Super_L sleep 0.5 keyup Super_L")
    // through XTest, as xdotool would.
    void play(const char* chain)
    {
        std::istringstream words(chain);
        std::string word;
        std::string command;
        while (words >> word) {
            if (word == "keydown" || word == "keyup" || word == "key" || word == "sleep") {
                command = word;
            } else if (command == "sleep") {
                std::this_thread::sleep_for(std::chrono::milliseconds(int(std::stod(word) * 1000)));
            } else {
                const KeySym symbol = XStringToKeysym(word.c_str());
                ASSERT_NE(symbol, KeySym(NoSymbol)) << word;
                if (command != "keyup") key(symbol, true, false);
                if (command != "keydown") key(symbol, false, false);
            }
        }
    }

    std::vector<KeySignal> drain(std::chrono::milliseconds quiet)
    {
        std::vector<KeySignal> received;
        KeySignal signal{};
        while (m_queue.receive(quiet, signal) == KeySignalQueue::Wait::Signal) received.push_back(signal);
        return received;
    }

    static std::vector<std::pair<KeyKind, bool>> kinds(const std::vector<KeySignal>& taken)
    {
        std::vector<std::pair<KeyKind, bool>> out;
        for (const KeySignal& s : taken) out.emplace_back(s.kind, s.pressed);
        return out;
    }

    static inline test_support::XvfbServer s_server;
    Display* m_display = nullptr;
    DictationFlags m_flags;
    InjectedKeys m_injected;
    KeySignalQueue m_queue;
    TypingMarks m_typing;
    HookLogic m_logic{m_flags, m_queue, steadyMs, &m_typing};
    std::unique_ptr<KeyboardHook> m_hook;
    std::thread m_thread;
};

TEST_F(X11HookTest, SyntheticKeysFromOtherProgramsCountAsTheUsers)
{
    key(XK_Control_R, true, false);
    key(XK_Super_L, true, false);
    key(XK_a, true, false);
    key(XK_a, false, false);
    key(XK_Super_L, false, false);
    key(XK_Control_R, false, false);
    EXPECT_EQ(kinds(drain(std::chrono::milliseconds(300))),
              (std::vector<std::pair<KeyKind, bool>>{{KeyKind::Ctrl, true}, {KeyKind::Win, true}, {KeyKind::Other, true},
                                                     {KeyKind::Win, false}, {KeyKind::Ctrl, false}}));
}

// The chord's contract, as on Windows: the real hook and the hotkey machine on its own thread.
TEST_F(X11HookTest, TheChordContract)
{
    contract::ActionRecorder recorder(*m_hook, steadyMs);
    HotkeyMachine machine(m_flags, recorder, steadyMs, &m_logic);
    std::thread hotkey([&] { machine.run(m_queue); });
    // The window in front, which sees every key that dictation does not take.
    const Window focused = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 100, 100, 0, 0, 0);
    XSelectInput(m_display, focused, KeyPressMask);
    XMapWindow(m_display, focused);
    XSync(m_display, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    XSetInputFocus(m_display, focused, RevertToParent, CurrentTime);
    XSync(m_display, False);
    auto keysSeen = [&] {
        std::vector<std::string> seen;
        XEvent event;
        while (XCheckWindowEvent(m_display, focused, KeyPressMask, &event)) {
            const char* name = XKeysymToString(XkbKeycodeToKeysym(m_display, KeyCode(event.xkey.keycode), 0, 0));
            seen.emplace_back(name ? name : "?");
        }
        return seen;
    };
    for (const contract::ChordCase& c : contract::chordCases()) {
        SCOPED_TRACE(c.name);
        recorder.clear();
        keysSeen();
        for (const char* chain : c.chains) play(chain);
        for (int waited = 0; waited < 2000 && recorder.actions().size() < c.actions.size(); waited += 10) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // nothing more comes
        EXPECT_EQ(recorder.actions(), c.actions);
        const std::vector<std::string> seen = keysSeen();
        for (const std::string& key : c.swallowed) {
            EXPECT_EQ(std::count(seen.begin(), seen.end(), key), 0) << key << " reached the window";
        }
    }
    // And the window does get the keys that are not dictation's.
    play("key k");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::vector<std::string> plain = keysSeen();
    EXPECT_EQ(std::count(plain.begin(), plain.end(), std::string("k")), 1);
    XDestroyWindow(m_display, focused);
    m_queue.close();
    hotkey.join();
}

// The real keyboard's keys and the pointer's buttons reach the marks by kind: Enter and the
// arrows, a click, a typed letter; the wheel and our own keys do not.
TEST_F(X11HookTest, KeysAndClicksAreMarkedByKind)
{
    auto after = [&](auto give) {
        const std::uint64_t before = m_typing.count();
        give();
        for (int i = 0; i < 100 && m_typing.count() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return std::pair{m_typing.count() - before, m_typing.last()};
    };
    auto button = [&](unsigned which) {
        XTestFakeButtonEvent(m_display, which, True, CurrentTime);
        XTestFakeButtonEvent(m_display, which, False, CurrentTime);
        XSync(m_display, False);
    };
    EXPECT_EQ(after([&] { play("key Return"); }), std::pair(std::uint64_t(1), TypingMark::Break));
    EXPECT_EQ(after([&] { play("key a"); }), std::pair(std::uint64_t(1), TypingMark::Text));
    EXPECT_EQ(after([&] { play("key Left"); }), std::pair(std::uint64_t(1), TypingMark::Break));
    EXPECT_EQ(after([&] { play("key comma"); }), std::pair(std::uint64_t(1), TypingMark::Text));
    EXPECT_EQ(after([&] { button(1); }), std::pair(std::uint64_t(1), TypingMark::Break));
    EXPECT_EQ(after([&] { play("key KP_Add"); }), std::pair(std::uint64_t(1), TypingMark::Text));
    EXPECT_EQ(after([&] { button(4); }), std::pair(std::uint64_t(0), TypingMark::Text));  // the wheel
    EXPECT_EQ(after([&] {
        key(XK_Return, true, true);
        key(XK_Return, false, true);
    }),
              std::pair(std::uint64_t(0), TypingMark::Text));  // injected by us
}

TEST_F(X11HookTest, KeysThisProgramInjectedNeverReachTheChord)
{
    key(XK_Control_L, true, true);
    key(XK_Super_L, true, true);
    key(XK_v, true, true);
    key(XK_v, false, true);
    key(XK_Super_L, false, true);
    key(XK_Control_L, false, true);
    EXPECT_TRUE(drain(std::chrono::milliseconds(300)).empty());
    // The same keys from someone else are seen again.
    key(XK_Control_L, true, false);
    key(XK_Control_L, false, false);
    EXPECT_EQ(kinds(drain(std::chrono::milliseconds(300))),
              (std::vector<std::pair<KeyKind, bool>>{{KeyKind::Ctrl, true}, {KeyKind::Ctrl, false}}));
}

TEST_F(X11HookTest, ThePhysicalStateFollowsTheKeyboard)
{
    EXPECT_FALSE(m_hook->physicalChordHeld());
    key(XK_Control_L, true, false);
    key(XK_Super_R, true, false);
    EXPECT_TRUE(m_hook->physicalChordHeld());
    key(XK_Super_R, false, false);
    EXPECT_FALSE(m_hook->physicalChordHeld());
    key(XK_Control_L, false, false);
}

// Caps Lock made a second Control (setxkbmap -option ctrl:nocaps): the key held is not the
// first one that carries Control_L, and it counts for the chord and for the paste's check.
TEST_F(X11HookTest, EveryKeyCarryingAModifierCounts)
{
    const KeyCode caps = XKeysymToKeycode(m_display, XK_Caps_Lock);
    ASSERT_NE(caps, 0);
    int perKey = 0;
    KeySym* original = XGetKeyboardMapping(m_display, caps, 1, &perKey);
    ASSERT_NE(original, nullptr);
    std::vector<KeySym> asControl(std::size_t(perKey), NoSymbol);
    asControl[0] = XK_Control_L;
    XChangeKeyboardMapping(m_display, caps, perKey, asControl.data(), 1);
    XSync(m_display, False);
    ASSERT_NE(XKeysymToKeycode(m_display, XK_Control_L), caps) << "the left Control key comes first";

    XTestFakeKeyEvent(m_display, caps, True, CurrentTime);
    key(XK_Super_L, true, false);
    const bool chord = m_hook->physicalChordHeld();
    InjectedKeys injected;
    X11Desktop desktop(injected);
    const std::vector<Key> modifiers = desktop.modifiersDown();
    key(XK_Super_L, false, false);
    XTestFakeKeyEvent(m_display, caps, False, CurrentTime);
    XChangeKeyboardMapping(m_display, caps, perKey, original, 1);
    XFree(original);
    XSync(m_display, False);

    EXPECT_TRUE(chord);
    EXPECT_EQ(modifiers, (std::vector<Key>{Key::LeftCtrl, Key::LeftWin}));
    EXPECT_FALSE(m_hook->physicalChordHeld());
}

// A window of another user's process in front (root's, seen from a process of "nobody"): XTest
// still reaches it, so it is not reported as out of reach.
TEST_F(X11HookTest, AnotherUsersWindowInFrontIsNotElevated)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
    const Window root = DefaultRootWindow(m_display);
    const Window window = XCreateSimpleWindow(m_display, root, 0, 0, 50, 50, 0, 0, 0);
    const long pid = getpid();
    XChangeProperty(m_display, window, XInternAtom(m_display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XChangeProperty(m_display, root, XInternAtom(m_display, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&window), 1);
    XSync(m_display, False);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);  // nobody
        InjectedKeys injected;
        X11Desktop desktop(injected);
        if (desktop.foregroundWindow() != window) _exit(2);  // the query sees the window in front
        _exit(desktop.foregroundIsElevated() ? 1 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: reported elevated; 2: the window in front was not seen; 3: no user change";
    XDeleteProperty(m_display, root, XInternAtom(m_display, "_NET_ACTIVE_WINDOW", False));
    XDestroyWindow(m_display, window);
    XSync(m_display, False);
}

// The window manager's active window, followed: each new window in front counts once, the same
// window written again does not, and the window in front's record carries the count.
TEST_F(X11HookTest, ChangesOfTheWindowInFrontAreCounted)
{
    int argc = 1;
    char name[] = "x11_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);  // the watch is read by the main thread's loop
    const Window root = DefaultRootWindow(m_display);
    const Atom active = XInternAtom(m_display, "_NET_ACTIVE_WINDOW", False);
    const Window first = XCreateSimpleWindow(m_display, root, 0, 0, 50, 50, 0, 0, 0);
    const Window second = XCreateSimpleWindow(m_display, root, 60, 0, 50, 50, 0, 0, 0);
    auto bringToFront = [&](Window window) {
        XChangeProperty(m_display, root, active, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&window), 1);
        XSync(m_display, False);
    };
    InjectedKeys injected;
    X11Desktop desktop(injected);
    auto countReaches = [&](std::uint64_t count) {
        const std::uint64_t until = steadyMs() + 2000;
        while (desktop.frontChanges() < count && steadyMs() < until) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // What else is on its way is read too.
        for (const std::uint64_t settle = steadyMs() + 200; steadyMs() < settle;) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return desktop.frontChanges();
    };

    bringToFront(first);
    desktop.watchFrontChanges();
    EXPECT_EQ(countReaches(0), 0u);
    bringToFront(second);
    EXPECT_EQ(countReaches(1), 1u);
    bringToFront(second);  // written again, as window managers do
    bringToFront(first);
    EXPECT_EQ(countReaches(2), 2u);
    EXPECT_EQ(desktop.foregroundApp().front, 2u);

    XDeleteProperty(m_display, root, active);
    XDestroyWindow(m_display, first);
    XDestroyWindow(m_display, second);
    XSync(m_display, False);
}

}  // namespace
}  // namespace pelmar::dictation
