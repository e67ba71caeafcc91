#pragma once
// The dictation chord's contract, the same on every platform: key sequences as a user types
// them, and the actions the hotkey thread must emit for each. Each platform's hook test plays
// them through its real hook (X11: XTest into Xvfb; Windows: xdotool into a Wine window) with
// the real hotkey machine on its own thread, and compares what the recorder saw and what
// reached the focused window.

#include "hotkey/hotkey_machine.h"
#include "hotkey/keyboard_hook.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace pelmar::dictation::contract {

// One case: xdotool command chains ("keydown Control_L Super_L sleep 0.5 keyup Super_L"),
// each played in one go, the actions expected, named as the recorder names them, and the keys
// (by their xdotool names) that dictation takes: they must never reach the window in front.
struct ChordCase {
    const char* name;
    std::vector<const char*> chains;
    std::vector<std::string> actions;
    std::vector<std::string> swallowed = {};
};

inline const std::vector<ChordCase>& chordCases()
{
    static const std::vector<ChordCase> cases = {
        {"a held chord starts after 250 ms and finishes on release",
         {"keydown Control_L Super_L sleep 0.5 keyup Super_L Control_L"},
         {"arm talk", "start talk", "finish talk"}},
        {"a tapped chord only arms and disarms", {"keydown Control_L Super_L keyup Super_L Control_L"}, {"arm talk", "disarm talk"}},
        {"Space with the chord starts hands-free, which the next chord ends",
         {"keydown Super_L Control_L key space keyup Control_L Super_L", "sleep 0.4",
          "keydown Control_L Super_L keyup Super_L Control_L"},
         {"arm talk", "start talk hands-free", "finish talk"},
         {"space"}},
        {"Alt held when the dictation starts asks for command mode",
         {"keydown Alt_L Control_L Super_L sleep 0.5 keyup Super_L Control_L Alt_L"},
         {"arm talk", "start command", "finish talk"}},
        {"Escape cancels a running dictation", {"keydown Control_L Super_L sleep 0.5 key Escape keyup Super_L Control_L"},
         {"arm talk", "start talk", "cancel talk"},
         {"Escape"}},
        {"another key with the armed chord gives way", {"keydown Control_L Super_L key k keyup Super_L Control_L"},
         {"arm talk", "disarm talk"}},
    };
    return cases;
}

// The actions the hotkey thread emits, as "start talk hands-free", with when; the guard and
// the keyboard's state come from the platform's real hook.
class ActionRecorder final : public HotkeyEffects {
public:
    using Clock = std::uint64_t (*)();
    ActionRecorder(KeyboardHook& hook, Clock clock) : m_hook(hook), m_clock(clock) {}

    void emitAction(ActionKind action, DictationMode mode, bool handsFree) override
    {
        std::string text = actionName(action);
        text += mode == DictationMode::Command ? " command" : " talk";
        if (handsFree) text += " hands-free";
        std::lock_guard lock(m_mutex);
        m_actions.push_back({text, m_clock()});
    }
    void injectStartMenuGuard() override { m_hook.injectStartMenuGuard(); }
    // As the program's service does: the hook takes the keys that now belong to dictation.
    void flagsChanged() override { m_hook.refreshGrabs(); }
    bool physicalChordHeld() override { return m_hook.physicalChordHeld(); }

    std::vector<std::string> actions()
    {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> names;
        for (const auto& entry : m_actions) names.push_back(entry.first);
        return names;
    }
    // When the first action starting with `prefix` came; 0 when none did.
    std::uint64_t timeOf(const std::string& prefix)
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [name, at] : m_actions) {
            if (name.rfind(prefix, 0) == 0) return at;
        }
        return 0;
    }
    bool has(const std::string& prefix) { return timeOf(prefix) != 0; }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_actions.clear();
    }

private:
    KeyboardHook& m_hook;
    Clock m_clock;
    std::mutex m_mutex;
    std::vector<std::pair<std::string, std::uint64_t>> m_actions;
};

}  // namespace pelmar::dictation::contract
