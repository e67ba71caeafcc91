#pragma once
// The host objects a window's bridge serves its page with. Built once at start-up and
// owned by the application; every pointer stays valid until the event loop has ended.

#include <QUrl>

#include <functional>

namespace pelmar {

class CommandRegistry;
class EventHub;
class GlobalShortcuts;
class HttpProxy;
class LaunchAtLogin;
class SecretStore;
struct HostState;

struct HostServices {
    HostState* state = nullptr;
    EventHub* events = nullptr;
    CommandRegistry* commands = nullptr;
    HttpProxy* http = nullptr;
    LaunchAtLogin* launchAtLogin = nullptr;
    GlobalShortcuts* shortcuts = nullptr;
    SecretStore* secrets = nullptr;
    // Told of every pairing secret value read from or written to the store, so the values can
    // be scrubbed from page storage's files once the profile has closed them.
    std::function<void(const QByteArray& value)> secretSeen;
    // Hands a checked URL to the system's default handler; answers whether it was taken.
    std::function<bool(const QUrl&)> openUrl;
    // The same, telling later (on the main thread) whether a program really opened it: where
    // handing over succeeds even without a browser (xdg-open), its outcome is awaited. When
    // unset, `openUrl` answers.
    std::function<void(const QUrl&, std::function<void(bool opened)>)> openUrlReported;
    std::function<bool(const QString& path)> revealFile;
    // Opens the program's menu (the tray's) at the pointer; false before the tray exists.
    std::function<bool()> popupMenu;
};

}  // namespace pelmar
