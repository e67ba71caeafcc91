#include "hotkey/hotkey_machine.h"

#include "hotkey/hook_logic.h"

#include <algorithm>

namespace pelmar::dictation {
namespace {

constexpr std::chrono::milliseconds kHeldDictationPoll{250};
// How soon a release seen only on the keyboard is looked at again.
constexpr std::chrono::milliseconds kReleaseRecheck{100};
constexpr std::chrono::milliseconds kIdleWait{60000};

}  // namespace

HotkeyMachine::HotkeyMachine(DictationFlags& flags, HotkeyEffects& effects, Clock clock, HookLogic* hook)
    : m_flags(flags), m_effects(effects), m_clock(std::move(clock)), m_hook(hook)
{
}

std::chrono::milliseconds HotkeyMachine::beginRound()
{
    const bool enabled = m_flags.enabled.load();
    if (m_enabled && !enabled) {
        if (m_state.phase == ChordPhase::Active) {
            ChordOutputs cancel;
            cancel.push(ChordOutput::act(ActionKind::Cancel));
            emitOutputs(cancel);
        }
        m_state.phase = ChordPhase::Idle;
    }
    m_enabled = enabled;

    m_phaseAtWait = m_state.phase;
    m_wasArmed = m_state.phase == ChordPhase::Armed;
    if (m_wasArmed) {
        const std::uint64_t now = m_clock();
        const std::uint64_t due = m_state.armedAt + kChordStartMs;
        return std::chrono::milliseconds(std::max<std::int64_t>(1, std::int64_t(due) - std::int64_t(now)));
    }
    if (m_state.phase == ChordPhase::Active && !m_state.handsFree) {
        return m_releaseSuspected ? kReleaseRecheck : kHeldDictationPoll;
    }
    m_releaseSuspected = false;
    return kIdleWait;
}

void HotkeyMachine::onTimeout()
{
    const std::uint64_t now = m_clock();
    ChordOutputs outputs;
    if (m_wasArmed && now >= m_state.armedAt + kChordStartMs && m_state.ctrl && m_state.win) {
        m_state.phase = ChordPhase::Active;
        m_state.mode = m_state.alt ? DictationMode::Command : DictationMode::Talk;
        m_state.handsFree = false;
        outputs.push(ChordOutput::guard());
        outputs.push(ChordOutput::act(ActionKind::Start, m_state.mode, false));
    }
    // A release the hook never saw is taken from the keyboard. The keyboard's state changes
    // before the hook hears of it, so a release seen there once may still be on its way, with
    // keys before it (an Escape that cancels, say): it is taken only when seen twice in a row
    // with no key signal in between.
    if (m_state.phase == ChordPhase::Active && !m_state.handsFree) {
        const bool released = !m_effects.physicalChordHeld();
        if (released && m_releaseSuspected) {
            if (m_hook) m_hook->clearCtrlWin();
            outputs.append(stepChord(m_state, KeySignal{now, KeyKind::Ctrl, false}));
            outputs.append(stepChord(m_state, KeySignal{now, KeyKind::Win, false}));
        }
        m_releaseSuspected = released && !m_releaseSuspected;
    }
    emitOutputs(outputs);
}

void HotkeyMachine::onSignal(const KeySignal& signal)
{
    m_releaseSuspected = false;
    if (signal.kind == KeyKind::Escape && signal.pressed && m_phaseAtWait != ChordPhase::Active
        && m_flags.escapeWatch.load()) {
        m_flags.escapeWatch = false;
        m_effects.flagsChanged();
        ChordOutputs cancel;
        cancel.push(ChordOutput::act(ActionKind::Cancel));
        emitOutputs(cancel);
        return;
    }
    // While the session is locked no dictation begins; one already running goes on.
    if (m_enabled && !(m_state.phase == ChordPhase::Idle && m_flags.sessionLocked.load())) {
        emitOutputs(stepChord(m_state, signal));
        return;
    }
    // Dictation is off, or may not begin: only follow the modifiers.
    if (signal.kind == KeyKind::Ctrl) m_state.ctrl = signal.pressed;
    if (signal.kind == KeyKind::Win) m_state.win = signal.pressed;
    if (signal.kind == KeyKind::Alt) m_state.alt = signal.pressed;
}

void HotkeyMachine::emitOutputs(const ChordOutputs& outputs)
{
    for (const ChordOutput& output : outputs) {
        if (output.type == ChordOutput::Type::Guard) {
            m_effects.injectStartMenuGuard();
            continue;
        }
        switch (output.action) {
        case ActionKind::Arm:
        case ActionKind::Disarm:
        case ActionKind::Finish:
        case ActionKind::Cancel:
            if (output.action == ActionKind::Finish || output.action == ActionKind::Cancel) {
                m_flags.sessionActive = false;
                m_effects.flagsChanged();
            }
            m_effects.emitAction(output.action, DictationMode::Talk, false);
            break;
        case ActionKind::HandsFree:
            m_effects.emitAction(output.action, DictationMode::Talk, true);
            break;
        case ActionKind::Start:
            m_flags.sessionActive = true;
            m_effects.flagsChanged();
            m_effects.emitAction(output.action, output.mode, output.handsFree);
            break;
        }
    }
}

void HotkeyMachine::run(KeySignalQueue& queue)
{
    for (;;) {
        const auto wait = beginRound();
        KeySignal signal{};
        switch (queue.receive(wait, signal)) {
        case KeySignalQueue::Wait::Closed: return;
        case KeySignalQueue::Wait::TimedOut: onTimeout(); break;
        case KeySignalQueue::Wait::Signal: onSignal(signal); break;
        }
    }
}

}  // namespace pelmar::dictation
