#pragma once
// System-wide shortcuts on Windows (RegisterHotKey), registered on a thread of their own with
// a message-only window. The system reports presses only; a release is noticed by watching
// the shortcut's key until it goes up.
//
// Thread rule: add() and remove() from any thread (they wait for the hotkeys thread); the
// handler runs on the hotkeys thread.

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace pelmar {

struct SystemHotkey {
    UINT modifiers = 0;  // MOD_CONTROL, MOD_ALT, MOD_SHIFT, MOD_WIN
    UINT virtualKey = 0;
};

// The virtual key of a key's canonical name in shortcut texts ("A", "7", "F5", "Space",
// "PageUp", "-", "\\", ...); 0 for a name Windows has no key for.
UINT virtualKeyForName(std::string_view name);

class SystemHotkeys {
public:
    using Handler = std::function<void(int id, bool pressed)>;

    explicit SystemHotkeys(Handler handler);
    ~SystemHotkeys();
    SystemHotkeys(const SystemHotkeys&) = delete;
    SystemHotkeys& operator=(const SystemHotkeys&) = delete;

    // None on success, else the system's own description of the refusal (a chord another
    // program holds: "Hot key is already registered.").
    std::optional<std::string> add(int id, SystemHotkey hotkey);
    void remove(int id);

private:
    void run();

    Handler m_handler;
    std::atomic<HWND> m_window{nullptr};
    std::atomic<bool> m_failed{false};
    std::thread m_thread;
};

}  // namespace pelmar
