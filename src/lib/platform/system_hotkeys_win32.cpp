/*
 * Turns Windows hotkey messages into press and release calls on one handler. The constructor
 * starts a thread that creates the window and pumps its messages, and waits until that has worked
 * or failed. add() and remove() send their work to the window, so the thread that owns it does the
 * registering and the maps in ThreadState need no lock. A press starts a timer that polls the held
 * keys until they are up. The destructor posts WM_CLOSE, whose default handling destroys the
 * window; WM_DESTROY then ends the loop, and the thread is joined.
 */
#include "platform/system_hotkeys_win32.h"

#include "platform/message_window_win32.h"
#include "platform/thread_name.h"

#include <map>

namespace pelmar {
namespace {

constexpr UINT kAddMessage = WM_APP + 1;
constexpr UINT kRemoveMessage = WM_APP + 2;
constexpr UINT_PTR kReleaseTimer = 1;
constexpr UINT kReleasePollMs = 20;

struct AddRequest {
    int id;
    SystemHotkey hotkey;
    DWORD error = 0;
};

// What the hotkeys thread keeps: each registration's key, and the ones held down now.
struct ThreadState {
    SystemHotkeys::Handler* handler = nullptr;
    std::map<int, UINT> keys;
    std::map<int, bool> held;
};

std::string describe(DWORD error)
{
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the call stores a pointer to its own buffer in `text`, hence the cast;
    // LocalFree must release it.
    const DWORD length = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                          nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out;
    if (length > 0 && text) {
        const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, int(length), nullptr, 0, nullptr, nullptr);
        out.resize(std::size_t(size > 0 ? size : 0));
        if (size > 0) ::WideCharToMultiByte(CP_UTF8, 0, text, int(length), out.data(), size, nullptr, nullptr);
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
    }
    if (text) ::LocalFree(text);
    if (out.empty()) out = "the system refused the shortcut (error " + std::to_string(error) + ")";
    return out;
}

LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto* state = messageWindowOwner<ThreadState>(window);
    if (!state) return ::DefWindowProcW(window, message, wParam, lParam);
    switch (message) {
    case kAddMessage: {
        // Points into the stack of add(), which stays valid because SendMessageW waits for this
        // procedure to return.
        auto& request = *reinterpret_cast<AddRequest*>(lParam);
        // MOD_NOREPEAT keeps a held key's auto-repeat from posting further WM_HOTKEY messages.
        if (!::RegisterHotKey(window, request.id, request.hotkey.modifiers | MOD_NOREPEAT, request.hotkey.virtualKey)) {
            // The last error is kept per thread, so it has to travel back in the request.
            request.error = ::GetLastError();
            return 0;
        }
        state->keys[request.id] = request.hotkey.virtualKey;
        return 1;
    }
    case kRemoveMessage: {
        const int id = int(wParam);
        ::UnregisterHotKey(window, id);
        state->keys.erase(id);
        // Clears the held mark too, so a later registration under this id starts as not held.
        state->held.erase(id);
        return 1;
    }
    case WM_HOTKEY: {
        const int id = int(wParam);
        // Drops a press still queued when its id was removed, and a second press before the
        // release was noticed.
        if (!state->keys.count(id) || state->held[id]) return 0;
        state->held[id] = true;
        (*state->handler)(id, true);
        ::SetTimer(window, kReleaseTimer, kReleasePollMs, nullptr);
        return 0;
    }
    case WM_TIMER: {
        bool anyHeld = false;
        for (auto& [id, down] : state->held) {
            if (!down) continue;
            const auto key = state->keys.find(id);
            // The high bit is set while the key is down. Only the main key counts: letting go of
            // the modifiers first reports no release.
            if (key == state->keys.end() || (::GetAsyncKeyState(int(key->second)) & 0x8000) == 0) {
                down = false;
                (*state->handler)(id, false);
            } else {
                anyHeld = true;
            }
        }
        // All held shortcuts share one timer, so it stops only when the last is up.
        if (!anyHeld) ::KillTimer(window, kReleaseTimer);
        return 0;
    }
    case WM_DESTROY:
        for (const auto& [id, key] : state->keys) ::UnregisterHotKey(window, id);
        ::PostQuitMessage(0);
        return 0;
    default: return ::DefWindowProcW(window, message, wParam, lParam);
    }
}

}  // namespace

