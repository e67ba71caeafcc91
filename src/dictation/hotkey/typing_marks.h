#pragma once
// What the user last did by hand, as a kind only and never a character: a key or click after
// which the next paste needs no joining space (Enter, Tab, the arrows, Home, End, the page
// keys, Space, a pointer button), or a key that typed something. The count grows with every
// mark, so a look at it later tells whether anything happened since an earlier look.
//
// Thread rule: the hook thread notes; any thread reads. One atomic word holds both.

#include <atomic>
#include <cstdint>

namespace pelmar::dictation {

enum class TypingMark : std::uint8_t { Nothing = 0, Break = 1, Text = 2 };

class TypingMarks {
public:
    void note(TypingMark mark)
    {
        std::uint64_t now = m_word.load(std::memory_order_relaxed);
        while (!m_word.compare_exchange_weak(now, ((now >> 2) + 1) << 2 | std::uint64_t(mark), std::memory_order_relaxed)) {
        }
    }
    std::uint64_t count() const { return m_word.load(std::memory_order_relaxed) >> 2; }
    TypingMark last() const { return TypingMark(m_word.load(std::memory_order_relaxed) & 3); }

private:
    std::atomic<std::uint64_t> m_word{0};
};

}  // namespace pelmar::dictation
