#include "clipboard/clipboard_helper_win32.h"

#include "platform/message_window_win32.h"
#include "platform/thread_name.h"

#include <windows.h>

#include <chrono>
#include <cstring>
#include <set>

namespace pelmar::dictation {
namespace {

constexpr UINT kWriteMessage = WM_APP + 1;
constexpr UINT kReadMessage = WM_APP + 2;
constexpr UINT kArmMessage = WM_APP + 3;
constexpr UINT kPromiseAgainMessage = WM_APP + 4;
constexpr int kOpenAttempts = 12;
constexpr DWORD kOpenPauseMs = 15;
constexpr auto kHelperWait = std::chrono::seconds(2);
// How long monitors have to read a new promise before the receipt is armed.
constexpr DWORD kMonitorsReadMs = 40;
// How long after the arming the target's opening of the clipboard is watched for.
constexpr ULONGLONG kOpenWatchMs = 2000;

bool openClipboard(HWND owner)
{
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        if (::OpenClipboard(owner)) return true;
        // Whoever holds the clipboard may be waiting for us to render our promise: messages
        // sent to this thread are handled while it waits.
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, kOpenPauseMs, QS_SENDMESSAGE);
        MSG message;
        ::PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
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

// A movable block holding one DWORD.
HGLOBAL blockOf(DWORD value)
{
    HGLOBAL block = ::GlobalAlloc(GMEM_MOVEABLE, sizeof value);
    if (!block) return nullptr;
    if (void* at = ::GlobalLock(block)) {
        std::memcpy(at, &value, sizeof value);
        ::GlobalUnlock(block);
        return block;
    }
    ::GlobalFree(block);
    return nullptr;
}

// Dictated text is on the clipboard only for the paste: the formats that clipboard history,
// the cloud clipboard and well-behaved clipboard monitors honour keep it out of them (and keep
// such monitors from reading the promise before the target does).
void markNotForHistory()
{
    static const UINT exclude = ::RegisterClipboardFormatW(L"ExcludeClipboardContentFromMonitorProcessing");
    static const UINT history = ::RegisterClipboardFormatW(L"CanIncludeInClipboardHistory");
    static const UINT cloud = ::RegisterClipboardFormatW(L"CanUploadToCloudClipboard");
    for (const UINT format : {exclude, history, cloud}) {
        if (format == 0) continue;
        if (HGLOBAL block = blockOf(DWORD(0)); block && !::SetClipboardData(format, block)) ::GlobalFree(block);
    }
}

// Promises `text` (delayed rendering), marked as not for history; the clipboard is open.
bool promise()
{
    ::SetLastError(0);
    ::SetClipboardData(CF_UNICODETEXT, nullptr);
    const bool placed = ::GetLastError() == 0;
    markNotForHistory();
    return placed;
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
    std::set<DWORD> earlyReaders;  // processes that read the promise before it was armed
    // Processes other than the target that read the promise after it was armed: clipboard
    // monitors that ignore the exclusion formats. Their read made the promise real data; it is
    // promised again, so that the target's read still reaches us, and they get no more of it.
    std::set<DWORD> otherReaders;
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
    stopOpenWatch();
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
        const auto kind = static_cast<ClipboardText>(wParam);
        const bool delayed = kind == ClipboardText::Promise;
        if (!openClipboard(window)) return 0;
        bool placed;
        // Emptying tells the clipboard's owner (often the helper itself) that its data
        // is gone: the new promise is noted only afterwards.
        ::EmptyClipboard();
        if (delayed) {
            state.promised = text;
            state.armed = false;
            state.earlyReaders.clear();
            state.otherReaders.clear();
            self->m_receipt = false;
            self->m_rendered = false;
            self->m_ignoredReads = 0;
            placed = promise();
        } else {
            state.promised.reset();
            placed = placeText(text);
            if (placed && kind == ClipboardText::Dictated) markNotForHistory();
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
        self->m_target = state.target;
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
        // target's own read would go unseen). A reader without a window cannot be told
        // apart from another: it is not remembered.
        if (!state.armed) {
            if (reader != 0) state.earlyReaders.insert(reader);
            ++self->m_ignoredReads;
            return 0;
        }
        if (state.earlyReaders.count(reader) != 0 || state.otherReaders.count(reader) != 0) {
            ++self->m_ignoredReads;
            return 0;
        }
        // Anyone else gets the text. The target's own process is the receipt, and so is a
        // reader without a window (a target may open the clipboard without one).
        render();
        if (state.target == 0 || reader == state.target || reader == 0) {
            self->m_receipt = true;
        } else {
            // Another process, a monitor, or one process of a target made of several: the
            // text is promised again once it has closed the clipboard, for the target's read;
            // until then the promise is data, which the target may read without asking us.
            ++self->m_ignoredReads;
            self->m_rendered = true;
            state.otherReaders.insert(reader);
            ::PostMessageW(window, kPromiseAgainMessage, 0, 0);
        }
        return 0;
    }
    case kPromiseAgainMessage: {
        if (!state.promised || self->m_receipt) return 0;
        const std::u16string text = *state.promised;
        if (!openClipboard(window)) return 0;
        // Only over our own rendered text: anyone's later write stands.
        if (::GetClipboardOwner() == window && ::GetClipboardSequenceNumber() == self->m_lastWrite.load()) {
            ::EmptyClipboard();  // tells us our data is gone (WM_DESTROYCLIPBOARD): promise anew
            state.promised = text;
            promise();
            self->m_rendered = false;
            ::CloseClipboard();
            self->m_lastWrite = ::GetClipboardSequenceNumber();
            return 0;
        }
        ::CloseClipboard();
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

std::optional<std::string> Win32ClipboardHelper::writeText(const std::u16string& text, ClipboardText kind)
{
    HWND helper = static_cast<HWND>(window());
    if (!helper) return std::string(kClipboardHelperMissingText);
    if (::SendMessageW(helper, kWriteMessage, WPARAM(kind), reinterpret_cast<LPARAM>(&text)) == 0) {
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
    HWND helper = static_cast<HWND>(m_window.load());
    if (!helper) return;
    // Clipboard monitors read every new content as soon as they hear of it: their reads come
    // in this moment, before the arming, and so are known for what they are.
    ::Sleep(kMonitorsReadMs);
    ::SendMessageW(helper, kArmMessage, 0, 0);
    // A monitor that read the promise first made it real data, and the target's read of that
    // data asks nothing of us: the target is also seen holding the clipboard open.
    stopOpenWatch();
    const DWORD target = m_target.load();
    if (target == 0) return;
    m_watchingOpens = true;
    try {
        m_openWatch = std::thread([this, helper, target] {
            const ULONGLONG until = ::GetTickCount64() + kOpenWatchMs;
            while (m_watchingOpens.load() && !m_receipt.load() && ::GetTickCount64() < until) {
                HWND opener = ::GetOpenClipboardWindow();
                DWORD process = 0;
                if (opener && opener != helper) ::GetWindowThreadProcessId(opener, &process);
                if (process == target && m_rendered.load()) m_receipt = true;
                ::Sleep(1);
            }
        });
    } catch (const std::system_error&) {
        m_watchingOpens = false;
    }
}

void Win32ClipboardHelper::stopOpenWatch()
{
    m_watchingOpens = false;
    if (m_openWatch.joinable()) m_openWatch.join();
}

}  // namespace pelmar::dictation
