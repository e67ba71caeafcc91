#include "hotkey/hook_logic.h"

namespace pelmar::dictation {

HookLogic::HookLogic(const DictationFlags& flags, KeySignalQueue& queue, Clock clock)
    : m_flags(flags), m_queue(queue), m_clock(std::move(clock))
{
}

void HookLogic::send(KeyKind kind, bool pressed) { m_queue.send(KeySignal{m_clock(), kind, pressed}); }

void HookLogic::clearCtrlWin()
{
    m_ctrl.store(0, std::memory_order_relaxed);
    m_win.store(0, std::memory_order_relaxed);
}

void HookLogic::trackModifier(std::atomic<std::uint8_t>& mask, std::uint8_t bit, bool pressed, KeyKind kind)
{
    const std::uint8_t before = mask.load(std::memory_order_relaxed);
    const std::uint8_t after = pressed ? std::uint8_t(before | bit) : std::uint8_t(before & ~bit);
    mask.store(after, std::memory_order_relaxed);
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
        return taken ? HookVerdict::Swallow : HookVerdict::PassOn;
    }
    const bool wasTaken = taken;
    taken = false;
    return wasTaken ? HookVerdict::Swallow : HookVerdict::PassOn;  // releases are never sent
}

HookVerdict HookLogic::handle(const HookEvent& event)
{
    if (event.injected) return HookVerdict::PassOn;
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
        return HookVerdict::PassOn;
    case HookKey::Other:
        if (event.pressed && enabled && ctrlHeld() && winHeld()) send(KeyKind::Other, true);
        return HookVerdict::PassOn;
    }
    return HookVerdict::PassOn;
}

}  // namespace pelmar::dictation
