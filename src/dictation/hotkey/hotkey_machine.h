#pragma once
// The hotkey thread's logic between waits: it notices the dictation switch, picks how long
// to wait for the next key signal, starts a held chord when its 250 ms pass, recovers a
// release the hook never saw by asking the keyboard's physical state, and runs the Escape
// watch. The thread itself only waits on the queue and calls in here, so tests drive this
// with a fake clock and fake key state.
//
// Thread rule: owned by the hotkey thread.

#include "hotkey/chord_state.h"
#include "hotkey/dictation_flags.h"

#include <chrono>
#include <cstdint>
#include <functional>

namespace pelmar::dictation {

class HookLogic;

// What the machine does to the world.
class HotkeyEffects {
public:
    virtual ~HotkeyEffects() = default;
    // Sends `dictation:hotkey` with the action's payload.
    virtual void emitAction(ActionKind action, DictationMode mode, bool handsFree) = 0;
    virtual void injectStartMenuGuard() = 0;
    // The physical keyboard holds a Ctrl key together with a Windows key.
    virtual bool physicalChordHeld() = 0;
    // SessionActive or EscapeWatch changed; a backend may need to update its key grabs.
    virtual void flagsChanged() {}
};

class HotkeyMachine {
public:
    using Clock = std::function<std::uint64_t()>;

    HotkeyMachine(DictationFlags& flags, HotkeyEffects& effects, Clock clock, HookLogic* hook);

    // Steps 1 and 2 of a round: notices the switch (cancelling a running dictation when it
    // was turned off) and answers how long to wait for the next signal.
    std::chrono::milliseconds beginRound();
    void onTimeout();
    void onSignal(const KeySignal& signal);
    // The hotkey thread's body: rounds of waiting on `queue` until it is closed.
    void run(KeySignalQueue& queue);

    const ChordState& state() const { return m_state; }

private:
    void emitOutputs(const ChordOutputs& outputs);

    DictationFlags& m_flags;
    HotkeyEffects& m_effects;
    Clock m_clock;
    HookLogic* m_hook;
    ChordState m_state;
    bool m_enabled = true;
    bool m_wasArmed = false;
    ChordPhase m_phaseAtWait = ChordPhase::Idle;
    // The keyboard showed the chord released at the last poll, with no key signal since: the
    // hook may have missed the release, or may still be bringing it (and what came before it).
    bool m_releaseSuspected = false;
};

}  // namespace pelmar::dictation
