#pragma once
// The built-in facts of the application: names, version, identifier and the service it talks
// to. The identifier and the service base URL are settings of the build.

#include <QString>
#include <QUrl>

namespace pelmar {

struct AppInfo {
    QString productName;   // "Pelmar Companion"
    QString version;       // "0.1.0"
    QString identifier;    // reverse-domain, keys the data directory and the single-instance lock
    QUrl serviceBaseUrl;
};

const AppInfo& appInfo();

}  // namespace pelmar
