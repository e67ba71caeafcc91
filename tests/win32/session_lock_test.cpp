// The session lock watch on Windows. Wine never locks a session, so the system's two
// notifications are sent to the watch's window as the system would send them.

#include "platform/session_lock.h"
#include "wine_desktop.h"

#include <windows.h>
#include <wtsapi32.h>

#include <gtest/gtest.h>

#include <vector>

namespace pelmar {
namespace {

TEST(SessionLockWatch, LockAndUnlockReachTheCallbackOnTheWatchingThread)
{
    std::vector<bool> seen;
    const DWORD thread = ::GetCurrentThreadId();
    DWORD calledOn = 0;
    std::unique_ptr<SessionLockWatch> watch = SessionLockWatch::create([&](bool locked) {
        seen.push_back(locked);
        calledOn = ::GetCurrentThreadId();
    });
    HWND window = ::FindWindowExW(HWND_MESSAGE, nullptr, L"PelmarSessionLockWatch", nullptr);
    ASSERT_TRUE(window) << "the watch made no window";

    ::PostMessageW(window, WM_WTSSESSION_CHANGE, WTS_SESSION_LOCK, 1);
    ::PostMessageW(window, WM_WTSSESSION_CHANGE, WTS_CONSOLE_CONNECT, 1);  // not a lock change
    ::PostMessageW(window, WM_WTSSESSION_CHANGE, WTS_SESSION_UNLOCK, 1);
    EXPECT_TRUE(wine::pumpUntil([&] { return seen.size() >= 2; }, 2000));
    wine::pumpFor(50);
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));
    EXPECT_EQ(calledOn, thread);

    watch.reset();
    EXPECT_FALSE(::FindWindowExW(HWND_MESSAGE, nullptr, L"PelmarSessionLockWatch", nullptr)) << "the window outlived the watch";
}

}  // namespace
}  // namespace pelmar
