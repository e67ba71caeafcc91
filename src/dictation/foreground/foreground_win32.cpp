/*
 * Asks Windows which window is in front, what process owns it, which character precedes its caret
 * and which modifier keys are down, and places the pill on its monitor. The queries stand alone
 * and hold no state between calls; a failed system call mostly turns into an empty optional or
 * string. The elevation check is split in two: one function gathers the system's answers, another
 * judges them, so the judgement needs no live process. The change counter is the one stateful
 * part: a thread that sets event hooks, pumps messages and publishes its count through atomics.
 */
#include "foreground/foreground_win32.h"

#include <windows.h>

namespace pelmar::dictation {
namespace {

// Converts in two passes, the first asking for the byte count and the second filling the string.
// The length is explicit, so no terminator is counted, and zero or a negative length gives an
// empty string; a failed GetWindowTextW therefore yields an empty title.
std::string utf8(const wchar_t* text, int length)
{
    if (length <= 0) return {};
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(std::size_t(size > 0 ? size : 0), '\0');
    if (size > 0) ::WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    return out;
}

// Reads the last sub-authority of the token's integrity label, which is the level itself. The
// first GetTokenInformation call is expected to fail and only supplies the size. The error is
// taken before CloseHandle, which could overwrite it.
std::optional<DWORD> integrityLevel(HANDLE process, DWORD& error)
{
    HANDLE token = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) {
        error = ::GetLastError();
        return std::nullopt;
    }
    DWORD size = 0;
    ::GetTokenInformation(token, TokenIntegrityLevel, nullptr, 0, &size);
    std::vector<std::uint8_t> buffer(size ? size : 1);
    std::optional<DWORD> level;
    if (size && ::GetTokenInformation(token, TokenIntegrityLevel, buffer.data(), size, &size)) {
        const auto* label = reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(buffer.data());
        const UCHAR count = *::GetSidSubAuthorityCount(label->Label.Sid);
        if (count > 0) level = *::GetSidSubAuthority(label->Label.Sid, DWORD(count - 1));
    } else {
        error = ::GetLastError();
    }
    ::CloseHandle(token);
    return level;
}

// The high bit means down at this moment; the low bit, pressed since an earlier call, is masked
// off.
bool keyHeld(int virtualKey) { return (::GetAsyncKeyState(virtualKey) & 0x8000) != 0; }

}  // namespace

std::optional<ForegroundWindow> foregroundWindow()
{
    HWND window = ::GetForegroundWindow();
    if (!window) return std::nullopt;
    ForegroundWindow front;
    front.window = std::uint64_t(reinterpret_cast<std::uintptr_t>(window));
    wchar_t title[512];
    front.title = utf8(title, ::GetWindowTextW(window, title, int(std::size(title))));
    ::GetWindowThreadProcessId(window, &front.processId);
    // The limited query right is granted for more processes than full query access. Failure here
    // still returns the window, with its image path empty.
    if (HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, front.processId)) {
        wchar_t path[MAX_PATH * 4];
        // Holds the buffer's capacity going in and the path's length without terminator coming
        // out.
        DWORD length = DWORD(std::size(path));
        if (::QueryFullProcessImageNameW(process, 0, path, &length)) front.imagePath = utf8(path, int(length));
        ::CloseHandle(process);
    }
    return front;
}

