#include "platform/single_instance.h"

#include <QFile>
#include <QLockFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace pelmar {
namespace {

TEST(SingleInstance, FirstStartIsPrimaryAndListens)
{
    QTemporaryDir dir;
    SingleInstance first(QStringLiteral("test.pelmar"), dir.path());
    ASSERT_EQ(first.acquire(), SingleInstance::Role::Primary) << first.errorText().toStdString();
    EXPECT_TRUE(QFile::exists(dir.filePath(QStringLiteral("test.pelmar.lock"))));
    EXPECT_TRUE(QFile::exists(dir.filePath(QStringLiteral("test.pelmar.sock"))));
}

TEST(SingleInstance, ALockLeftByACrashedInstanceDoesNotBlock)
{
    QTemporaryDir dir;
    const QString lockPath = dir.filePath(QStringLiteral("test.pelmar.lock"));
    // A child process takes the lock and dies without releasing it, as a crash would.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        QLockFile lock(lockPath);
        _exit(lock.tryLock(0) ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(QFile::exists(lockPath));
    // A leftover socket file of the crashed instance, too.
    QFile leftover(dir.filePath(QStringLiteral("test.pelmar.sock")));
    ASSERT_TRUE(leftover.open(QIODevice::WriteOnly));
    leftover.close();

    SingleInstance next(QStringLiteral("test.pelmar"), dir.path());
    EXPECT_EQ(next.acquire(), SingleInstance::Role::Primary) << next.errorText().toStdString();
}

TEST(SingleInstance, AnUnusableFolderFailsWithAReason)
{
    SingleInstance instance(QStringLiteral("test.pelmar"), QStringLiteral("/proc/no-such-folder"));
    EXPECT_EQ(instance.acquire(), SingleInstance::Role::Failed);
    EXPECT_FALSE(instance.errorText().isEmpty());
}

}  // namespace
}  // namespace pelmar
