// The dictation chord over a fake clock and a fake keyboard: key scripts in, actions out.

#include "hotkey/chord_state.h"
#include "hotkey/hook_logic.h"
#include "hotkey/hotkey_machine.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pelmar::dictation {
namespace {

// One line of a key script: at `time`, the hook reports `kind` pressed or released. A
// `lost` line changes only the physical keyboard (the hook never saw it); a `switchOff` or
// `switchOn` line flips DictationEnabled; `watch` turns the Escape watch on.
struct Line {
    // In milliseconds from the start of the script: with the runner's clock at 1000, a line at 600
    // happens at 1600. Lines must be in order of time, as the runner only ever looks at the next
    // one.
    std::uint64_t time;
    enum What { Key, LostRelease, SwitchOff, SwitchOn, Watch, Idle, Lock, Unlock } what = Key;
    // Read for Key lines only; the other lines leave this and `pressed` at their defaults.
    KeyKind kind = KeyKind::Other;
    bool pressed = false;
};

Line down(std::uint64_t t, KeyKind k) { return {t, Line::Key, k, true}; }
Line up(std::uint64_t t, KeyKind k) { return {t, Line::Key, k, false}; }
Line lostRelease(std::uint64_t t) { return {t, Line::LostRelease}; }
Line switchOff(std::uint64_t t) { return {t, Line::SwitchOff}; }
Line switchOn(std::uint64_t t) { return {t, Line::SwitchOn}; }
Line watch(std::uint64_t t) { return {t, Line::Watch}; }
// Changes nothing, but as the last line it keeps the script running, because the end is counted
// from the last line's time.
Line idleUntil(std::uint64_t t) { return {t, Line::Idle}; }
Line lock(std::uint64_t t) { return {t, Line::Lock}; }
Line unlock(std::uint64_t t) { return {t, Line::Unlock}; }

// Plays both the surroundings of HotkeyMachine and the thread that drives it. The machine calls
// back into the overrides, which note each effect in `outputs` in the order of the calls. Clock,
// flags and outputs carry over from one run to the next, so each script gets a new runner.
class ScriptRunner : public HotkeyEffects {
public:
    // The machine holds this same object, so a script line that changes a flag is seen at the
    // machine's next look.
    DictationFlags flags;
    std::vector<std::string> outputs;
    std::uint64_t now = 1000;  // the script's times are added to this
    // What the keyboard itself would say, apart from what the hook reported. Key lines change both
    // views, a LostRelease line only this one.
    bool physicalCtrl = false;
    bool physicalWin = false;

    void emitAction(ActionKind action, DictationMode mode, bool handsFree) override
    {
        // Indexed by the value of ActionKind, so the names must stay in the order of the enum.
        static const char* names[] = {"arm", "disarm", "start", "handsfree", "finish", "cancel"};
        std::string text = names[int(action)];
        // Only a start spells out its mode and hands-free state, as in "start command handsfree";
        // for the other actions the scripts check the name alone.
        if (action == ActionKind::Start) {
            text += mode == DictationMode::Command ? " command" : " talk";
            text += handsFree ? " handsfree" : "";
        }
        // Checked inside the call, because the order matters: the flag has to be right at the
        // moment the action goes out, not just afterwards.
        if (action == ActionKind::Start) {
            EXPECT_TRUE(flags.sessionActive) << "SessionActive is set before start is sent";
        }
        if (action == ActionKind::Finish || action == ActionKind::Cancel) {
            EXPECT_FALSE(flags.sessionActive) << "SessionActive is cleared before finish or cancel is sent";
        }
        outputs.push_back(text);
    }
    void injectStartMenuGuard() override { outputs.push_back("guard"); }
    // Both keys are needed; with either one up, the chord counts as released.
    bool physicalChordHeld() override { return physicalCtrl && physicalWin; }

