// The low-level keyboard hook under Wine: physical keys typed with xdotool into a window of
// ours, the hook on its own thread, the hotkey thread's machine on another, as in the program.

#include "contract/hotkey_contract.h"
#include "hotkey/hotkey_machine.h"
#include "hotkey/keyboard_hook.h"
#include "hotkey/keyboard_hook_win32.h"
#include "hotkey/send_input_win32.h"
#include "wine_desktop.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace pelmar::dictation {
namespace {

using wine::KeyWindow;
using wine::pumpFor;
using wine::pumpUntil;
using wine::xdotool;

// Milliseconds from one system clock, handed to the hook logic, the recorder and the machine
// alike, so that times taken on different threads can be subtracted. It advances in steps of
// roughly 10 to 16 ms.
std::uint64_t ticks() { return ::GetTickCount64(); }

using Recorder = contract::ActionRecorder;

// Runs the real hook and machine around each test. The hook thread feeds HookLogic, which shares
// the queue with the machine on the hotkey thread; the machine acts through the recorder, which
// wraps the hook and notes each action. The test's own thread owns the window and has to pump its
// messages, so the tests wait with pumpUntil and pumpFor instead of sleeping.
class KeyboardHookTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each object takes references to those made before it, and both threads start only once
        // all four exist.
        hook = createKeyboardHook(flags, injected);
        logic = std::make_unique<HookLogic>(flags, queue, ticks);
        recorder = std::make_unique<Recorder>(*hook, ticks);
        machine = std::make_unique<HotkeyMachine>(flags, *recorder, ticks, logic.get());
        hookThread = std::thread([this] { hook->run(*logic); });
        hotkeyThread = std::thread([this] { machine->run(queue); });
        window = std::make_unique<KeyWindow>(L"Pelmar hook target");
        ASSERT_TRUE(window->activate()) << "the test window never came in front";
        // Nothing signals that the hook is in place, hence a fixed wait; a key typed too early
        // would pass it by.
        pumpFor(200);  // the hook is installed by now
        window->clearKeys();
    }

    // GoogleTest calls this even after a failed assertion, in SetUp too, so it can't assume that a
    // test let go of its keys.
    void TearDown() override
    {
        // Key state lives in the X server and outlasts the test: a chord left down would spoil the
        // next one. The keys go up while the hook still runs.
        xdotool("keyup Control_L Super_L Alt_L space Escape");
        pumpFor(100);
        // Closing the queue and stopping the hook let the two run() calls return; joining first
        // would wait forever.
        queue.close();
        hook->stop();
        hotkeyThread.join();
        hookThread.join();
        window.reset();
    }

    // A bare verb is enough: "start" is met by "start talk" and by "start talk hands-free" alike,
    // so tests that care compare the whole list afterwards. An action already recorded satisfies
    // it at once.
    bool waitFor(const std::string& action, DWORD limitMs = 3000)
    {
        return pumpUntil([&] { return recorder->has(action); }, limitMs);
    }

    // Declaration order matters: members are destroyed in reverse, so the machine goes before the
    // recorder, logic, hook, queue and flags it refers to.
    DictationFlags flags;
    InjectedKeys injected;
    KeySignalQueue queue;
    std::unique_ptr<KeyboardHook> hook;
    std::unique_ptr<HookLogic> logic;
    std::unique_ptr<Recorder> recorder;
    std::unique_ptr<HotkeyMachine> machine;
    std::thread hookThread;
    std::thread hotkeyThread;
    std::unique_ptr<KeyWindow> window;
};

TEST_F(KeyboardHookTest, AHeldChordStartsAfter250MsWithTheGuardAndFinishesOnRelease)
{
    ASSERT_TRUE(xdotool("keydown Control_L Super_L"));
    ASSERT_TRUE(waitFor("start"));
    EXPECT_GE(recorder->timeOf("start") - recorder->timeOf("arm"), 250u);
    // The guard reached the window in front before the Windows key went up.
    pumpUntil([&] { return !window->keysDown().empty() && window->keysDown().back() == kGuardKey; }, 1000);
    // The wait above looks only at the newest key and its result is dropped; this search decides,
    // and accepts the guard anywhere among the keys.
    EXPECT_NE(std::find(window->keysDown().begin(), window->keysDown().end(), WPARAM(kGuardKey)), window->keysDown().end());

    ASSERT_TRUE(xdotool("keyup Super_L Control_L"));
    ASSERT_TRUE(waitFor("finish"));
    EXPECT_EQ(recorder->actions(), (std::vector<std::string>{"arm talk", "start talk", "finish talk"}));
}

