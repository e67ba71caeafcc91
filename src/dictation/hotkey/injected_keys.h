#pragma once
// Keys this program injects, remembered until the keyboard hook sees them come back, so the
// hook can tell them from the user's keys where the system does not mark injected input
// (X11 shows every synthetic key the same way, whoever sent it).
//
// Thread rule: any thread may note keys; the hook thread consumes them. Entries older than a
// second are forgotten, so a key the hook never sees does not linger.

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>

namespace pelmar::dictation {

class InjectedKeys {
public:
    void note(std::uint32_t keycode, bool pressed)
    {
        std::lock_guard lock(m_mutex);
        m_keys.push_back({keycode, pressed, std::chrono::steady_clock::now()});
    }

    // True, and forgets the entry, when this key event is one we injected.
    bool consume(std::uint32_t keycode, bool pressed)
    {
        std::lock_guard lock(m_mutex);
        const auto now = std::chrono::steady_clock::now();
        while (!m_keys.empty() && now - m_keys.front().at > std::chrono::seconds(1)) m_keys.pop_front();
        for (auto it = m_keys.begin(); it != m_keys.end(); ++it) {
            if (it->keycode == keycode && it->pressed == pressed) {
                m_keys.erase(it);
                return true;
            }
        }
        return false;
    }

private:
    struct Entry {
        std::uint32_t keycode;
        bool pressed;
        std::chrono::steady_clock::time_point at;
    };
    std::mutex m_mutex;
    std::deque<Entry> m_keys;
};

}  // namespace pelmar::dictation
