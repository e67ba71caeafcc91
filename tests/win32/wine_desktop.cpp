/*
 * Lets a Windows test program under Wine drive the Linux desktop around it, and supplies windows
 * to type into. Windows and Linux programs alike start through `launch`, and `runUnix` learns a
 * Linux command's result from a file, since no process handle comes back for it. Waits for
 * commands, windows and child programs go through `pumpUntil`, which handles the calling thread's
 * messages between checks. Window procedures can therefore run inside nearly any call here, and
 * one wait may nest in another, as when `activateWindow` waits on `xdotool`.
 */
#include "wine_desktop.h"

namespace pelmar::wine {
namespace {

std::wstring wide(const std::string& text)
{
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    // With -1 as length the count includes the ending zero: "ab" gives 3, so the string gets 2
    // characters and the second call writes its zero over the string's own terminator. Empty text
    // gives 1 and a failed conversion 0; both return an empty string.
    std::wstring out(std::size_t(size > 0 ? size - 1 : 0), L'\0');
    if (size > 1) ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), size);
    return out;
}

std::string narrow(const std::wstring& text)
{
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(std::size_t(size > 0 ? size - 1 : 0), '\0');
    if (size > 1) ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), size, nullptr, nullptr);
    return out;
}

// Starts `commandLine`; false when the system refused. Wine starts a Unix program natively,
// but gives no handle of its process: the process handle is null, and the rest of the record
// is left as it was on the stack (closing that "thread handle" closed one of ours).
bool launch(const std::wstring& commandLine, PROCESS_INFORMATION& process)
{
    // CreateProcessW may write into the command line it is given, so it gets a copy of its own.
    std::wstring command = commandLine;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    process = PROCESS_INFORMATION{};
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        return false;
    }
    if (process.hProcess) {
        ::CloseHandle(process.hThread);
    } else {
        process = PROCESS_INFORMATION{};
    }
    return true;
}

// True means only that the program was started; how it ends is not known here.
bool start(const std::string& commandLine)
{
    PROCESS_INFORMATION process;
    if (!launch(wide(commandLine), process)) return false;
    if (process.hProcess) ::CloseHandle(process.hProcess);
    return true;
}

// Brings `window` in front through the window manager, found by its title (SetForegroundWindow
// cannot take the focus from a foreign X window).
bool activateWindow(HWND window)
{
    if (!window) return false;
    wchar_t title[256] = {};
    ::GetWindowTextW(window, title, 256);
    // The anchors make the search match the whole title: without `$`, "Pelmar notepad 1" would
    // also find "Pelmar notepad 10".
    const std::string search = "search --name \"^" + narrow(title) + "$\" windowactivate --sync";
    // The limit is checked only between tries, and one try may itself take the 10 seconds of
    // `runUnix`, so this can last about 20 seconds.
    return pumpUntil([&] { return xdotool(search) && ::GetForegroundWindow() == window; }, 10000);
}

void pumpOnce()
{
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
}

}  // namespace

bool runUnix(const std::string& commandLine, DWORD limitMs)
{
    // The shell around the command leaves its exit status in a file, which is watched for.
    static int runs = 0;
    // Wine reuses process ids from run to run: the clock makes the name unique.
    char folder[MAX_PATH] = "/tmp";
    ::GetEnvironmentVariableA("PELMAR_WINE_RUNS", folder, MAX_PATH);
    const std::string marker = std::string(folder) + "/run-" + std::to_string(::GetCurrentProcessId()) + "-"
                               + std::to_string(::GetTickCount64()) + "-" + std::to_string(++runs);
    // Quiet when the folder is gone: a command that outlived its test may end after the run.
    std::string script = commandLine + "; { echo $? > " + marker + ".tmp && mv " + marker + ".tmp " + marker + "; } 2> /dev/null";
    // The script travels inside one quoted argument of /bin/sh, so its own quotes are escaped:
    // `test "a b"` goes out as `test \"a b\"`.
    std::string quoted;
    for (char c : script) {
        if (c == '"') quoted += '\\';
        quoted += c;
    }
    if (!start("/bin/sh -c \"" + quoted + "\"")) return false;
    // Wine maps drive Z: to the Unix root by default, which makes the shell's file reachable from
    // here.
    const std::wstring file = L"Z:" + wide(marker);
    std::string status;
    const bool ended = pumpUntil([&] {
        HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
        // No file yet means the command still runs. The shell writes the status under another name
        // and renames it, so a file found here is already complete.
        if (handle == INVALID_HANDLE_VALUE) return false;
        char buffer[16] = {};
        DWORD read = 0;
        ::ReadFile(handle, buffer, sizeof buffer - 1, &read, nullptr);
        ::CloseHandle(handle);
        status.assign(buffer, read);
        return true;
    }, limitMs);
    ::DeleteFileW(file.c_str());
    // "0" and "0\n" pass; "1\n", "127\n" and an empty status do not. A command that passes its
    // limit counts as failed but is not stopped.
    return ended && status.rfind("0", 0) == 0 && (status.size() == 1 || status[1] == '\n');
}

