#pragma once
// The keyboard hook's decisions, free of any operating system: it tracks the modifier keys,
// takes Space and Escape when they belong to dictation, and turns key events into
// `KeySignal`s. Each backend translates its native key events into `HookEvent`s and carries
// out the verdict (or, where keys cannot be swallowed after the fact, keeps grabs that
// match it).
//
// Thread rule: handle() runs on the hook thread only; it never blocks or allocates beyond
// the queue's own. clearCtrlWin() may be called from the hotkey thread (plain byte stores).

#include "hotkey/dictation_flags.h"
#include "hotkey/key_signal.h"
#include "hotkey/typing_marks.h"

#include <atomic>
#include <cstdint>
#include <functional>

namespace pelmar::dictation {

enum class HookKey : std::uint8_t {
    LeftCtrl, RightCtrl, LeftWin, RightWin, LeftAlt, RightAlt, Space, Escape,
    Guard,  // the Start-menu guard key, always passed on
    Break,      // a key that moves the caret or starts a line: Enter, Tab, arrows, Home/End, Page keys
    Printable,  // a key that types a character (Space aside)
    Other,
    Button,     // a pointer button (not a key: it never touches the chord)
};

struct HookEvent {
    HookKey key;
    bool pressed;
    bool injected;  // synthesised by this program
};

enum class HookVerdict { PassOn, Swallow };

class HookLogic {
public:
    using Clock = std::function<std::uint64_t()>;

    // `marks` (optional) hears what kind of key or click the user last gave by hand.
    HookLogic(const DictationFlags& flags, KeySignalQueue& queue, Clock clock, TypingMarks* marks = nullptr);

    HookVerdict handle(const HookEvent& event);

    bool ctrlHeld() const { return m_ctrl.load(std::memory_order_relaxed) != 0; }
    bool winHeld() const { return m_win.load(std::memory_order_relaxed) != 0; }
    bool spaceTaken() const { return m_spaceTaken; }
    bool escapeTaken() const { return m_escapeTaken; }
    // The hotkey thread's recovery from a release the hook never saw.
    void clearCtrlWin();

private:
    void send(KeyKind kind, bool pressed);
    void trackModifier(std::atomic<std::uint8_t>& mask, std::uint8_t bit, bool pressed, KeyKind kind);
    HookVerdict takeKey(bool& taken, bool pressed, bool belongsToDictation, KeyKind kind);
    void mark(const HookEvent& event);

    const DictationFlags& m_flags;
    KeySignalQueue& m_queue;
    Clock m_clock;
    TypingMarks* m_marks;
    std::atomic<std::uint8_t> m_ctrl{0};
    std::atomic<std::uint8_t> m_win{0};
    std::atomic<std::uint8_t> m_alt{0};
    bool m_spaceTaken = false;
    bool m_escapeTaken = false;
};

}  // namespace pelmar::dictation
