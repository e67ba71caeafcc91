#pragma once
// What the keyboard hook tells the hotkey thread, and the queue between them.
//
// Thread rule: the hook thread sends, the hotkey thread receives. send() takes a mutex for
// one append and never waits for the receiver; receive() may wait.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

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
            m_signals.push_back(signal);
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
        if (!m_ready.wait_for(lock, timeout, [this] { return !m_signals.empty() || m_closed; })) return Wait::TimedOut;
        if (m_signals.empty()) return Wait::Closed;
        out = m_signals.front();
        m_signals.pop_front();
        return Wait::Signal;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<KeySignal> m_signals;
    bool m_closed = false;
};

}  // namespace pelmar::dictation
