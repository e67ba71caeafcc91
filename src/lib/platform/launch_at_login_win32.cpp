// Launch at login on Windows: a value named after the product under the user's Run key holding
// the quoted path (run_key_win32.h).

#include "platform/launch_at_login.h"
#include "platform/run_key_win32.h"

#include <QString>

namespace pelmar {
namespace {

class RunKeyLaunchAtLogin final : public LaunchAtLogin {
public:
    RunKeyLaunchAtLogin(const QString& name, const QString& executable)
        : m_name(name.toStdWString()), m_command(run_key::commandFor(executable.toStdWString()))
    {
    }

    Result<bool> isEnabled() override { return run_key::read(m_name) == m_command; }

    Status enable() override
    {
        if (!run_key::write(m_name, m_command)) return failure(QStringLiteral("cannot write the Run key"));
        return success();
    }

    Status disable() override
    {
        if (!run_key::remove(m_name)) return failure(QStringLiteral("cannot write the Run key"));
        return success();
    }

private:
    std::wstring m_name;
    std::wstring m_command;
};

}  // namespace

std::unique_ptr<LaunchAtLogin> createLaunchAtLogin(const QString&, const QString& productName,
                                                   const QString& executablePath)
{
    return std::make_unique<RunKeyLaunchAtLogin>(productName, executablePath);
}

}  // namespace pelmar