    // Runs the hotkey thread's loop over the script, as the real thread would with its waits.
    std::vector<std::string> run(const std::vector<Line>& script)
    {
        // Fixed before the clock moves; adding script times to the moving `now` would push each
        // line later than written.
        const std::uint64_t base = now;
        HotkeyMachine machine(flags, *this, [this] { return now; }, nullptr);
        std::size_t next = 0;
        // The 2000 ms after the last line leave room for waits that are still open, such as the
        // polls after a lost release. An empty script still runs for that long.
        const std::uint64_t end = base + (script.empty() ? 0 : script.back().time) + 2000;
        while (now < end) {
            // Asked anew in each round, since the wait depends on the phase: long when idle, short
            // while armed or recording.
            const auto wait = std::uint64_t(machine.beginRound().count());
            // Lines that are not key signals happen on their own, while the thread waits.
            while (next < script.size() && script[next].what != Line::Key && base + script[next].time <= now + wait) {
                // The machine is not told and the wait is not asked again. With a 250 ms wait, a
                // switchOff at 400 moves the clock to 1400 and the timeout to 1650, where the
                // machine first sees the flag.
                apply(script[next++], base);
            }
            // A key due within the wait ends it early as a signal; otherwise the wait runs out as
            // a timeout.
            if (next < script.size() && script[next].what == Line::Key && base + script[next].time <= now + wait) {
                const Line& line = script[next++];
                // Keeps the clock from stepping back when a line's time has already passed.
                now = std::max(now, base + line.time);
                // The keyboard changes before the signal is handed over, so a look at the physical
                // keys during onSignal already sees this key.
                if (line.kind == KeyKind::Ctrl) physicalCtrl = line.pressed;
                if (line.kind == KeyKind::Win) physicalWin = line.pressed;
                machine.onSignal(KeySignal{now, line.kind, line.pressed});
            } else {
                now += wait;
                machine.onTimeout();
            }
        }
        return outputs;
    }

private:
    // Changes the surroundings only and never calls the machine, which finds out at its next wake.
    void apply(const Line& line, std::uint64_t base)
    {
        now = std::max(now, base + line.time);
        switch (line.what) {
        // Both keys go up with no signal, so the hook's view still has the chord held.
        case Line::LostRelease: physicalCtrl = physicalWin = false; break;
        case Line::SwitchOff: flags.enabled = false; break;
        case Line::SwitchOn: flags.enabled = true; break;
        case Line::Watch: flags.escapeWatch = true; break;
        case Line::Lock: flags.sessionLocked = true; break;
        case Line::Unlock: flags.sessionLocked = false; break;
        // Key lines are handled in run and do not get here; an Idle line has done its work once
        // the clock has moved.
        case Line::Key:
        case Line::Idle: break;
        }
    }
};

using K = KeyKind;

// The outputs must match `expected` exactly, so an extra guard or a missing disarm fails the
// scenario too.
struct Scenario {
    const char* name;
    std::vector<Line> script;
    std::vector<std::string> expected;
};

// Built on the first call and kept until the program ends, so the returned reference stays valid.
const std::vector<Scenario>& scenarios()
{
    // A chord completed at 20 arms there and starts at 270, when 250 ms have passed: a release at
    // 600 then gives finish, one at 150 only disarm. Space skips the wait. The guard comes just
    // before a start, and also before the finish when the chord ends a hands-free dictation. After
    // another key has disarmed the chord, pressing Win again at 90 does nothing, because Ctrl was
    // never released; the next arm comes at 1010.
    static const std::vector<Scenario> all{
        {"held chord records while held",
         {down(0, K::Ctrl), down(20, K::Win), up(600, K::Win), up(620, K::Ctrl)},
         {"arm", "guard", "start talk", "finish"}},
        {"either order",
         {down(0, K::Win), down(20, K::Ctrl), up(600, K::Ctrl), up(620, K::Win)},
         {"arm", "guard", "start talk", "finish"}},
        {"tap is arm then disarm",
         {down(0, K::Ctrl), down(20, K::Win), up(150, K::Win), up(160, K::Ctrl)},
         {"arm", "disarm"}},
        {"space makes it hands-free at once; the chord again finishes",
         {down(0, K::Ctrl), down(10, K::Win), down(40, K::Space), up(100, K::Win), up(110, K::Ctrl),
          down(3000, K::Ctrl), down(3010, K::Win), up(3100, K::Win), up(3110, K::Ctrl),
          down(5000, K::Ctrl), down(5010, K::Win), up(5050, K::Win), up(5060, K::Ctrl)},
         {"arm", "guard", "start talk handsfree", "guard", "finish", "arm", "disarm"}},
        {"space during a held dictation switches to hands-free",
         {down(0, K::Ctrl), down(10, K::Win), down(500, K::Space), up(700, K::Win), up(710, K::Ctrl)},
         {"arm", "guard", "start talk", "handsfree"}},
        {"alt held at the start asks for command mode",
         {down(0, K::Alt), down(5, K::Ctrl), down(10, K::Win), up(600, K::Win), up(610, K::Ctrl), up(620, K::Alt)},
         {"arm", "guard", "start command", "finish"}},
        {"alt with space: hands-free command",
         {down(0, K::Ctrl), down(10, K::Win), down(50, K::Alt), down(60, K::Space)},
         {"arm", "guard", "start command handsfree"}},
        {"alt after the start changes nothing",
         {down(0, K::Ctrl), down(10, K::Win), down(400, K::Alt), up(600, K::Win)},
         {"arm", "guard", "start talk", "finish"}},
        {"another key while armed disarms; re-arming needs both keys released",
         {down(0, K::Ctrl), down(10, K::Win), down(50, K::Other), up(80, K::Win), down(90, K::Win),
          up(600, K::Win), up(610, K::Ctrl), down(1000, K::Ctrl), down(1010, K::Win), up(1050, K::Win)},
         {"arm", "disarm", "arm", "disarm"}},
        {"escape while armed disarms",
         {down(0, K::Ctrl), down(10, K::Win), down(50, K::Escape)},
         {"arm", "disarm"}},
        {"escape cancels a held dictation",
         {down(0, K::Ctrl), down(10, K::Win), down(400, K::Escape), up(500, K::Win), up(510, K::Ctrl)},
         {"arm", "guard", "start talk", "cancel"}},
        {"escape cancels a hands-free dictation",
         {down(0, K::Ctrl), down(10, K::Win), down(20, K::Space), up(50, K::Win), up(60, K::Ctrl), down(900, K::Escape)},
         {"arm", "guard", "start talk handsfree", "cancel"}},
        {"escape watch cancels once and turns itself off",
         {watch(0), down(100, K::Escape), down(300, K::Escape)},
         {"cancel"}},
        {"switching off while recording cancels at the next wake; off, the chord does nothing",
         {down(0, K::Ctrl), down(10, K::Win), switchOff(400), up(900, K::Win), up(910, K::Ctrl),
          down(2000, K::Ctrl), down(2010, K::Win), up(2600, K::Win), up(2610, K::Ctrl)},
         {"arm", "guard", "start talk", "cancel"}},
        {"switched back on, the chord works again",
         {switchOff(0), down(100, K::Ctrl), down(110, K::Win), up(200, K::Win), up(210, K::Ctrl), switchOn(300),
          down(1000, K::Ctrl), down(1010, K::Win), up(1600, K::Win), up(1610, K::Ctrl)},
         {"arm", "guard", "start talk", "finish"}},
        {"a locked session: the chord starts nothing; unlocked, it works again",
         {lock(0), down(100, K::Ctrl), down(110, K::Win), up(700, K::Win), up(710, K::Ctrl), unlock(800),
          down(1000, K::Ctrl), down(1010, K::Win), up(1600, K::Win), up(1610, K::Ctrl)},
         {"arm", "guard", "start talk", "finish"}},
        {"a lock during a held dictation lets it finish",
         {down(0, K::Ctrl), down(10, K::Win), lock(400), up(900, K::Win), up(910, K::Ctrl)},
         {"arm", "guard", "start talk", "finish"}},
        {"a release the hook never saw is recovered from the physical keys",
         {down(0, K::Ctrl), down(10, K::Win), lostRelease(400), idleUntil(2000)},
         {"arm", "guard", "start talk", "finish"}},
        // The keyboard is ahead of the hook: at the poll (550 ms) the chord is already up there,
        // while the hook still brings the Escape and the releases.
        {"a release on its way through the hook is not taken before the keys ahead of it",
         {down(0, K::Ctrl), down(10, K::Win), lostRelease(300), down(560, K::Escape), up(570, K::Win), up(575, K::Ctrl)},
         {"arm", "guard", "start talk", "cancel"}},
    };
    return all;
}

TEST(HotkeyMachine, KeyScripts)
{
    for (const Scenario& scenario : scenarios()) {
        SCOPED_TRACE(scenario.name);
        // A new runner per scenario, so that flags, held keys and outputs of one script can't leak
        // into the next.
        ScriptRunner runner;
        EXPECT_EQ(runner.run(scenario.script), scenario.expected);
    }
}

// The script table shows that only one cancel is sent; this looks at the flag itself, which the
// machine must clear.
TEST(HotkeyMachine, EscapeWatchEndsAfterOneCancel)
{
    ScriptRunner runner;
    runner.run({watch(0), down(100, K::Escape)});
    EXPECT_FALSE(runner.flags.escapeWatch);
}

// Calls the machine by hand, with no loop, to read the length of each wait.
TEST(HotkeyMachine, WaitsAreShortOnlyWhileAHeldDictationRuns)
{
    // Serves for its flags and physical keys only; its own clock is not used, the machine reads
    // the local `now`.
    ScriptRunner effects;
    std::uint64_t now = 5000;
    HotkeyMachine machine(effects.flags, effects, [&] { return now; }, nullptr);
    EXPECT_EQ(machine.beginRound().count(), 60000);
    machine.onSignal({now, K::Ctrl, true});
    // Stamped 5010, and the arm counts from this stamp and not from the clock. The start is due at
    // 5260, which leaves 160 at 5100.
    machine.onSignal({now + 10, K::Win, true});
    now += 100;
    EXPECT_EQ(machine.beginRound().count(), 160);  // the rest of the 250 ms from the arm
    now += 500;                                    // woke late: at least 1 ms
    EXPECT_EQ(machine.beginRound().count(), 1);
    effects.physicalCtrl = effects.physicalWin = true;
    // The clock stands at 5600, past the due time, so this timeout starts the dictation.
    machine.onTimeout();
    EXPECT_EQ(machine.state().phase, ChordPhase::Active);
    // While a held dictation runs, the machine wakes every 250 ms to compare the physical keys
    // with what the hook told it.
    EXPECT_EQ(machine.beginRound().count(), 250);
    // The chord gone from the keyboard with no signal: looked at again soon, then taken.
    effects.physicalCtrl = effects.physicalWin = false;
    // The first look that finds the chord gone ends nothing; it only shortens the next wait from
    // 250 to 100 ms.
    machine.onTimeout();
    EXPECT_EQ(machine.state().phase, ChordPhase::Active);
    EXPECT_EQ(machine.beginRound().count(), 100);
    // Still gone at the second look, so the release is taken. Acting on the first look could
    // overtake keys still on their way through the hook, as in the last key script.
    machine.onTimeout();
    EXPECT_EQ(machine.state().phase, ChordPhase::Idle);
}

// Drives the bare step function, with no clock, flags or effects. The state is changed in place,
// and each call returns just the outputs of its own signal.
TEST(ChordState, StepNeverAllocatesItsOutputs)
{
    ChordState state;
    ChordOutputs outputs = stepChord(state, {0, K::Ctrl, true});
    EXPECT_TRUE(outputs.empty());
    outputs = stepChord(state, {1, K::Win, true});
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(*outputs.begin(), ChordOutput::act(ActionKind::Arm));
    // Space comes 1 ms after the arm and starts at once, hands-free. The guard has to be the first
    // of the two outputs.
    outputs = stepChord(state, {2, K::Space, true});
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs.begin()[0], ChordOutput::guard());
    EXPECT_EQ(outputs.begin()[1], ChordOutput::act(ActionKind::Start, DictationMode::Talk, true));
}

