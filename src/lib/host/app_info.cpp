/*
 * Builds the application's facts once, on first use, but reads the environment afresh at each
 * session check.
 */
#include "host/app_info.h"

#include "app_config.h"

#include <QtGlobal>

namespace pelmar {

const AppInfo& appInfo()
{
    static const AppInfo info{
        QStringLiteral("Pelmar Companion"),
        QStringLiteral(PELMAR_VERSION),
        QStringLiteral(PELMAR_APP_ID),
        QUrl(QStringLiteral(PELMAR_SERVICE_BASE_URL)),
    };
    return info;
}

bool inWaylandSession()
{
#ifdef Q_OS_WIN
    return false;
#else
    // Either sign is enough: XDG_SESSION_TYPE "tty" with WAYLAND_DISPLAY "wayland-0" gives true,
    // while an empty WAYLAND_DISPLAY counts as unset.
    return qEnvironmentVariable("XDG_SESSION_TYPE") == u"wayland" || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
#endif
}

}  // namespace pelmar
