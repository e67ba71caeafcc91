#include "clipboard/clipboard_helper_win32.h"

#include "message_window_win32.h"
#include "thread_name.h"

#include <windows.h>

#include <chrono>
#include <cstring>
#include <set>

namespace pelmar::dictation {
namespace {

constexpr UINT kWriteMessage = WM_APP + 1;
constexpr UINT kReadMessage = WM_APP + 2;
constexpr UINT kArmMessage = WM_APP + 3;
constexpr int kOpenAttempts = 12;
constexpr DWORD kOpenPauseMs = 15;
constexpr auto kHelperWait = std::chrono::seconds(2);

bool openClipboard(HWND owner)
{
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        if (::OpenClipboard(owner)) return true;
        ::Sleep(kOpenPauseMs);
    }
    return false;
}

// A movable block holding `text` and its terminating NUL, for SetClipboardData.
HGLOBAL blockOf(const std::u16string& text)
{
    const std::size_t bytes = (text.size() + 1) * sizeof(char16_t);
    HGLOBAL block = ::GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (!block) return nullptr;
    void* at = ::GlobalLock(block);
    if (!at) {
        ::GlobalFree(block);
        return nullptr;
    }
    std::memcpy(at, text.c_str(), bytes);
    ::GlobalUnlock(block);
    return block;
}

bool placeText(const std::u16string& text)
{
    HGLOBAL block = blockOf(text);
    if (!block) return false;
    if (!::SetClipboardData(CF_UNICODETEXT, block)) {
        ::GlobalFree(block);
        return false;
    }
    return true;
}

}  // namespace

// What only the helper thread touches.
struct Win32ClipboardHelper::State {
    std::optional<std::u16string> promised;  // the text of the pending delayed write
    bool armed = false;
    DWORD target = 0;  // the process of the window in front when the receipt was armed (0: none)
    bool ownRead = false;
    std::set<DWORD> earlyReaders;  // processes that read the promise before it was armed (0: unknown)
};

Win32ClipboardHelper::Win32ClipboardHelper() : m_state(std::make_unique<State>())
{
    try {
        m_thread = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // No helper: every request answers that it isn't running.
    }
}

Win32ClipboardHelper::~Win32ClipboardHelper()
{
    if (HWND window = static_cast<HWND>(m_window.load())) ::PostMessageW(window, WM_CLOSE, 0, 0);
    if (m_thread.joinable()) m_thread.join();
}