// The hook side: what is sent, passed on or swallowed.
class HookLogicTest : public ::testing::Test {
protected:
    DictationFlags flags;
    KeySignalQueue queue;
    std::uint64_t now = 42;
    TypingMarks marks;
    // Declared last, because it is built from the members above it. Its clock reads `now`, so
    // every signal in these tests carries the time 42.
    HookLogic hook{flags, queue, [this] { return now; }, &marks};

    // Empties the queue without waiting, so each call gives only what came since the one before.
    // Tests also call it just to throw away the signals of their setup.
    std::vector<KeySignal> sent()
    {
        std::vector<KeySignal> all;
        KeySignal signal{};
        while (queue.receive(std::chrono::milliseconds(0), signal) == KeySignalQueue::Wait::Signal) all.push_back(signal);
        return all;
    }
    HookVerdict press(HookKey key, bool injected = false) { return hook.handle({key, true, injected}); }
    HookVerdict release(HookKey key) { return hook.handle({key, false, false}); }
};

// The left and right keys count as one: Ctrl goes down with the first of them and up with the
// last. Six key events therefore give four signals.
TEST_F(HookLogicTest, ModifiersSignalOnlyWhenTheirHeldStateChanges)
{
    EXPECT_EQ(press(HookKey::LeftCtrl), HookVerdict::PassOn);
    EXPECT_EQ(press(HookKey::RightCtrl), HookVerdict::PassOn);  // still held: nothing new
    EXPECT_EQ(release(HookKey::LeftCtrl), HookVerdict::PassOn);
    EXPECT_EQ(release(HookKey::RightCtrl), HookVerdict::PassOn);
    EXPECT_EQ(press(HookKey::RightWin), HookVerdict::PassOn);
    EXPECT_EQ(press(HookKey::LeftAlt), HookVerdict::PassOn);
    EXPECT_EQ(sent(), (std::vector<KeySignal>{{42, K::Ctrl, true}, {42, K::Ctrl, false}, {42, K::Win, true},
                                              {42, K::Alt, true}}));
}

