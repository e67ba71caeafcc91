#pragma once
// Host-wide state shared by command handlers and worker threads. Each object is a value
// behind its own mutex, held only for one read or one update; no caller holds two at once.

#include <QPointer>
#include <QString>

#include <functional>
#include <mutex>
#include <optional>

class QAction;

namespace pelmar {

template <class T>
class Guarded {
public:
    // Runs `fn` with the value locked and answers what `fn` answers. `fn` must not block.
    template <class Fn>
    auto with(Fn&& fn)
    {
        std::lock_guard lock(m_mutex);
        return fn(m_value);
    }

private:
    std::mutex m_mutex;
    T m_value{};
};

// The stop signal of the running microphone capture, if any.
struct CaptureState {
    std::function<void()> stop;
};

// The tray menu's Dictation check item, once the tray exists.
struct TrayState {
    QPointer<QAction> dictationItem;
};

// The text of the extra dictation shortcut, or none.
struct ShortcutState {
    std::optional<QString> shortcut;
};

struct HostState {
    Guarded<CaptureState> capture;
    Guarded<TrayState> tray;
    Guarded<ShortcutState> shortcut;
};

}  // namespace pelmar
