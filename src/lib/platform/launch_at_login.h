#pragma once
// Launch at login: an entry of the operating system that starts the program's executable,
// without arguments, when the user logs in. On Linux an XDG autostart entry; on Windows a
// value under the user's Run key.
//
// Thread rule: main thread.

#include "core/result.h"

#include <memory>

namespace pelmar {

class LaunchAtLogin {
public:
    virtual ~LaunchAtLogin() = default;
    virtual Result<bool> isEnabled() = 0;
    virtual Status enable() = 0;
    virtual Status disable() = 0;
};

// The backend of the platform this build runs on, for `executablePath`.
std::unique_ptr<LaunchAtLogin> createLaunchAtLogin(const QString& appId, const QString& productName,
                                                   const QString& executablePath);

// The XDG backend with an explicit autostart folder (tests point it at a temporary one).
std::unique_ptr<LaunchAtLogin> createXdgLaunchAtLogin(const QString& autostartDir, const QString& appId,
                                                      const QString& productName, const QString& executablePath);

// Quotes one argument of a desktop entry's Exec key: reserved characters inside double quotes,
// with ", `, $ and \ escaped, then the desktop-file string escaping of backslashes.
QString quoteDesktopExecArgument(const QString& argument);

}  // namespace pelmar
