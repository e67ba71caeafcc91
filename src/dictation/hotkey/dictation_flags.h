#pragma once
// The process-wide dictation flags: read by the keyboard hook, the hotkey thread and the
// commands. Sequentially consistent atomics; no lock.

#include <atomic>

namespace pelmar::dictation {

struct DictationFlags {
    std::atomic<bool> enabled{true};         // DictationEnabled: on at every start
    std::atomic<bool> sessionActive{false};  // SessionActive: a chord dictation is recording
    std::atomic<bool> escapeWatch{false};    // EscapeWatch: Escape cancels the send countdown
    std::atomic<bool> sessionLocked{false};  // the screen locker is up: the chord starts nothing
};

}  // namespace pelmar::dictation
