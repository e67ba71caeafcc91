// The session's lock state on Windows: the system tells a window registered for session
// notifications of every lock and unlock (WM_WTSSESSION_CHANGE). The window is message-only
// and belongs to the thread that creates the watch, whose message loop delivers the changes.

#include "platform/session_lock.h"

#include <windows.h>
#include <wtsapi32.h>

namespace pelmar {
namespace {

class Win32SessionLockWatch final : public SessionLockWatch {
public:
    explicit Win32SessionLockWatch(Changed changed) : m_changed(std::move(changed))
    {
        static const ATOM windowClass = [] {
            WNDCLASSW spec{};
            spec.lpfnWndProc = procedure;
            spec.hInstance = ::GetModuleHandleW(nullptr);
            spec.lpszClassName = L"PelmarSessionLockWatch";
            return ::RegisterClassW(&spec);
        }();
        if (!windowClass) return;
        m_window = ::CreateWindowExW(0, L"PelmarSessionLockWatch", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                     ::GetModuleHandleW(nullptr), nullptr);
        if (!m_window) return;
        ::SetWindowLongPtrW(m_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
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
        auto* self = reinterpret_cast<Win32SessionLockWatch*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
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
