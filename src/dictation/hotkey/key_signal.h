#pragma once
// What the keyboard hook tells the hotkey thread, and the queue between them.
//
// Thread rule: the hook thread sends, the hotkey thread receives. send() takes a mutex for
// one append and never waits for the receiver; receive() may wait. The queue is a ring that
// doubles when full and never shrinks, so in steady use a send allocates nothing.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace pelmar::dictation {

enum class KeyKind : std::uint8_t { Ctrl = 0, Win = 1, Alt = 2, Space = 3, Escape = 4, Other = 5 };

struct KeySignal {
    std::uint64_t time;  // milliseconds on the monotonic clock when the hook saw the key
    KeyKind kind;
    bool pressed;

    bool operator==(const KeySignal&) const = default;
};

// An unbounded first-in first-out queue with a closing end.
class KeySignalQueue {
public:
    void send(const KeySignal& signal)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_closed) return;
            if (m_count == m_ring.size()) grow();
            m_ring[(m_head + m_count) % m_ring.size()] = signal;
            ++m_count;
        }
        m_ready.notify_one();
    }

    void close()
    {
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
        }
        m_ready.notify_all();
    }

    enum class Wait { Signal, TimedOut, Closed };

    // Waits up to `timeout` for the next signal.
    Wait receive(std::chrono::milliseconds timeout, KeySignal& out)
    {
        std::unique_lock lock(m_mutex);
        if (!m_ready.wait_for(lock, timeout, [this] { return m_count > 0 || m_closed; })) return Wait::TimedOut;
        if (m_count == 0) return Wait::Closed;
        out = m_ring[m_head];
        m_head = (m_head + 1) % m_ring.size();
        --m_count;
        return Wait::Signal;
    }

private:
    void grow()
    {
        std::vector<KeySignal> bigger(m_ring.empty() ? 64 : m_ring.size() * 2);
        for (std::size_t i = 0; i < m_count; ++i) bigger[i] = m_ring[(m_head + i) % m_ring.size()];
        m_ring = std::move(bigger);
        m_head = 0;
    }

    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::vector<KeySignal> m_ring;
    std::size_t m_head = 0;
    std::size_t m_count = 0;
    bool m_closed = false;
};

}  // namespace pelmar::dictation