UINT virtualKeyForName(std::string_view name)
{
    if (name.size() == 1) {
        const char c = name[0];
        // Virtual key codes of A-Z and 0-9 equal their ASCII codes; lowercase letters fall through
        // to 0.
        if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return UINT(c);
        switch (c) {
        case '-': return VK_OEM_MINUS;
        case '=': return VK_OEM_PLUS;
        case '[': return VK_OEM_4;
        case ']': return VK_OEM_6;
        case ';': return VK_OEM_1;
        case '\'': return VK_OEM_7;
        case ',': return VK_OEM_COMMA;
        case '.': return VK_OEM_PERIOD;
        case '/': return VK_OEM_2;
        case '\\': return VK_OEM_5;
        case '`': return VK_OEM_3;
        default: return 0;
        }
    }
    // A lone "F" was handled above as a letter. "F5" gives VK_F1 + 4, while "F0" and "F25" give 0.
    if (name.size() >= 2 && name[0] == 'F' && name.find_first_not_of("0123456789", 1) == std::string_view::npos) {
        const int number = std::stoi(std::string(name.substr(1)));
        return number >= 1 && number <= 24 ? UINT(VK_F1 + number - 1) : 0;
    }
    static const std::map<std::string_view, UINT> named = {
        {"Space", VK_SPACE},   {"Enter", VK_RETURN}, {"Tab", VK_TAB},       {"Escape", VK_ESCAPE},
        {"Backspace", VK_BACK}, {"Delete", VK_DELETE}, {"Insert", VK_INSERT}, {"Home", VK_HOME},
        {"End", VK_END},       {"PageUp", VK_PRIOR}, {"PageDown", VK_NEXT},  {"Up", VK_UP},
        {"Down", VK_DOWN},     {"Left", VK_LEFT},    {"Right", VK_RIGHT},
    };
    const auto found = named.find(name);
    return found == named.end() ? 0 : found->second;
}

SystemHotkeys::SystemHotkeys(Handler handler) : m_handler(std::move(handler))
{
    try {
        m_thread = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // Without a thread nobody else would set either flag, and the wait below would never end.
        m_failed = true;
    }
    while (!m_window.load() && !m_failed.load()) ::Sleep(1);
}

SystemHotkeys::~SystemHotkeys()
{
    // Posted because only the thread that created a window may destroy it.
    if (HWND window = m_window.load()) ::PostMessageW(window, WM_CLOSE, 0, 0);
    if (m_thread.joinable()) m_thread.join();
}

void SystemHotkeys::run()
{
    setCurrentThreadName("global-shortcuts");
    // Lives on this thread's stack, which outlasts the message loop that uses it.
    ThreadState state;
    state.handler = &m_handler;
    HWND window = createMessageWindow(L"PelmarGlobalShortcuts", procedure, &state);
    if (!window) {
        m_failed = true;
        return;
    }
    m_window = window;
    runMessageLoop();
    m_window = nullptr;
}

std::optional<std::string> SystemHotkeys::add(int id, SystemHotkey hotkey)
{
    HWND window = m_window.load();
    if (!window) return std::string("global shortcuts are not available");
    if (hotkey.virtualKey == 0) return std::string("that key has no Windows key code");
    AddRequest request{id, hotkey};
    if (::SendMessageW(window, kAddMessage, 0, reinterpret_cast<LPARAM>(&request)) != 0) return std::nullopt;
    return describe(request.error);
}

void SystemHotkeys::remove(int id)
{
    if (HWND window = m_window.load()) ::SendMessageW(window, kRemoveMessage, WPARAM(id), 0);
}

}  // namespace pelmar
