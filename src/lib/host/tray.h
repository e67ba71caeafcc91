#pragma once
// The notification-area icon and its menu: the user's permanent handle on the program.
//
// Thread rule: main thread only.

#include "core/result.h"

#include <functional>

class QObject;
class QSystemTrayIcon;

namespace pelmar {

struct HostServices;

// Menu entries by identifier, in menu order; the separator has none.
inline constexpr const char* kTrayShow = "show";
inline constexpr const char* kTrayDictation = "dictation";
inline constexpr const char* kTraySettings = "settings";
inline constexpr const char* kTrayQuit = "quit";

// Builds the menu and the icon, stores the Dictation item in `Tray` and shows the icon. The
// menu is deleted with the icon; delete the icon before the application object goes.
// Fails when the application has no window icon ("default app icon").
Result<QSystemTrayIcon*> buildTray(HostServices& services, std::function<void(bool)> setDictationEnabled,
                                   QObject* parent);

// What choosing a menu entry does, by identifier (also used by tests).
void handleTrayMenu(const QString& id, HostServices& services, const std::function<void(bool)>& setDictationEnabled,
                    bool dictationChecked);

}  // namespace pelmar
