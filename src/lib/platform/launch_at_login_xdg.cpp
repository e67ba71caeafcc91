// Launch at login on Linux desktops: a desktop entry in $XDG_CONFIG_HOME/autostart.

#include "platform/launch_at_login.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>

namespace pelmar {
namespace {

// The entry file is the only state: each call goes back to the disk, so changes made by the
// desktop or the user are seen.
class XdgLaunchAtLogin final : public LaunchAtLogin {
public:
    // m_path is built from m_dir because the parameter has been moved from by then; m_dir must
    // stay declared before m_path.
    XdgLaunchAtLogin(QString dir, const QString& appId, QString productName, QString executable)
        : m_dir(std::move(dir)),
          m_path(m_dir + u'/' + appId + QStringLiteral(".desktop")),
          m_productName(std::move(productName)),
          m_executable(std::move(executable))
    {
    }

    // A missing file means disabled, not an error. The Exec line must equal the one enable() would
    // write, so an entry for a different path of the program counts as disabled.
    Result<bool> isEnabled() override
    {
        QFile file(m_path);
        if (!file.exists()) return false;
        if (!file.open(QIODevice::ReadOnly)) {
            return Error::text(QStringLiteral("cannot read %1: %2").arg(m_path, file.errorString()));
        }
        // An entry switched off by the desktop's own settings says Hidden=true.
        bool hidden = false;
        bool ours = false;
        const QString exec = QStringLiteral("Exec=") + quoteDesktopExecArgument(m_executable);
        while (!file.atEnd()) {
            const QString line = QString::fromUtf8(file.readLine()).trimmed();
            if (line == QLatin1StringView("Hidden=true")) hidden = true;
            if (line == exec) ours = true;
        }
        return ours && !hidden;
    }

    Status enable() override
    {
        // A line break would end the Exec line early and turn the rest of the path into a line of
        // its own.
        if (m_executable.contains(u'\n') || m_executable.contains(u'\r')) {
            return failure(QStringLiteral("the program's path cannot be written into an autostart entry"));
        }
        if (!QDir().mkpath(m_dir)) return failure(QStringLiteral("cannot create %1").arg(m_dir));
        // Writes go to a temporary file that replaces the entry on commit(), so a failed write
        // leaves the old entry whole. Replacing it also drops a Hidden=true line.
        QSaveFile file(m_path);
        if (!file.open(QIODevice::WriteOnly)) {
            return failure(QStringLiteral("cannot write %1: %2").arg(m_path, file.errorString()));
        }
        // Both values go into one arg() call, so a "%1" or "%2" inside the product name is not
        // substituted again.
        const QString entry = QStringLiteral(
                                  "[Desktop Entry]\n"
                                  "Type=Application\n"
                                  "Version=1.0\n"
                                  "Name=%1\n"
                                  "Exec=%2\n"
                                  "Terminal=false\n"
                                  "X-GNOME-Autostart-enabled=true\n")
                                  .arg(m_productName, quoteDesktopExecArgument(m_executable));
        file.write(entry.toUtf8());
        // An earlier write error also surfaces here, which is why write() is not checked.
        if (!file.commit()) return failure(QStringLiteral("cannot write %1: %2").arg(m_path, file.errorString()));
        return success();
    }

    // A missing entry is already the wanted state, so disabling twice succeeds.
    Status disable() override
    {
        QFile file(m_path);
        if (file.exists() && !file.remove()) {
            return failure(QStringLiteral("cannot remove %1: %2").arg(m_path, file.errorString()));
        }
        return success();
    }

private:
    QString m_dir;
    QString m_path;
    QString m_productName;
    QString m_executable;
};

}  // namespace

// Two layers of escaping, in this order: /opt/My App/$x is first quoted as "/opt/My App/\$x", then
// its backslash is doubled to give "/opt/My App/\\$x". A backslash in the path itself therefore
// ends up as four.
QString quoteDesktopExecArgument(const QString& argument)
{
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    // An empty argument has to be written as "" or it would vanish from the command line.
    bool needsQuotes = argument.isEmpty();
    for (QChar c : argument) needsQuotes = needsQuotes || reserved.contains(c);
    QString quoted;
    if (!needsQuotes) {
        quoted = argument;
    } else {
        quoted = u'"';
        for (QChar c : argument) {
            if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') quoted += u'\\';
            quoted += c;
        }
        quoted += u'"';
    }
    // The desktop file's string type escapes backslashes once more, and "%" is a field code.
    quoted.replace(u'\\', QStringLiteral("\\\\"));
    // Applies to unquoted arguments too: /opt/50% becomes /opt/50%%.
    quoted.replace(u'%', QStringLiteral("%%"));
    return quoted;
}

std::unique_ptr<LaunchAtLogin> createXdgLaunchAtLogin(const QString& autostartDir, const QString& appId,
                                                      const QString& productName, const QString& executablePath)
{
    return std::make_unique<XdgLaunchAtLogin>(autostartDir, appId, productName, executablePath);
}

#ifndef Q_OS_WIN
// Windows defines this factory with its own backend, so this definition is left out there; the XDG
// factory and the quoting are built regardless.
std::unique_ptr<LaunchAtLogin> createLaunchAtLogin(const QString& appId, const QString& productName,
                                                   const QString& executablePath)
{
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return createXdgLaunchAtLogin(config + QStringLiteral("/autostart"), appId, productName, executablePath);
}
#endif

}  // namespace pelmar
