// The one-instance lock on Windows: a second holder is refused while the first lives, in this
// process or another, and a holder that is killed leaves no stale lock.

#include "platform/instance_mutex_win32.h"
#include "wine_desktop.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace pelmar {
namespace {

TEST(InstanceMutex, OneHolderAtATime)
{
    auto first = std::make_unique<InstanceMutex>(L"pelmar-test-instance-a");
    ASSERT_TRUE(first->held()) << first->error();
    EXPECT_FALSE(InstanceMutex(L"pelmar-test-instance-a").held());
    EXPECT_TRUE(InstanceMutex(L"pelmar-test-instance-b").held()) << "another key is another lock";
    first.reset();
    EXPECT_TRUE(InstanceMutex(L"pelmar-test-instance-a").held());
}

TEST(InstanceMutex, AKilledHolderLeavesNoStaleLock)
{
    HANDLE held = ::CreateEventW(nullptr, TRUE, FALSE, L"PelmarTestInstanceHeld");
    HANDLE holder = wine::startThisProgram(L"--hold-instance pelmar-test-instance-c");
    ASSERT_TRUE(holder);
    ASSERT_EQ(::WaitForSingleObject(held, 10000), WAIT_OBJECT_0) << "the other process never took the lock";
    EXPECT_FALSE(InstanceMutex(L"pelmar-test-instance-c").held()) << "held by the other process";

    ::TerminateProcess(holder, 9);  // as a crash would end it
    ASSERT_EQ(::WaitForSingleObject(holder, 5000), WAIT_OBJECT_0);
    EXPECT_TRUE(InstanceMutex(L"pelmar-test-instance-c").held());
    for (HANDLE handle : {holder, held}) ::CloseHandle(handle);
}

}  // namespace
}  // namespace pelmar
