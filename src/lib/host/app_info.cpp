#include "host/app_info.h"

#include "app_config.h"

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

}  // namespace pelmar