// The caller owns the returned handle and must close it.
HANDLE startThisProgram(const std::wstring& arguments)
{
    wchar_t self[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    PROCESS_INFORMATION process;
    return launch(std::wstring(L"\"") + self + L"\" " + arguments, process) ? process.hProcess : nullptr;
}

bool runThisProgram(const std::wstring& arguments, DWORD limitMs)
{
    HANDLE process = startThisProgram(arguments);
    if (!process) return false;
    // A zero timeout only asks whether the process has ended, leaving the waiting to the message
    // pump.
    const bool ended = pumpUntil([&] { return ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0; }, limitMs);
    DWORD code = 1;
    ::GetExitCodeProcess(process, &code);
    ::CloseHandle(process);
    return ended && code == 0;
}

bool startUnix(const std::string& commandLine) { return start(commandLine); }

bool xdotool(const std::string& arguments) { return runUnix("/usr/bin/xdotool " + arguments); }

void pumpFor(DWORD ms)
{
    pumpUntil([] { return false; }, ms);
}

// `done` is asked at least once, even with a limit of 0, and after the messages are handled, so it
// sees their effects. It runs again on every round and must bear repeating.
bool pumpUntil(const std::function<bool()>& done, DWORD limitMs)
{
    const ULONGLONG until = ::GetTickCount64() + limitMs;
    for (;;) {
        pumpOnce();
        if (done()) return true;
        const ULONGLONG now = ::GetTickCount64();
        // This test also keeps the unsigned `until - now` below from wrapping. The wait ends early
        // on new messages but lasts at most 10 ms, because a file appearing or a process ending
        // sends none; with 4 ms left it waits 4.
        if (now >= until) return false;
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, DWORD(std::min<ULONGLONG>(until - now, 10)), QS_ALLINPUT);
    }
}

KeyWindow::KeyWindow(const std::wstring& title)
{
    // A class name can be registered only once per process, so all KeyWindows share this one
    // registration.
    static const ATOM windowClass = [] {
        WNDCLASSW spec{};
        spec.lpfnWndProc = procedure;
        spec.hInstance = ::GetModuleHandleW(nullptr);
        spec.lpszClassName = L"PelmarTestKeyWindow";
        return ::RegisterClassW(&spec);
    }();
    (void)windowClass;
    m_window = ::CreateWindowExW(0, L"PelmarTestKeyWindow", title.c_str(), WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 40, 320,
                                 200, nullptr, nullptr, ::GetModuleHandleW(nullptr), this);
    pumpFor(100);
}

KeyWindow::~KeyWindow()
{
    // DestroyWindow works only on the thread that created the window, so the object must be
    // destroyed there too.
    if (m_window) ::DestroyWindow(m_window);
    pumpFor(50);
}

bool KeyWindow::activate() { return activateWindow(m_window); }

LRESULT CALLBACK KeyWindow::procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // The constructor's `this` arrives with this message and is kept in the window for later ones.
    // Messages sent before it find a null pointer, hence the test of `self` below.
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<KeyWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    // A held key repeats its message and is noted each time.
    if (self && (message == WM_KEYDOWN || message == WM_SYSKEYDOWN)) self->m_keysDown.push_back(wParam);
    return ::DefWindowProcW(window, message, wParam, lParam);
}

Notepad::Notepad()
{
    PROCESS_INFORMATION process;
    if (!launch(L"notepad.exe", process)) return;
    m_process = process.hProcess;
    m_processId = process.dwProcessId;
    // Its main window, found by its process.
    pumpUntil([&] {
        // Each search resumes after the previous candidate, so Notepads of other processes are
        // passed over.
        for (HWND candidate = ::FindWindowW(L"Notepad", nullptr); candidate;
             candidate = ::FindWindowExW(nullptr, candidate, L"Notepad", nullptr)) {
            DWORD owner = 0;
            ::GetWindowThreadProcessId(candidate, &owner);
            if (owner == m_processId) {
                m_window = candidate;
                return true;
            }
        }
        return false;
    }, 15000);
    // The edit control is looked for separately, as it may appear after its parent. If no main
    // window was found, this still waits its full 5 seconds, 20 in all.
    pumpUntil([&] { return m_window && (m_edit = ::FindWindowExW(m_window, nullptr, L"Edit", nullptr)) != nullptr; }, 5000);
    // A title of its own, so the window manager's search finds this one.
    static int started = 0;
    if (m_window) ::SetWindowTextW(m_window, (L"Pelmar notepad " + std::to_wstring(++started)).c_str());
}

Notepad::~Notepad()
{
    if (m_process) {
        ::TerminateProcess(m_process, 0);
        ::WaitForSingleObject(m_process, 5000);
        ::CloseHandle(m_process);
    }
}

bool Notepad::activate() { return activateWindow(m_window); }

std::wstring Notepad::text() const
{
    if (!m_edit) return {};
    // The length leaves out the ending zero, while WM_GETTEXT wants room for it: "abc" gives 3, a
    // buffer of 4 and 3 copied. The final resize drops the spare character.
    const LRESULT length = ::SendMessageW(m_edit, WM_GETTEXTLENGTH, 0, 0);
    std::wstring text(std::size_t(length) + 1, L'\0');
    const LRESULT copied = ::SendMessageW(m_edit, WM_GETTEXT, WPARAM(text.size()), reinterpret_cast<LPARAM>(text.data()));
    text.resize(std::size_t(copied));
    return text;
}

void Notepad::setText(const std::wstring& text) const
{
    if (m_edit) ::SendMessageW(m_edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

void Notepad::selectAll() const
{
    select(0, -1);
}

void Notepad::select(int start, int end) const
{
    if (m_edit) ::SendMessageW(m_edit, EM_SETSEL, WPARAM(start), LPARAM(end));
}

}  // namespace pelmar::wine
