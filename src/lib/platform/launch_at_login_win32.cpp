// Launch at login on Windows: a value named after the product under
// HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run holding the quoted path.

#include "platform/launch_at_login.h"

#include <QDir>
#include <QSettings>

namespace pelmar {
namespace {

const char* const kRunKey = "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

class RunKeyLaunchAtLogin final : public LaunchAtLogin {
public:
    RunKeyLaunchAtLogin(QString name, QString executable)
        : m_name(std::move(name)), m_command(u'"' + QDir::toNativeSeparators(executable) + u'"')
    {
    }

    Result<bool> isEnabled() override
    {
        QSettings run(QString::fromLatin1(kRunKey), QSettings::NativeFormat);
        return run.value(m_name).toString() == m_command;
    }

    Status enable() override
    {
        QSettings run(QString::fromLatin1(kRunKey), QSettings::NativeFormat);
        run.setValue(m_name, m_command);
        run.sync();
        if (run.status() != QSettings::NoError) return failure(QStringLiteral("cannot write the Run key"));
        return success();
    }

    Status disable() override
    {
        QSettings run(QString::fromLatin1(kRunKey), QSettings::NativeFormat);
        run.remove(m_name);
        run.sync();
        if (run.status() != QSettings::NoError) return failure(QStringLiteral("cannot write the Run key"));
        return success();
    }

private:
    QString m_name;
    QString m_command;
};

}  // namespace

std::unique_ptr<LaunchAtLogin> createLaunchAtLogin(const QString&, const QString& productName,
                                                   const QString& executablePath)
{
    return std::make_unique<RunKeyLaunchAtLogin>(productName, executablePath);
}

}  // namespace pelmar