std::optional<std::string> characterBeforeCaret()
{
    // Applies to each of the two messages separately, so a slow field can hold the caller for
    // about twice this.
    constexpr UINT kAnswerMs = 100;
    HWND window = ::GetForegroundWindow();
    if (!window) return std::nullopt;
    GUITHREADINFO thread{};
    thread.cbSize = sizeof thread;
    // The focus belongs to the other thread's input state, so it has to be asked for by thread id;
    // GetFocus would answer for the calling thread.
    if (!::GetGUIThreadInfo(::GetWindowThreadProcessId(window, nullptr), &thread) || !thread.hwndFocus) return std::nullopt;
    HWND field = thread.hwndFocus;
    wchar_t name[16] = {};
    if (::GetClassNameW(field, name, int(std::size(name))) == 0 || ::lstrcmpiW(name, L"Edit") != 0) return std::nullopt;
    if ((::GetWindowLongW(field, GWL_STYLE) & ES_PASSWORD) != 0) return std::nullopt;
    DWORD_PTR selection = 0;
    if (!::SendMessageTimeoutW(field, EM_GETSEL, 0, 0, SMTO_ABORTIFHUNG, kAnswerMs, &selection)) return std::nullopt;
    if (LRESULT(selection) == -1) return std::nullopt;  // a position past 65,535
    // EM_GETSEL packs the selection's start in the low word and its end in the high word.
    const std::size_t start = LOWORD(selection);
    if (start == 0) return std::string();
    // The text up to the selection's start (the system copies it across processes).
    std::wstring text(start + 1, L'\0');
    // The size passed includes the terminator, so a full copy reports exactly start characters.
    // Fewer means the text shrank between the two messages, and the position no longer fits it.
    // With the caret after "abc", start is 3, the buffer 4, and the result "c".
    DWORD_PTR copied = 0;
    if (!::SendMessageTimeoutW(field, WM_GETTEXT, WPARAM(text.size()), reinterpret_cast<LPARAM>(text.data()), SMTO_ABORTIFHUNG, kAnswerMs, &copied)
        || copied < start) {
        return std::nullopt;
    }
    std::size_t first = start - 1;
    // A character outside the basic plane takes two UTF-16 units: with start 4 and a pair at 2 and
    // 3, first moves from 3 to 2 and both units are converted.
    if (first > 0 && IS_LOW_SURROGATE(text[first]) && IS_HIGH_SURROGATE(text[first - 1])) --first;
    return utf8(text.data() + first, int(start - first));
}

// Levels compare as plain numbers: ours at 8192 against a target at 12288 is elevated, equal
// levels are not. An unknown level of our own also gives false.
bool isElevated(const IntegrityAnswers& answers)
{
    if (!answers.opened) return answers.openError == ERROR_ACCESS_DENIED;
    if (!answers.target) return answers.targetError == ERROR_ACCESS_DENIED;
    return answers.own && *answers.own < *answers.target;
}

IntegrityAnswers integrityAnswers(DWORD processId)
{
    IntegrityAnswers answers;
    HANDLE target = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
    if (!target) {
        answers.opened = false;
        answers.openError = ::GetLastError();
        return answers;
    }
    answers.target = integrityLevel(target, answers.targetError);
    ::CloseHandle(target);
    DWORD ownError = 0;
    // GetCurrentProcess returns a pseudo-handle, which needs no closing. The error is dropped
    // because isElevated does not use it.
    answers.own = integrityLevel(::GetCurrentProcess(), ownError);
    return answers;
}

bool foregroundIsElevated()
{
    HWND window = ::GetForegroundWindow();
    if (!window) return false;
    DWORD processId = 0;
    ::GetWindowThreadProcessId(window, &processId);
    return isElevated(integrityAnswers(processId));
}

std::vector<std::uint16_t> modifiersHeld()
{
    // The result follows this order, not the order in which the keys were pressed.
    static constexpr std::uint16_t kWatched[] = {VK_LCONTROL, VK_RCONTROL, VK_LWIN,   VK_RWIN,
                                                 VK_LMENU,    VK_RMENU,    VK_LSHIFT, VK_RSHIFT};
    std::vector<std::uint16_t> held;
    for (std::uint16_t key : kWatched) {
        if (keyHeld(key)) held.push_back(key);
    }
    return held;
}

const WindowQueries& systemWindowQueries()
{
    static const WindowQueries queries{
        [] { return ::GetForegroundWindow(); },
        [](HWND window, RECT& work) {
            // GetMonitorInfoW fails unless cbSize is set beforehand.
            MONITORINFO info{};
            info.cbSize = sizeof info;
            if (!::GetMonitorInfoW(::MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &info)) return false;
            work = info.rcWork;
            return true;
        },
        // Per-monitor DPI of the window (Windows 10 1607).
        [](HWND window) { return ::GetDpiForWindow(window); },
    };
    return queries;
}

