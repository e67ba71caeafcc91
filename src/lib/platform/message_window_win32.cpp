/*
 * Creates hidden message-only windows that carry an owner pointer, and runs the loop that delivers
 * a thread's messages.
 */
#include "platform/message_window_win32.h"

namespace pelmar {

HWND createMessageWindow(const wchar_t* className, WNDPROC procedure, void* self)
{
    WNDCLASSW spec{};
    spec.lpfnWndProc = procedure;
    spec.hInstance = ::GetModuleHandleW(nullptr);
    spec.lpszClassName = className;
    // A class registered before (by an earlier window of the same kind) is fine.
    if (!::RegisterClassW(&spec) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return nullptr;
    HWND window = ::CreateWindowExW(0, className, className, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, spec.hInstance, nullptr);
    // Messages sent during CreateWindowExW arrive before this, so the procedure must cope with
    // null user data.
    if (window) ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    return window;
}

void runMessageLoop()
{
    MSG message;
    // GetMessageW gives 0 for WM_QUIT and -1 on error; both end the loop.
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
}

}  // namespace pelmar
