// The dictation hotkey on Windows.
//
// A low-level keyboard hook (WH_KEYBOARD_LL) on the `dictation-hook` thread sees every key
// before any application does and can swallow it; the system calls it inside that thread's
// message loop, so run() is that loop. The hook procedure has no context argument: the
// decisions it calls live in a slot of the hook thread. Injected keys (ours and anyone
// else's) are passed on untouched, so the paste keystrokes and the Start-menu guard never
// move the chord.

#include "hotkey/keyboard_hook.h"
#include "hotkey/keyboard_hook_win32.h"
#include "hotkey/send_input_win32.h"

#include <windows.h>

#include <atomic>

namespace pelmar::dictation {
namespace {

// The decisions of the hook installed on this thread; one hook per thread.
thread_local HookLogic* t_logic = nullptr;

LRESULT CALLBACK hookProcedure(int code, WPARAM message, LPARAM data)
{
    if (code == HC_ACTION && t_logic) {
        const HookEvent event = hookEventFromWin32(UINT(message), *reinterpret_cast<const KBDLLHOOKSTRUCT*>(data));
        if (t_logic->handle(event) == HookVerdict::Swallow) return 1;
    }
    return ::CallNextHookEx(nullptr, code, message, data);
}

HookKey keyFor(DWORD virtualKey)
{
    switch (virtualKey) {
    case VK_LCONTROL: return HookKey::LeftCtrl;
    case VK_RCONTROL: return HookKey::RightCtrl;
    case VK_LWIN: return HookKey::LeftWin;
    case VK_RWIN: return HookKey::RightWin;
    case VK_LMENU: return HookKey::LeftAlt;
    case VK_RMENU: return HookKey::RightAlt;
    case VK_SPACE: return HookKey::Space;
    case VK_ESCAPE: return HookKey::Escape;
    case kGuardKey: return HookKey::Guard;
    case VK_RETURN: case VK_TAB: case VK_LEFT: case VK_RIGHT: case VK_UP: case VK_DOWN:
    case VK_HOME: case VK_END: case VK_PRIOR: case VK_NEXT:
        return HookKey::Break;
    default: break;
    }
    // Digits, letters, the keypad's digits and signs, and the punctuation keys.
    const bool printable = (virtualKey >= '0' && virtualKey <= '9') || (virtualKey >= 'A' && virtualKey <= 'Z')
                           || (virtualKey >= VK_NUMPAD0 && virtualKey <= VK_DIVIDE) || (virtualKey >= VK_OEM_1 && virtualKey <= VK_OEM_3)
                           || (virtualKey >= VK_OEM_4 && virtualKey <= VK_OEM_8) || virtualKey == VK_OEM_102;
    return printable ? HookKey::Printable : HookKey::Other;
}

bool keyDown(int virtualKey) { return (::GetAsyncKeyState(virtualKey) & 0x8000) != 0; }

class Win32KeyboardHook final : public KeyboardHook {
public:
    void run(HookLogic& logic) override
    {
        MSG message;
        // Gives this thread its message queue before anyone may post WM_QUIT to it.
        ::PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
        m_threadId = ::GetCurrentThreadId();
        if (m_stop.load()) return;
        HHOOK hook = ::SetWindowsHookExW(WH_KEYBOARD_LL, hookProcedure, ::GetModuleHandleW(nullptr), 0);
        if (!hook) return;  // no hook: no chord is ever seen
        t_logic = &logic;
        while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
        t_logic = nullptr;
        ::UnhookWindowsHookEx(hook);
    }

    void stop() override
    {
        m_stop = true;
        if (const DWORD thread = m_threadId.load()) ::PostThreadMessageW(thread, WM_QUIT, 0, 0);
    }

    // The hook decides each key as it comes; there are no grabs to keep.
    void refreshGrabs() override {}

    bool physicalChordHeld() override
    {
        return (keyDown(VK_LCONTROL) || keyDown(VK_RCONTROL)) && (keyDown(VK_LWIN) || keyDown(VK_RWIN));
    }

    void injectStartMenuGuard() override { sendStrokes({{kGuardKey, true}, {kGuardKey, false}}); }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<DWORD> m_threadId{0};
};

}  // namespace

HookEvent hookEventFromWin32(UINT message, const KBDLLHOOKSTRUCT& key)
{
    const bool pressed = message == WM_KEYDOWN || message == WM_SYSKEYDOWN;
    const bool injected = (key.flags & LLKHF_INJECTED) != 0 || key.dwExtraInfo == kOwnInputMarker;
    return HookEvent{keyFor(key.vkCode), pressed, injected};
}

// Windows marks injected input itself; the list of our own keys is not needed here.
std::unique_ptr<KeyboardHook> createKeyboardHook(const DictationFlags&, InjectedKeys&)
{
    return std::make_unique<Win32KeyboardHook>();
}

}  // namespace pelmar::dictation
