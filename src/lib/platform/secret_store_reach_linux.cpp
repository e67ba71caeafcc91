// On Linux the credential store is a service of the session bus: the Secret Service (GNOME
// Keyring, KeePassXC...) or KWallet. Without a bus, or with none of them running or startable
// on it, there is no store; asking it anyway would only fail with a bus error.

#include "platform/secret_store.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>

namespace pelmar {

bool systemSecretStoreReachable()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()) return false;
    QDBusConnectionInterface* names = bus.interface();
    const QStringList startable = names->activatableServiceNames().value();
    for (const char* name : {"org.freedesktop.secrets", "org.kde.kwalletd6", "org.kde.kwalletd5"}) {
        const QString service = QString::fromLatin1(name);
        if (names->isServiceRegistered(service).value() || startable.contains(service)) return true;
    }
    return false;
}

}  // namespace pelmar
