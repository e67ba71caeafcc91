/*
 * Exercises starting at login through a desktop entry in an autostart folder, using a temporary
 * folder so that the real session stays untouched. enable() writes the entry, isEnabled() judges
 * it by its content as well as its presence, and disable() removes it. The quoting of the program
 * path for the Exec line is also tested on its own, because a wrongly escaped path would start
 * something else or nothing.
 */
#include "platform/launch_at_login.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace pelmar {
namespace {

// Gives a null string when the file can't be opened, so a missing entry shows up as failed content
// checks.
QString readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

TEST(XdgLaunchAtLogin, EnableQueryDisable)
{
    QTemporaryDir dir;
    const QString autostart = dir.filePath(QStringLiteral("autostart"));
    const QString entryPath = autostart + QStringLiteral("/app.pelmar.companion.desktop");
    auto launch = createXdgLaunchAtLogin(autostart, QStringLiteral("app.pelmar.companion"),
                                         QStringLiteral("Pelmar Companion"), QStringLiteral("/opt/pelmar/pelmar-companion"));
    // The autostart folder doesn't exist yet. That must count as a successful answer of "not
    // enabled", not as an error, and enable() has to create the folder.
    ASSERT_TRUE(launch->isEnabled().ok());
    EXPECT_FALSE(launch->isEnabled().value());

    ASSERT_TRUE(launch->enable().ok());
    EXPECT_TRUE(launch->isEnabled().value());
    const QString entry = readFile(entryPath);
    EXPECT_TRUE(entry.startsWith(u"[Desktop Entry]\n"));
    // The line breaks on both sides make this match a whole line, so an argument after the path
    // would fail it.
    EXPECT_TRUE(entry.contains(u"\nExec=/opt/pelmar/pelmar-companion\n"));  // no arguments
    EXPECT_TRUE(entry.contains(u"\nName=Pelmar Companion\n"));
    EXPECT_TRUE(entry.contains(u"\nType=Application\n"));

    ASSERT_TRUE(launch->enable().ok());  // enabling twice is harmless
    ASSERT_TRUE(launch->disable().ok());
    EXPECT_FALSE(QFile::exists(entryPath));
    EXPECT_FALSE(launch->isEnabled().value());
    EXPECT_TRUE(launch->disable().ok());  // and so is disabling twice
}

TEST(XdgLaunchAtLogin, AnEntrySwitchedOffOrForAnotherProgramIsNotOurs)
{
    QTemporaryDir dir;
    const QString autostart = dir.filePath(QStringLiteral("autostart"));
    auto launch = createXdgLaunchAtLogin(autostart, QStringLiteral("app.pelmar.companion"),
                                         QStringLiteral("Pelmar Companion"), QStringLiteral("/usr/bin/pelmar-companion"));
    ASSERT_TRUE(launch->enable().ok());
    QFile file(autostart + QStringLiteral("/app.pelmar.companion.desktop"));
    // Appending keeps what enable() wrote, which leaves the Hidden key as the sole reason for the
    // answer to change to false.
    ASSERT_TRUE(file.open(QIODevice::Append));
    file.write("Hidden=true\n");
    file.close();
    EXPECT_FALSE(launch->isEnabled().value());

    // Same folder and id, hence the same entry file; the two objects differ in the program path
    // alone.
    auto moved = createXdgLaunchAtLogin(autostart, QStringLiteral("app.pelmar.companion"),
                                        QStringLiteral("Pelmar Companion"), QStringLiteral("/elsewhere/pelmar-companion"));
    ASSERT_TRUE(launch->enable().ok());
    EXPECT_FALSE(moved->isEnabled().value());
}

TEST(XdgLaunchAtLogin, ExecArgumentsAreQuoted)
{
    struct Case {
        const char* path;
        const char* exec;
    };
    // Two escapings apply in turn. Inside quotes $ becomes \$, then the backslash is doubled for
    // the desktop file's string value, giving \\$. One backslash therefore ends up as four. A
    // percent sign is doubled because it introduces a field code, and that alone needs no quotes.
    const Case cases[] = {
        {"/usr/bin/pelmar-companion", "/usr/bin/pelmar-companion"},
        {"/home/a b/pelmar", R"("/home/a b/pelmar")"},
        {"/home/$USER/pelmar", R"("/home/\\$USER/pelmar")"},
        {"/home/x\"y/pelmar", R"("/home/x\\"y/pelmar")"},
        {"/opt/100%/pelmar", "/opt/100%%/pelmar"},
        {"/opt/back\\slash", R"("/opt/back\\\\slash")"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quoteDesktopExecArgument(QString::fromUtf8(c.path)), QString::fromUtf8(c.exec)) << c.path;
    }
}

// Whatever follows the break would become a line of its own in the entry, here a second Exec key.
// The refusal has to come before anything is written.
TEST(XdgLaunchAtLogin, APathWithALineBreakIsRefused)
{
    QTemporaryDir dir;
    auto launch = createXdgLaunchAtLogin(dir.path(), QStringLiteral("app.pelmar.companion"),
                                         QStringLiteral("Pelmar Companion"), QStringLiteral("/tmp/x\nExec=evil"));
    EXPECT_FALSE(launch->enable().ok());
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("app.pelmar.companion.desktop"))));
}

}  // namespace
}  // namespace pelmar