std::optional<PillTarget> pillTargetForForeground(const WindowQueries& queries)
{
    HWND window = queries.foreground();
    if (!window) return std::nullopt;
    RECT work{};
    if (!queries.workArea(window, work)) return std::nullopt;
    const UINT dpi = queries.dpi(window);
    // A DPI of 144 gives a scale of 1.5; an unknown DPI of 0 falls back to 1.
    return placePill(WorkArea{work.left, work.top, work.right, work.bottom}, dpi > 0 ? dpi / 96.0 : 1.0);
}

namespace {
// The watch whose thread this is: the hook's callback carries no pointer of its own.
thread_local FrontChangeWatch* t_watch = nullptr;
}  // namespace

FrontChangeWatch::FrontChangeWatch()
{
    // The constructor waits on this event, so once it returns the thread's id, message queue and
    // hooks are settled. The handle must stay open until that wait ends, since the thread signals
    // it.
    HANDLE ready = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ready) return;
    try {
        m_thread = std::thread([this, ready] { run(ready); });
        ::WaitForSingleObject(ready, INFINITE);
    } catch (const std::system_error&) {
        // No thread: nothing is counted.
    }
    ::CloseHandle(ready);
}

FrontChangeWatch::~FrontChangeWatch()
{
    // No thread was started if the event or the thread could not be created. Otherwise WM_QUIT
    // ends the message loop; if the loop was skipped, the thread is already on its way out and
    // join still works.
    if (!m_thread.joinable()) return;
    ::PostThreadMessageW(m_threadId, WM_QUIT, 0, 0);
    m_thread.join();
}

void CALLBACK FrontChangeWatch::onForeground(HWINEVENTHOOK, DWORD, HWND window, LONG, LONG, DWORD, DWORD)
{
    FrontChangeWatch* self = t_watch;
    // The top-level window of the one that came in front or took the focus (the event may come
    // before the system's own answer to "which window is in front" has changed).
    const HWND front = window ? ::GetAncestor(window, GA_ROOT) : nullptr;
    // Focus moving between two controls of one window gives the same root and is not counted;
    // going from A to B and back to A counts two. The two hooks may both report one switch, and
    // the second report then finds the root already stored.
    if (!self || !front || front == self->m_front) return;
    self->m_front = front;
    self->m_changes.fetch_add(1);
}

void FrontChangeWatch::run(HANDLE ready)
{
    // Must be set before the hooks, because the callback finds its object through it.
    t_watch = this;
    m_threadId = ::GetCurrentThreadId();
    MSG message;
    ::PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // the queue exists from here
    // Starting from the current window keeps a later event for that same window from counting as a
    // change.
    m_front = ::GetForegroundWindow();
    // Windows tells of a new window in front; Wine tells only of the keyboard focus moving, which
    // a new window in front also does: on either, the top-level window is compared.
    HWINEVENTHOOK foreground = ::SetWinEventHook(EVENT_SYSTEM_FOREGROUND, EVENT_SYSTEM_FOREGROUND, nullptr, onForeground, 0, 0, WINEVENT_OUTOFCONTEXT);
    HWINEVENTHOOK focus = ::SetWinEventHook(EVENT_OBJECT_FOCUS, EVENT_OBJECT_FOCUS, nullptr, onForeground, 0, 0, WINEVENT_OUTOFCONTEXT);
    // One hook is enough to count. This is stored before the event is signalled, so watching() is
    // settled when the constructor returns.
    m_watching = foreground != nullptr || focus != nullptr;
    ::SetEvent(ready);
    if (m_watching) {
        while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
    }
    // A hook has to be removed by the thread that set it, hence here and not in the destructor.
    if (foreground) ::UnhookWinEvent(foreground);
    if (focus) ::UnhookWinEvent(focus);
}

}  // namespace pelmar::dictation