// The chord's contract, as on X11: each case typed with xdotool into the Wine window.
TEST_F(KeyboardHookTest, TheChordContract)
{
    // Hook, machine and flags carry over from case to case; only the two records are cleared.
    for (const contract::ChordCase& c : contract::chordCases()) {
        SCOPED_TRACE(c.name);
        recorder->clear();
        window->clearKeys();
        for (const char* chain : c.chains) ASSERT_TRUE(xdotool(chain)) << chain;
        // Waits for a count, not for content. A case expecting no actions passes here immediately,
        // and only the pause below shows that none came.
        pumpUntil([&] { return recorder->actions().size() >= c.actions.size(); }, 2000);
        pumpFor(300);  // nothing more comes
        EXPECT_EQ(recorder->actions(), c.actions);
        for (const std::string& key : c.swallowed) {
            // An unlisted key name becomes 0 and fails, rather than passing because no such key
            // was seen.
            const WPARAM code = key == "space" ? VK_SPACE : key == "Escape" ? VK_ESCAPE : 0;
            ASSERT_NE(code, 0u) << key;
            for (WPARAM down : window->keysDown()) EXPECT_NE(down, code) << key << " reached the window";
        }
        window->clearKeys();
    }
}

TEST_F(KeyboardHookTest, SpaceIsSwallowedOnlyWhileTheChordIsHeld)
{
    ASSERT_TRUE(xdotool("key space"));
    ASSERT_TRUE(pumpUntil([&] { return !window->keysDown().empty(); }, 2000)) << "Space without the chord never arrived";
    EXPECT_EQ(window->keysDown(), std::vector<WPARAM>{VK_SPACE});
    window->clearKeys();

    // One command sends chord and Space back to back; the final list has no plain "start talk"
    // ahead of the hands-free one.
    ASSERT_TRUE(xdotool("keydown Control_L Super_L key space"));
    ASSERT_TRUE(waitFor("start talk hands-free"));
    ASSERT_TRUE(xdotool("keyup Super_L Control_L"));
    pumpFor(300);
    for (WPARAM key : window->keysDown()) EXPECT_NE(key, WPARAM(VK_SPACE)) << "Space with the chord reached the window";
    EXPECT_FALSE(recorder->has("finish")) << "a hands-free dictation ends only with the next chord";

    window->clearKeys();
    ASSERT_TRUE(xdotool("key space"));
    EXPECT_TRUE(pumpUntil([&] {
        return std::find(window->keysDown().begin(), window->keysDown().end(), WPARAM(VK_SPACE)) != window->keysDown().end();
    }, 2000)) << "Space after the chord was still taken";

    // The second chord finishes on its press, with no second "arm talk"; TearDown releases the
    // keys.
    ASSERT_TRUE(xdotool("keydown Control_L Super_L"));
    ASSERT_TRUE(waitFor("finish"));
    EXPECT_EQ(recorder->actions(), (std::vector<std::string>{"arm talk", "start talk hands-free", "finish talk"}));
}

TEST_F(KeyboardHookTest, EscapeCancelsARunningDictationAndNeverReachesTheWindow)
{
    ASSERT_TRUE(xdotool("keydown Control_L Super_L"));
    ASSERT_TRUE(waitFor("start"));
    window->clearKeys();
    ASSERT_TRUE(xdotool("key Escape"));
    ASSERT_TRUE(waitFor("cancel"));
    pumpFor(200);
    for (WPARAM key : window->keysDown()) EXPECT_NE(key, WPARAM(VK_ESCAPE));
    EXPECT_FALSE(flags.sessionActive.load());
}

TEST_F(KeyboardHookTest, InjectedKeysNeverArmTheChordWhoeverSendsThem)
{
    // Ours, marked.
    sendStrokes({{VK_LCONTROL, true}, {VK_LWIN, true}});
    // Longer than the 250 ms hold, so an accepted chord would have had time to start as well as
    // arm.
    pumpFor(400);
    sendStrokes({{VK_LWIN, false}, {VK_LCONTROL, false}});
    // Another program's, marked by the system only.
    ASSERT_TRUE(wine::runThisProgram(L"--inject-chord"));
    pumpFor(400);
    EXPECT_TRUE(recorder->actions().empty());

    // The physical keyboard still arms it afterwards.
    ASSERT_TRUE(xdotool("keydown Control_L Super_L"));
    // Shows that the empty list above did not come from a dead hook.
    EXPECT_TRUE(waitFor("arm"));
}

TEST_F(KeyboardHookTest, AReleaseTheHookNeverSawIsRecoveredFromTheKeyboardState)
{
    ASSERT_TRUE(xdotool("keydown Control_L Super_L"));
    ASSERT_TRUE(waitFor("start"));
    // Released while a foreign (non-Wine) X window has the focus: the hook never hears of it.
    ASSERT_TRUE(wine::startUnix("/usr/bin/xterm -T pelmar-foreign -e sleep 30"));
    ASSERT_TRUE(xdotool("search --sync --name pelmar-foreign windowactivate --sync"));
    // The keys may go up only after Wine has noticed the loss of focus.
    ASSERT_TRUE(pumpUntil([&] { return ::GetForegroundWindow() != window->handle(); }, 3000));
    ASSERT_TRUE(xdotool("keyup Super_L Control_L"));
    pumpFor(300);
    EXPECT_FALSE(recorder->has("finish")) << "the release was seen after all; the recovery is untested";
    ASSERT_TRUE(window->activate());
    EXPECT_TRUE(waitFor("finish", 2000));
    // Should an assertion fail earlier, xterm still closes by itself when its sleep ends.
    xdotool("search --name pelmar-foreign windowkill");
}

