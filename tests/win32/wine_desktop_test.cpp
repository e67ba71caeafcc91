// The test desktop itself: a Linux command's status reaches the Windows side, so a check
// built on it can fail.

#include "wine_desktop.h"

#include <gtest/gtest.h>

namespace pelmar::wine {
namespace {

TEST(WineDesktop, ALinuxCommandsStatusIsSeen)
{
    EXPECT_TRUE(runUnix("/bin/true"));
    EXPECT_FALSE(runUnix("/bin/false"));
    EXPECT_TRUE(runUnix("test \"a b\" = \"a b\""));
    EXPECT_FALSE(runUnix("/bin/sleep 5", 300)) << "a command that outlives its limit";
}

}  // namespace
}  // namespace pelmar::wine
