/*
 * Turns key signals into dictation actions by stepping a caller-owned state. Each step first
 * updates the modifier flags, then lets the current phase decide on the updated flags. Holding the
 * chord arms it and, after the start delay, records until release; Space switches to hands-free,
 * which lasts until the chord is pressed again or Escape cancels. Time comes from the signals, so
 * a start without a further key has to be made by the caller.
 */
#include "hotkey/chord_state.h"

namespace pelmar::dictation {

const char* actionName(ActionKind action)
{
    switch (action) {
    case ActionKind::Arm: return "arm";
    case ActionKind::Disarm: return "disarm";
    case ActionKind::Start: return "start";
    case ActionKind::HandsFree: return "handsfree";
    case ActionKind::Finish: return "finish";
    case ActionKind::Cancel: return "cancel";
    }
    return "";
}

namespace {

DictationMode modeFrom(bool alt) { return alt ? DictationMode::Command : DictationMode::Talk; }

}  // namespace

ChordOutputs stepChord(ChordState& s, const KeySignal& signal)
{
    const KeyKind k = signal.kind;
    const bool p = signal.pressed;
    // Taken before the flags change, so that fresh marks just the step that completes the chord; a
    // repeated press of a held key is not fresh.
    const bool chordBefore = s.ctrl && s.win;
    if (k == KeyKind::Ctrl) s.ctrl = p;
    if (k == KeyKind::Win) s.win = p;
    if (k == KeyKind::Alt) s.alt = p;
    const bool chordNow = s.ctrl && s.win;
    const bool fresh = chordNow && !chordBefore;

    ChordOutputs out;
    switch (s.phase) {
    case ChordPhase::Idle:
        if (fresh) {
            s.phase = ChordPhase::Armed;
            s.armedAt = signal.time;
            out.push(ChordOutput::act(ActionKind::Arm));
        }
        break;
    case ChordPhase::Armed:
        // Release is tested before the delay, so letting go disarms even when the signal comes
        // late.
        if (!chordNow) {
            s.phase = ChordPhase::Idle;
            out.push(ChordOutput::act(ActionKind::Disarm));
        } else if (k == KeyKind::Space && p) {
            s.phase = ChordPhase::Active;
            s.mode = modeFrom(s.alt);
            s.handsFree = true;
            out.push(ChordOutput::guard());
            out.push(ChordOutput::act(ActionKind::Start, s.mode, true));
        } else if ((k == KeyKind::Escape || k == KeyKind::Other) && p) {
            s.phase = ChordPhase::WaitRelease;
            out.push(ChordOutput::act(ActionKind::Disarm));
        } else if (signal.time >= s.armedAt + kChordStartMs) {
            s.phase = ChordPhase::Active;
            s.mode = modeFrom(s.alt);
            s.handsFree = false;
            out.push(ChordOutput::guard());
            out.push(ChordOutput::act(ActionKind::Start, s.mode, false));
        }
        break;
    case ChordPhase::Active:
        if (!s.handsFree) {
            if (k == KeyKind::Space && p) {
                s.handsFree = true;
                out.push(ChordOutput::act(ActionKind::HandsFree));
            } else if (k == KeyKind::Escape && p) {
                s.phase = ChordPhase::WaitRelease;
                out.push(ChordOutput::act(ActionKind::Cancel));
            } else if (!chordNow) {
                // The release itself ended the dictation, so pressing the missing key again may
                // arm at once.
                s.phase = ChordPhase::Idle;
                out.push(ChordOutput::act(ActionKind::Finish));
            }
        } else {
            if (k == KeyKind::Escape && p) {
                s.phase = ChordPhase::WaitRelease;
                out.push(ChordOutput::act(ActionKind::Cancel));
            } else if (fresh) {
                // The chord's keys are still down here, so the next dictation must wait until both
                // are up.
                s.phase = ChordPhase::WaitRelease;
                out.push(ChordOutput::guard());
                out.push(ChordOutput::act(ActionKind::Finish));
            }
        }
        break;
    case ChordPhase::WaitRelease:
        if (!s.ctrl && !s.win) s.phase = ChordPhase::Idle;
        break;
    }
    return out;
}

}  // namespace pelmar::dictation
