/*
 * Tests how a starting program claims to be the only running instance, by means of a lock file and
 * a socket in one folder. defaultFolder() picks that folder from the environment, and acquire()
 * then claims it, ending as Primary or as Failed with an error text. The cases cover a clean
 * start, files left behind by a dead process, and folders that are open to others or can't be
 * used.
 */
#include "platform/single_instance.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <utility>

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
        // _exit() skips destructors, so QLockFile never gets to remove its file, which stays
        // behind naming a process that is gone.
        QLockFile lock(lockPath);
        _exit(lock.tryLock(0) ? 0 : 1);
    }
    int status = 0;
    // Besides fetching the exit status this reaps the child. Until then its process id would still
    // exist, and the lock could seem to have a living owner.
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

// defaultFolder() reads the environment at each call, so the test changes XDG_RUNTIME_DIR and
// XDG_CACHE_HOME for the whole process and puts the saved values back at the end.
TEST(SingleInstance, WithoutAPrivateRuntimeFolderTheLockGoesToAFolderOfTheUsersOwn)
{
    QTemporaryDir home;
    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    const QByteArray savedCache = qgetenv("XDG_CACHE_HOME");
    qputenv("XDG_CACHE_HOME", home.filePath(QStringLiteral("cache")).toUtf8());
    const QString shared = home.filePath(QStringLiteral("shared"));
    QDir().mkpath(shared);
    QFile::setPermissions(shared, QFileDevice::Permissions(0x7777));  // open to everyone, as /tmp is
    // Both cases must lead to the same cache folder. The second Primary therefore also depends on
    // the first instance having given up its lock when it was destroyed at the end of its pass.
    const std::pair<const char*, QByteArray> cases[] = {{"unset", QByteArray()}, {"shared", shared.toUtf8()}};
    for (const auto& [name, runtime] : cases) {
        SCOPED_TRACE(name);
        if (runtime.isEmpty()) qunsetenv("XDG_RUNTIME_DIR");
        else qputenv("XDG_RUNTIME_DIR", runtime);
        const QString folder = SingleInstance::defaultFolder(QStringLiteral("test.pelmar"));
        EXPECT_EQ(folder, home.filePath(QStringLiteral("cache/test.pelmar-run")));
        SingleInstance instance(QStringLiteral("test.pelmar"), folder);
        ASSERT_EQ(instance.acquire(), SingleInstance::Role::Primary) << instance.errorText().toStdString();
        // In Qt's permission bits 0x0070 is the group and 0x0007 everyone else, so the mask shows
        // that neither has any access.
        EXPECT_EQ(QFileInfo(folder).permissions() & QFileDevice::Permissions(0x0077), QFileDevice::Permissions());
    }
    // A private runtime folder is used as it is.
    const QString runtime = home.filePath(QStringLiteral("run"));
    QDir().mkpath(runtime);
    // Set explicitly because the mode mkpath() gives depends on the process's umask, and the
    // folder counts as private only if it is the owner's alone.
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", runtime.toUtf8());
    EXPECT_EQ(SingleInstance::defaultFolder(QStringLiteral("test.pelmar")), runtime);
    // A folder someone else may enter is refused rather than used.
    SingleInstance exposed(QStringLiteral("test.pelmar"), shared);
    EXPECT_EQ(exposed.acquire(), SingleInstance::Role::Failed);
    EXPECT_TRUE(exposed.errorText().contains(u"alone")) << exposed.errorText().toStdString();
    qputenv("XDG_RUNTIME_DIR", savedRuntime);
    qputenv("XDG_CACHE_HOME", savedCache);
}

TEST(SingleInstance, AnUnusableFolderFailsWithAReason)
{
    // Folders can't be created under /proc, even by root, so this fails whichever user runs the
    // test.
    SingleInstance instance(QStringLiteral("test.pelmar"), QStringLiteral("/proc/no-such-folder"));
    EXPECT_EQ(instance.acquire(), SingleInstance::Role::Failed);
    EXPECT_FALSE(instance.errorText().isEmpty());
}

}  // namespace
}  // namespace pelmar