TEST_F(HookLogicTest, SpaceIsTakenWithTheChordWithItsRepeatsAndRelease)
{
    // Without the chord, Space belongs to the program in front and no signal is sent.
    EXPECT_EQ(press(HookKey::Space), HookVerdict::PassOn);
    EXPECT_EQ(release(HookKey::Space), HookVerdict::PassOn);
    press(HookKey::LeftCtrl);
    press(HookKey::LeftWin);
    sent();
    EXPECT_EQ(press(HookKey::Space), HookVerdict::Swallow);
    EXPECT_EQ(press(HookKey::Space), HookVerdict::Swallow);  // auto-repeat
    // Breaks the chord while Space is down. Since the first press was taken, repeats and the
    // release must be taken too, or the program in front would get the end of a key press it never
    // saw begin.
    release(HookKey::LeftWin);
    EXPECT_EQ(press(HookKey::Space), HookVerdict::Swallow);  // still taken
    EXPECT_EQ(release(HookKey::Space), HookVerdict::Swallow);
    EXPECT_EQ(press(HookKey::Space), HookVerdict::PassOn);
    // Three swallowed presses gave one Space signal, and the swallowed release gave none.
    EXPECT_EQ(sent(), (std::vector<KeySignal>{{42, K::Space, true}, {42, K::Win, false}}));
}

