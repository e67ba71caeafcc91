// The session's lock state on Windows: the system tells a window registered for session
// notifications of every lock and unlock (WM_WTSSESSION_CHANGE). The window is message-only
// and belongs to the thread that creates the watch, whose message loop delivers the changes.

#include "platform/session_lock.h"

#include "platform/message_window_win32.h"

#include <windows.h>
#include <wtsapi32.h>

namespace pelmar {
namespace {

class Win32SessionLockWatch final : public SessionLockWatch {
public:
    explicit Win32SessionLockWatch(Changed changed) : m_changed(std::move(changed))
    {
        m_window = createMessageWindow(L"PelmarSessionLockWatch", procedure, this);
        if (!m_window) return;
        m_registered = ::WTSRegisterSessionNotification(m_window, NOTIFY_FOR_THIS_SESSION) != FALSE;
    }

    ~Win32SessionLockWatch() override
    {
        if (!m_window) return;
        if (m_registered) ::WTSUnRegisterSessionNotification(m_window);
        ::DestroyWindow(m_window);
    }

    HWND window() const { return m_window; }

private:
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
    {
        auto* self = messageWindowOwner<Win32SessionLockWatch>(window);
        if (self && message == WM_WTSSESSION_CHANGE && (wParam == WTS_SESSION_LOCK || wParam == WTS_SESSION_UNLOCK)) {
            self->m_changed(wParam == WTS_SESSION_LOCK);
            return 0;
        }
        return ::DefWindowProcW(window, message, wParam, lParam);
    }

    Changed m_changed;
    HWND m_window = nullptr;
    bool m_registered = false;
};

}  // namespace

std::unique_ptr<SessionLockWatch> SessionLockWatch::create(Changed changed)
{
    return std::make_unique<Win32SessionLockWatch>(std::move(changed));
}

}  // namespace pelmar
