// The Windows backends' test executable. Started with an option it is instead the other
// program of a test:
// --inject-chord: sends Ctrl+Win with SendInput (marked injected by the system, without our
//   marker), holds it for 400 ms and ends;
// --clipboard-watcher [honouring]: a clipboard watcher such as clipboard managers are: it reads
//   the text at every change (with "honouring", only changes not marked
//   ExcludeClipboardContentFromMonitorProcessing), sets the event "PelmarTestWatcherRead" after
//   each read and "PelmarTestWatcherGotText" when the read gave it text, and ends when the event
//   "PelmarTestWatcherStop" is set. It sets "PelmarTestWatcherReady" once listening;
// --windowless-reader: once the event "PelmarTestReadNow" is set, opens the clipboard without a
//   window and reads its text, as some programs paste; exits 0 when it got text;
// --late-reader: the same, through a window of its own (another program reading the clipboard
//   between the promise and the target's paste);
// --hold-instance KEY: takes the one-instance lock KEY, sets the event "PelmarTestInstanceHeld"
//   and waits to be ended;
// --hand-over NAME: a later start: hands over to the instance listening on the pipe NAME; exits 0
//   when it acknowledged, 1 when not;
// --hold-clipboard MS: opens the clipboard, sets the event "PelmarTestClipboardHeld", keeps it
//   open for MS milliseconds and ends.

#include <windows.h>

#include "platform/instance_mutex_win32.h"
#include "platform/instance_pipe_win32.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

void sendKey(WORD key, bool down)
{
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = key;
    input.ki.wScan = WORD(::MapVirtualKeyW(key, MAPVK_VK_TO_VSC));
    input.ki.dwFlags = (down ? 0 : KEYEVENTF_KEYUP) | (key == VK_LWIN ? KEYEVENTF_EXTENDEDKEY : 0);
    ::SendInput(1, &input, int(sizeof input));
}

void setEvent(const wchar_t* name)
{
    if (HANDLE event = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, name)) {
        ::SetEvent(event);
        ::CloseHandle(event);
    }
}

bool g_honoursExclusion = false;

LRESULT CALLBACK watcherProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_CLIPBOARDUPDATE) {
        static const UINT exclude = ::RegisterClipboardFormatW(L"ExcludeClipboardContentFromMonitorProcessing");
        if (g_honoursExclusion && ::IsClipboardFormatAvailable(exclude)) return 0;
        if (::OpenClipboard(window)) {
            if (::GetClipboardData(CF_UNICODETEXT)) setEvent(L"PelmarTestWatcherGotText");
            ::CloseClipboard();
        }
        setEvent(L"PelmarTestWatcherRead");
        return 0;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
}

int readWhenTold(bool withWindow)
{
    HWND window = nullptr;
    if (withWindow) {
        window = ::CreateWindowExW(0, L"STATIC", L"late reader", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   ::GetModuleHandleW(nullptr), nullptr);
        if (!window) return 4;
    }
    HANDLE now = ::OpenEventW(SYNCHRONIZE, FALSE, L"PelmarTestReadNow");
    if (!now || ::WaitForSingleObject(now, 10000) != WAIT_OBJECT_0) return 2;
    if (!::OpenClipboard(window)) return 3;
    const bool got = ::GetClipboardData(CF_UNICODETEXT) != nullptr;
    ::CloseClipboard();
    return got ? 0 : 1;
}

int watchClipboard()
{
    WNDCLASSW spec{};
    spec.lpfnWndProc = watcherProcedure;
    spec.hInstance = ::GetModuleHandleW(nullptr);
    spec.lpszClassName = L"PelmarTestClipboardWatcher";
    ::RegisterClassW(&spec);
    HWND window = ::CreateWindowExW(0, spec.lpszClassName, L"watcher", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    spec.hInstance, nullptr);
    if (!window || !::AddClipboardFormatListener(window)) return 1;
    HANDLE stop = ::OpenEventW(SYNCHRONIZE, FALSE, L"PelmarTestWatcherStop");
    if (HANDLE ready = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, L"PelmarTestWatcherReady")) {
        ::SetEvent(ready);
        ::CloseHandle(ready);
    }
    for (;;) {
        const DWORD woke = ::MsgWaitForMultipleObjects(stop ? 1 : 0, &stop, FALSE, 30000, QS_ALLINPUT);
        if (woke != WAIT_OBJECT_0 + (stop ? 1 : 0)) break;
        MSG message;
        while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&message);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--inject-chord") == 0) {
        sendKey(VK_LCONTROL, true);
        sendKey(VK_LWIN, true);
        ::Sleep(400);
        sendKey(VK_LWIN, false);
        sendKey(VK_LCONTROL, false);
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "--clipboard-watcher") == 0) {
        g_honoursExclusion = argc == 3 && std::strcmp(argv[2], "honouring") == 0;
        return watchClipboard();
    }
    if (argc == 2 && std::strcmp(argv[1], "--windowless-reader") == 0) return readWhenTold(false);
    if (argc == 2 && std::strcmp(argv[1], "--late-reader") == 0) return readWhenTold(true);
    if (argc == 3 && std::strcmp(argv[1], "--hold-clipboard") == 0) {
        HWND window = ::CreateWindowExW(0, L"STATIC", L"holder", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, ::GetModuleHandleW(nullptr), nullptr);
        if (!window || !::OpenClipboard(window)) return 2;
        setEvent(L"PelmarTestClipboardHeld");
        ::Sleep(DWORD(std::atoi(argv[2])));
        ::CloseClipboard();
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "--hold-instance") == 0) {
        const std::string key = argv[2];
        pelmar::InstanceMutex lock(std::wstring(key.begin(), key.end()));
        if (!lock.held()) return 2;
        if (HANDLE held = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, L"PelmarTestInstanceHeld")) ::SetEvent(held);
        ::Sleep(60000);
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "--hand-over") == 0) {
        const std::string name = argv[2];
        return pelmar::handOverToInstance(std::wstring(name.begin(), name.end()), 3000) ? 0 : 1;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