TEST_F(HookLogicTest, EscapeIsTakenOnlyDuringADictationOrTheWatch)
{
    EXPECT_EQ(press(HookKey::Escape), HookVerdict::PassOn);
    EXPECT_EQ(release(HookKey::Escape), HookVerdict::PassOn);
    // Either flag alone is enough for Escape to be taken, so each is tried with the other one off.
    for (std::atomic<bool>* flag : {&flags.sessionActive, &flags.escapeWatch}) {
        *flag = true;
        EXPECT_EQ(press(HookKey::Escape), HookVerdict::Swallow);
        // The repeat is swallowed like the press but sends no second signal, which is why two
        // rounds give two signals.
        EXPECT_EQ(press(HookKey::Escape), HookVerdict::Swallow);
        *flag = false;
        EXPECT_EQ(release(HookKey::Escape), HookVerdict::Swallow);  // its press was taken
    }
    EXPECT_EQ(sent(), (std::vector<KeySignal>{{42, K::Escape, true}, {42, K::Escape, true}}));
}

TEST_F(HookLogicTest, SwitchedOffNothingIsTakenButModifiersAreStillFollowed)
{
    // Set against a running session on purpose: the switch wins, and Escape is passed on although
    // sessionActive is true.
    flags.enabled = false;
    flags.sessionActive = true;
    press(HookKey::LeftCtrl);
    press(HookKey::LeftWin);
    EXPECT_EQ(press(HookKey::Space), HookVerdict::PassOn);
    EXPECT_EQ(press(HookKey::Escape), HookVerdict::PassOn);
    EXPECT_EQ(press(HookKey::Other), HookVerdict::PassOn);
    // Ctrl and Win are still sent, so the held state is right when dictation is switched on again
    // with keys down.
    EXPECT_EQ(sent(), (std::vector<KeySignal>{{42, K::Ctrl, true}, {42, K::Win, true}}));
}