LRESULT CALLBACK Win32ClipboardHelper::procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto* self = messageWindowOwner<Win32ClipboardHelper>(window);
    if (message == WM_DESTROY) {
        ::PostQuitMessage(0);
        return 0;
    }
    if (!self) return ::DefWindowProcW(window, message, wParam, lParam);
    State& state = *self->m_state;
    // Renders the promised text as real data.
    auto render = [&] {
        if (state.promised && placeText(*state.promised)) self->m_lastWrite = ::GetClipboardSequenceNumber();
    };
    switch (message) {
    case kWriteMessage: {
        const auto& text = *reinterpret_cast<const std::u16string*>(lParam);
        const bool delayed = wParam == 1;
        if (!openClipboard(window)) return 0;
        bool placed;
        // Emptying tells the clipboard's owner (often the helper itself) that its data
        // is gone: the new promise is noted only afterwards.
        ::EmptyClipboard();
        if (delayed) {
            state.promised = text;
            state.armed = false;
            state.earlyReaders.clear();
            self->m_receipt = false;
            self->m_ignoredReads = 0;
            ::SetLastError(0);
            ::SetClipboardData(CF_UNICODETEXT, nullptr);
            placed = ::GetLastError() == 0;
        } else {
            state.promised.reset();
            placed = placeText(text);
        }
        ::CloseClipboard();
        self->m_lastWrite = ::GetClipboardSequenceNumber();
        return placed ? 1 : 0;
    }
    case kReadMessage: {
        auto& out = *reinterpret_cast<ClipboardRead*>(lParam);
        if (!openClipboard(window)) return 0;
        state.ownRead = true;
        if (::IsClipboardFormatAvailable(CF_UNICODETEXT)) {
            if (HANDLE block = ::GetClipboardData(CF_UNICODETEXT)) {
                if (const auto* units = static_cast<const char16_t*>(::GlobalLock(block))) {
                    const std::size_t most = ::GlobalSize(block) / sizeof(char16_t);
                    std::size_t length = 0;
                    while (length < most && units[length] != 0) ++length;
                    out.text = std::u16string(units, length);
                    ::GlobalUnlock(block);
                }
            }
        }
        state.ownRead = false;
        ::CloseClipboard();
        return 1;
    }
    case kArmMessage:
        state.armed = true;
        state.target = 0;
        if (HWND front = ::GetForegroundWindow()) ::GetWindowThreadProcessId(front, &state.target);
        return 1;
    case WM_RENDERFORMAT: {
        if (wParam != CF_UNICODETEXT || !state.promised) return 0;
        if (state.ownRead) {
            render();
            return 0;
        }
        DWORD reader = 0;  // 0: a reader that opened the clipboard without a window
        if (HWND opener = ::GetOpenClipboardWindow()) ::GetWindowThreadProcessId(opener, &reader);
        // A read before the paste keystroke is a watcher's, and so are its later reads:
        // they get nothing (rendering would turn the promise into data, and the
        // target's own read would go unseen).
        if (!state.armed) state.earlyReaders.insert(reader);
        if (state.earlyReaders.count(reader) != 0) {
            ++self->m_ignoredReads;
            return 0;
        }
        // Anyone else gets the text; only the target's own process is the receipt.
        render();
        if (state.target == 0 || reader == state.target) self->m_receipt = true;
        else ++self->m_ignoredReads;
        return 0;
    }
    case WM_RENDERALLFORMATS:
        // The window goes away: what it promised becomes real data first.
        if (::OpenClipboard(window)) {
            if (::GetClipboardOwner() == window) render();
            ::CloseClipboard();
        }
        return 0;
    case WM_DESTROYCLIPBOARD:
        state.promised.reset();  // someone else owns the clipboard now
        return 0;
    default: return ::DefWindowProcW(window, message, wParam, lParam);
    }
}

void Win32ClipboardHelper::run()
{
    setCurrentThreadName("dictation-clipboard");
    HWND window = createMessageWindow(L"PelmarDictationClipboard", procedure, this);
    if (!window) return;
    m_window = window;
    runMessageLoop();
    m_window = nullptr;
}

void* Win32ClipboardHelper::window()
{
    const auto until = std::chrono::steady_clock::now() + kHelperWait;
    for (;;) {
        if (void* window = m_window.load()) return window;
        if (std::chrono::steady_clock::now() >= until) return nullptr;
        ::Sleep(20);
    }
}

std::optional<std::string> Win32ClipboardHelper::writeText(const std::u16string& text, bool delayed)
{
    HWND helper = static_cast<HWND>(window());
    if (!helper) return std::string(kClipboardHelperMissingText);
    if (::SendMessageW(helper, kWriteMessage, delayed ? 1 : 0, reinterpret_cast<LPARAM>(&text)) == 0) {
        return std::string(kClipboardBusyText);
    }
    return std::nullopt;
}

ClipboardRead Win32ClipboardHelper::readText()
{
    ClipboardRead read;
    HWND helper = static_cast<HWND>(window());
    if (!helper) {
        read.error = kClipboardHelperMissingText;
    } else if (::SendMessageW(helper, kReadMessage, 0, reinterpret_cast<LPARAM>(&read)) == 0) {
        read.error = kClipboardBusyText;
    }
    return read;
}

std::uint32_t Win32ClipboardHelper::sequence() const { return ::GetClipboardSequenceNumber(); }

void Win32ClipboardHelper::armReceipt()
{
    if (HWND helper = static_cast<HWND>(m_window.load())) ::SendMessageW(helper, kArmMessage, 0, 0);
}

}  // namespace pelmar::dictation
