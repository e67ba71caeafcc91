/*
 * Decides for each native key event whether applications get it, and queues signals for the
 * dictation side. Events this program made are passed on before they can touch any state.
 * Modifiers are tracked even while dictation is off, so the held state is right when it is turned
 * on again. Space and Escape are the keys that can be swallowed; the masks and flags decide
 * whether they belong to dictation.
 */
#include "hotkey/hook_logic.h"

namespace pelmar::dictation {

HookLogic::HookLogic(const DictationFlags& flags, KeySignalQueue& queue, Clock clock, TypingMarks* marks)
    : m_flags(flags), m_queue(queue), m_clock(std::move(clock)), m_marks(marks)
{
}

// Where the caret cannot be read, the next paste joins the text pasted last with a space
// unless the user moved the caret or began a line meanwhile. A character typed with Control,
// Alt or Super held is a shortcut, not text; Space taken for dictation is not the user's.
void HookLogic::mark(const HookEvent& event)
{
    if (!m_marks || event.injected || !event.pressed) return;
    // Bit 1 is the left Alt. The right Alt alone does not make a shortcut, as it is AltGr on many
    // layouts and types characters.
    const bool shortcut = ctrlHeld() || winHeld() || (m_alt.load(std::memory_order_relaxed) & 1) != 0;
    switch (event.key) {
    case HookKey::Break:
    case HookKey::Button: m_marks->note(TypingMark::Break); break;
    case HookKey::Space:
        // This runs before the event is handled, so the flag tells of earlier presses: it covers
        // auto-repeats of a taken Space after the chord's keys were let go.
        if (!shortcut && !m_spaceTaken) m_marks->note(TypingMark::Break);
        break;
    case HookKey::Printable:
        if (!shortcut) m_marks->note(TypingMark::Text);
        break;
    default: break;
    }
}

void HookLogic::send(KeyKind kind, bool pressed) { m_queue.send(KeySignal{m_clock(), kind, pressed}); }

void HookLogic::clearCtrlWin()
{
    // A late release then finds the mask already 0 and sends nothing. Alt is left as it is.
    m_ctrl.store(0, std::memory_order_relaxed);
    m_win.store(0, std::memory_order_relaxed);
}

void HookLogic::trackModifier(std::atomic<std::uint8_t>& mask, std::uint8_t bit, bool pressed, KeyKind kind)
{
    const std::uint8_t before = mask.load(std::memory_order_relaxed);
    const std::uint8_t after = pressed ? std::uint8_t(before | bit) : std::uint8_t(before & ~bit);
    mask.store(after, std::memory_order_relaxed);
    // Signals go out when the first key of a pair goes down and the last comes up. Left Ctrl takes
    // the mask from 0 to 1 and sends a press; right Ctrl makes it 3, releasing the left makes it
    // 2, both silent; releasing the right makes it 0 and sends a release.
    if ((before == 0) != (after == 0)) send(kind, after != 0);
}

HookVerdict HookLogic::takeKey(bool& taken, bool pressed, bool belongsToDictation, KeyKind kind)
{
    if (pressed) {
        if (belongsToDictation) {
            if (!taken) {
                taken = true;
                send(kind, true);
            }
            return HookVerdict::Swallow;  // auto-repeats too
        }
        // Once taken, a key stays swallowed until its release even if the reason has gone, for
        // instance when Escape has ended the session and still repeats.
        return taken ? HookVerdict::Swallow : HookVerdict::PassOn;
    }
    const bool wasTaken = taken;
    taken = false;
    return wasTaken ? HookVerdict::Swallow : HookVerdict::PassOn;  // releases are never sent
}

HookVerdict HookLogic::handle(const HookEvent& event)
{
    if (event.injected) return HookVerdict::PassOn;
    mark(event);
    const bool enabled = m_flags.enabled.load();
    switch (event.key) {
    case HookKey::LeftCtrl: trackModifier(m_ctrl, 1, event.pressed, KeyKind::Ctrl); return HookVerdict::PassOn;
    case HookKey::RightCtrl: trackModifier(m_ctrl, 2, event.pressed, KeyKind::Ctrl); return HookVerdict::PassOn;
    case HookKey::LeftWin: trackModifier(m_win, 1, event.pressed, KeyKind::Win); return HookVerdict::PassOn;
    case HookKey::RightWin: trackModifier(m_win, 2, event.pressed, KeyKind::Win); return HookVerdict::PassOn;
    case HookKey::LeftAlt: trackModifier(m_alt, 1, event.pressed, KeyKind::Alt); return HookVerdict::PassOn;
    case HookKey::RightAlt: trackModifier(m_alt, 2, event.pressed, KeyKind::Alt); return HookVerdict::PassOn;
    case HookKey::Space:
        return takeKey(m_spaceTaken, event.pressed, enabled && ctrlHeld() && winHeld(), KeyKind::Space);
    case HookKey::Escape:
        return takeKey(m_escapeTaken, event.pressed,
                       enabled && (m_flags.sessionActive.load() || m_flags.escapeWatch.load()), KeyKind::Escape);
    case HookKey::Guard:
        // Returns without a signal, because as Other it would disarm an armed chord.
        return HookVerdict::PassOn;
    case HookKey::Break:
    case HookKey::Printable:
    case HookKey::Other:
        // The application still gets the key; the signal lets an armed chord give way to a system
        // shortcut that shares its modifiers.
        if (event.pressed && enabled && ctrlHeld() && winHeld()) send(KeyKind::Other, true);
        return HookVerdict::PassOn;
    case HookKey::Button:
        return HookVerdict::PassOn;
    }
    return HookVerdict::PassOn;
}

}  // namespace pelmar::dictation
