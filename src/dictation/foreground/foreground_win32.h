#pragma once
// The window in front on Windows, as the paste, the selection reader and the pill need it:
// its handle, title and process image, whether this process may type into it (UIPI: not into
// a process of higher integrity), the modifier keys the user physically holds, and where the
// pill goes on its monitor.
//
// Thread rule: any thread.

#include "foreground/pill_placement.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pelmar::dictation {

struct ForegroundWindow {
    std::uint64_t window = 0;
    std::string title;      // UTF-8
    std::string imagePath;  // UTF-8, the full path of its process's image; empty when not readable
    DWORD processId = 0;
};

// None when no window is in front.
std::optional<ForegroundWindow> foregroundWindow();

// What the system answered about a target process's integrity, and ours.
struct IntegrityAnswers {
    bool opened = true;           // OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION) succeeded
    DWORD openError = 0;          // its error when it did not
    std::optional<DWORD> target;  // the target's mandatory level (the label SID's last sub-authority)
    DWORD targetError = 0;        // the error when it could not be read
    std::optional<DWORD> own;     // this process's level
};

// Elevated: the target's process could not be opened for lack of access, its level could not
// be read for lack of access, or it is above ours. Anything else (including "can't tell") is
// not elevated.
bool isElevated(const IntegrityAnswers& answers);
IntegrityAnswers integrityAnswers(DWORD processId);
bool foregroundIsElevated();

// The character before the caret (or before the selection, which a paste replaces) in the
// focused field of the window in front, UTF-8, empty at the field's start; none when it cannot
// be read: a standard edit control only (its positions and its text agree), never a password
// field, and none that does not answer within a moment.
std::optional<std::string> characterBeforeCaret();

// Counts the changes of the window in front from the system's foreground and focus events,
// from its creation to its end, on a thread of its own (an out-of-context event hook is called
// on the thread that set it, from that thread's message loop). The same window again does not
// count.
// Thread rule: created and destroyed on one thread; changes() from any.
class FrontChangeWatch {
public:
    FrontChangeWatch();
    ~FrontChangeWatch();
    FrontChangeWatch(const FrontChangeWatch&) = delete;
    FrontChangeWatch& operator=(const FrontChangeWatch&) = delete;

    // False when the system refused the hook: nothing is counted.
    bool watching() const { return m_watching.load(); }
    std::uint64_t changes() const { return m_changes.load(); }

private:
    static void CALLBACK onForeground(HWINEVENTHOOK hook, DWORD event, HWND window, LONG object, LONG child, DWORD thread, DWORD time);
    void run(HANDLE ready);

    std::atomic<std::uint64_t> m_changes{0};
    std::atomic<bool> m_watching{false};
    HWND m_front = nullptr;  // the watch thread's own
    DWORD m_threadId = 0;
    std::thread m_thread;
};

// The watched modifier keys (left/right Ctrl, Win, Alt, Shift, by virtual key) held now.
std::vector<std::uint16_t> modifiersHeld();

// What the pill's place is made from, as the system answers it; a parameter so tests can
// answer what Wine cannot (no window in front, DPI other than 96).
struct WindowQueries {
    HWND (*foreground)();
    bool (*workArea)(HWND window, RECT& work);  // the work area of the window's monitor
    UINT (*dpi)(HWND window);                   // 0 when unknown
};
const WindowQueries& systemWindowQueries();

// The pill's place on the monitor of the window in front, from that monitor's work area and
// the window's DPI (96 is a scale of 1); none without a window in front or its monitor.
std::optional<PillTarget> pillTargetForForeground(const WindowQueries& queries = systemWindowQueries());

}  // namespace pelmar::dictation
