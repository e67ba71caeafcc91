#pragma once
// Hidden message-only windows, as the Windows services use them to receive the system's
// messages (clipboard rendering, hot keys, session changes) on a thread of their own choosing.
//
// Thread rule: a window belongs to the thread that creates it; its procedure runs there.

#include <windows.h>

namespace pelmar {

// A message-only window of the class `className` (registered on first use with `procedure`),
// carrying `self` as its user data; null when the system refuses.
HWND createMessageWindow(const wchar_t* className, WNDPROC procedure, void* self);

// The user data a window was made with.
template <class T>
T* messageWindowOwner(HWND window)
{
    return reinterpret_cast<T*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
}

// Runs this thread's message loop until WM_QUIT.
void runMessageLoop();

}  // namespace pelmar