TEST_F(HookLogicTest, OtherKeysWithTheChordAreSentAndPassedOn)
{
    // With no chord held, another key is of no interest and sends nothing.
    EXPECT_EQ(press(HookKey::Other), HookVerdict::PassOn);
    press(HookKey::RightCtrl);
    press(HookKey::LeftWin);
    sent();
    EXPECT_EQ(press(HookKey::Other), HookVerdict::PassOn);
    EXPECT_EQ(release(HookKey::Other), HookVerdict::PassOn);
    // The guard key sends no signal even with the chord held; were it treated as another key, it
    // would look like the user typing over the chord.
    EXPECT_EQ(press(HookKey::Guard), HookVerdict::PassOn);
    EXPECT_EQ(sent(), (std::vector<KeySignal>{{42, K::Other, true}}));
}

TEST_F(HookLogicTest, InjectedKeysAreNeverSeen)
{
    for (HookKey key : {HookKey::LeftCtrl, HookKey::LeftWin, HookKey::Space, HookKey::Escape}) {
        EXPECT_EQ(press(key, true), HookVerdict::PassOn);
    }
    EXPECT_TRUE(sent().empty());
    // An injected key does not count as held either, so it can't complete a chord with a real one.
    EXPECT_FALSE(hook.ctrlHeld());
}

// The kind of key the user last gave by hand, for the space between two pastes: keys that move
// the caret or start a line, Space and clicks need none; a typed character needs one; a
// character typed with Control, Alt or Super is a shortcut, and injected keys and the Space
// dictation takes are not the user's: those leave the mark alone.
TEST_F(HookLogicTest, TheKindOfTheLastKeyGivenByHandIsMarked)
{
    struct Case {
        const char* name;
        std::vector<HookEvent> events;
        TypingMark last;
        // How many marks were made in all. The kind alone could not tell an ignored key from one
        // that set the same kind again.
        std::uint64_t marked;
    };
    const HookEvent enter{HookKey::Break, true, false}, letter{HookKey::Printable, true, false};
    // In the chord's case the letter makes the only mark. Space is then taken with the chord, and
    // as its release never comes, the last Space event is a repeat of the taken one and leaves the
    // mark at Text, 1.
    const Case cases[] = {
        {"Enter", {enter, {HookKey::Break, false, false}}, TypingMark::Break, 1},
        {"a letter after Enter", {enter, letter}, TypingMark::Text, 2},
        {"Enter after a letter", {letter, enter}, TypingMark::Break, 2},
        {"a click after a letter", {letter, {HookKey::Button, true, false}}, TypingMark::Break, 2},
        {"Space after a letter", {letter, {HookKey::Space, true, false}}, TypingMark::Break, 2},
        {"Ctrl+S after Enter", {enter, {HookKey::LeftCtrl, true, false}, letter}, TypingMark::Break, 1},
        {"Alt+F after Enter", {enter, {HookKey::LeftAlt, true, false}, letter}, TypingMark::Break, 1},
        {"an injected letter after Enter", {enter, {HookKey::Printable, true, true}}, TypingMark::Break, 1},
        {"the chord's Space after a letter",
         {letter, {HookKey::LeftCtrl, true, false}, {HookKey::LeftWin, true, false}, {HookKey::Space, true, false},
          {HookKey::LeftWin, false, false}, {HookKey::LeftCtrl, false, false}, {HookKey::Space, true, false}},
         TypingMark::Text, 1},
        {"modifiers, Escape and other keys alone", {{HookKey::LeftCtrl, true, false}, {HookKey::Escape, true, false}, {HookKey::Other, true, false}},
         TypingMark::Nothing, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Everything is new for each case, since the count only means something when it starts
        // from 0 and no modifier is still held.
        TypingMarks fresh;
        DictationFlags own;
        KeySignalQueue signals;
        HookLogic logic{own, signals, [] { return std::uint64_t(1); }, &fresh};
        for (const HookEvent& event : c.events) logic.handle(event);
        EXPECT_EQ(fresh.last(), c.last);
        EXPECT_EQ(fresh.count(), c.marked);
    }
}

TEST_F(HookLogicTest, RecoveryClearsCtrlAndWin)
{
    press(HookKey::LeftCtrl);
    press(HookKey::RightWin);
    // After a missed release the hook would go on taking the key as held, and the next press would
    // bring no change and no signal.
    hook.clearCtrlWin();
    EXPECT_FALSE(hook.ctrlHeld());
    EXPECT_FALSE(hook.winHeld());
    sent();
    press(HookKey::LeftCtrl);  // a fresh press is seen as a change again
    EXPECT_EQ(sent(), (std::vector<KeySignal>{{42, K::Ctrl, true}}));
}

}  // namespace
}  // namespace pelmar::dictation