// The translation of the hook's raw events, over records made by hand.
TEST(Win32HookEvents, KeysDirectionsAndInjection)
{
    struct Case {
        UINT message;
        DWORD vk;
        DWORD flags;
        ULONG_PTR extra;
        HookEvent expected;
    };
    // Either sign of injection suffices: the 'A' row has only the system's flag, the last row only
    // our marker.
    const Case cases[] = {
        {WM_KEYDOWN, VK_LCONTROL, 0, 0, {HookKey::LeftCtrl, true, false}},
        {WM_KEYUP, VK_RCONTROL, LLKHF_UP, 0, {HookKey::RightCtrl, false, false}},
        {WM_KEYDOWN, VK_LWIN, LLKHF_EXTENDED, 0, {HookKey::LeftWin, true, false}},
        {WM_SYSKEYDOWN, VK_RWIN, LLKHF_EXTENDED, 0, {HookKey::RightWin, true, false}},
        {WM_SYSKEYDOWN, VK_LMENU, LLKHF_ALTDOWN, 0, {HookKey::LeftAlt, true, false}},
        {WM_SYSKEYUP, VK_RMENU, LLKHF_UP, 0, {HookKey::RightAlt, false, false}},
        {WM_KEYDOWN, VK_SPACE, 0, 0, {HookKey::Space, true, false}},
        {WM_KEYDOWN, VK_ESCAPE, 0, 0, {HookKey::Escape, true, false}},
        {WM_KEYDOWN, kGuardKey, LLKHF_INJECTED, kOwnInputMarker, {HookKey::Guard, true, true}},
        {WM_KEYDOWN, 'A', LLKHF_INJECTED, 0, {HookKey::Printable, true, true}},
        // By kind, for the space between two pastes: keys that type, keys that move the caret.
        {WM_KEYDOWN, '7', 0, 0, {HookKey::Printable, true, false}},
        {WM_KEYDOWN, VK_OEM_COMMA, 0, 0, {HookKey::Printable, true, false}},
        {WM_KEYDOWN, VK_RETURN, 0, 0, {HookKey::Break, true, false}},
        {WM_KEYDOWN, VK_LEFT, LLKHF_EXTENDED, 0, {HookKey::Break, true, false}},
        {WM_KEYDOWN, VK_NEXT, LLKHF_EXTENDED, 0, {HookKey::Break, true, false}},
        {WM_KEYDOWN, VK_F5, 0, 0, {HookKey::Other, true, false}},
        {WM_KEYDOWN, VK_LCONTROL, 0, kOwnInputMarker, {HookKey::LeftCtrl, true, true}},
    };
    for (const Case& c : cases) {
        KBDLLHOOKSTRUCT key{};
        key.vkCode = c.vk;
        key.flags = c.flags;
        key.dwExtraInfo = c.extra;
        const HookEvent event = hookEventFromWin32(c.message, key);
        SCOPED_TRACE(testing::Message() << "vk " << c.vk << " message " << c.message);
        EXPECT_EQ(event.key, c.expected.key);
        EXPECT_EQ(event.pressed, c.expected.pressed);
        EXPECT_EQ(event.injected, c.expected.injected);
    }
}

// The records SendInput receives: scan codes, the extended flag where the key has one, our
// marker, all in one batch.
TEST(Win32SendInput, RecordsCarryScanCodesExtendedFlagsAndOurMarker)
{
    const std::vector<INPUT> inputs = keyboardInputs(
        {{VK_LSHIFT, true}, {VK_INSERT, true}, {VK_INSERT, false}, {VK_LSHIFT, false}, {VK_RCONTROL, true}, {kGuardKey, true}},
        [](std::uint16_t vk) { return WORD(vk + 1000); });
    // Fatal on purpose: expectedFlags has six entries, and a seventh record would read past its
    // end.
    ASSERT_EQ(inputs.size(), 6u);
    const DWORD expectedFlags[] = {0, KEYEVENTF_EXTENDEDKEY, KEYEVENTF_EXTENDEDKEY | KEYEVENTF_KEYUP, KEYEVENTF_KEYUP,
                                   KEYEVENTF_EXTENDEDKEY, 0};
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        EXPECT_EQ(inputs[i].type, DWORD(INPUT_KEYBOARD));
        EXPECT_EQ(inputs[i].ki.wScan, inputs[i].ki.wVk + 1000);
        EXPECT_EQ(inputs[i].ki.dwFlags, expectedFlags[i]) << i;
        EXPECT_EQ(inputs[i].ki.dwExtraInfo, kOwnInputMarker);
        EXPECT_EQ(inputs[i].ki.time, 0u);
    }
}

}  // namespace
}  // namespace pelmar::dictation
