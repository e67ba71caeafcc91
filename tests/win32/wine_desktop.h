#pragma once
// The test desktop of the Windows backends' tests under Wine: Linux tools started from the
// Windows side (xdotool for physical keys, pactl for the sound server), and a window of the
// test's own that takes the keyboard. Wine hands X11 input to a thread only while that thread
// pumps its messages, so every wait here pumps.

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace pelmar::wine {

// Runs a Linux command line through /bin/sh and waits for it, pumping messages; true when it
// ended with status 0 within `limitMs`.
bool runUnix(const std::string& commandLine, DWORD limitMs = 10000);
// This test executable started again with `arguments` (one of the other roles in main.cpp);
// its process handle, or null.
HANDLE startThisProgram(const std::wstring& arguments);
// The same, waited for while pumping messages; true when it ended with code 0.
bool runThisProgram(const std::wstring& arguments, DWORD limitMs = 10000);
// Starts a Linux program and does not wait for it.
bool startUnix(const std::string& commandLine);
bool xdotool(const std::string& arguments);

// Pumps this thread's messages for `ms`.
void pumpFor(DWORD ms);
// Pumps until `done` answers true or `limitMs` pass; answers `done()`.
bool pumpUntil(const std::function<bool()>& done, DWORD limitMs);

// A plain top-level window titled `title` on the calling thread that notes every key message
// it receives.
class KeyWindow {
public:
    explicit KeyWindow(const std::wstring& title);
    ~KeyWindow();
    KeyWindow(const KeyWindow&) = delete;
    KeyWindow& operator=(const KeyWindow&) = delete;

    // Brings it in front of the X11 desktop with the keyboard focus (the window manager's
    // activation: SetForegroundWindow cannot take focus from a foreign X window).
    bool activate();
    HWND handle() const { return m_window; }
    // Virtual keys of the WM_KEYDOWN and WM_SYSKEYDOWN messages it received, in order.
    const std::vector<WPARAM>& keysDown() const { return m_keysDown; }
    void clearKeys() { m_keysDown.clear(); }

private:
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    HWND m_window = nullptr;
    std::vector<WPARAM> m_keysDown;
};

// Wine's Notepad, started fresh; ended (without saving) when this goes.
class Notepad {
public:
    Notepad();
    ~Notepad();
    Notepad(const Notepad&) = delete;
    Notepad& operator=(const Notepad&) = delete;

    bool running() const { return m_edit != nullptr; }
    bool activate();
    HWND window() const { return m_window; }
    DWORD processId() const { return m_processId; }
    std::wstring text() const;
    void setText(const std::wstring& text) const;
    void selectAll() const;
    // Selects from `start` to `end` (UTF-16 positions; equal: the caret there, -1: the end).
    void select(int start, int end) const;

private:
    HANDLE m_process = nullptr;
    DWORD m_processId = 0;
    HWND m_window = nullptr;
    HWND m_edit = nullptr;
};

}  // namespace pelmar::wine
