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

// A Wayland session, where the program runs through XWayland: the dictation keys work only
// while an XWayland window has the focus and text is pasted only into XWayland windows.
bool inWaylandSession();

}  // namespace pelmar
