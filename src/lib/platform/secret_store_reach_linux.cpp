// On Linux the credential store is a service of the session bus: the Secret Service (GNOME
// Keyring, KeePassXC...) or KWallet. Without a bus, or with none of them running or startable
// on it, there is no store; asking it anyway would only fail with a bus error.

#include "platform/secret_store.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>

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

bool systemSecretStoreLocked()
{
    // The Secret Service's default collection (the login keyring): a locked one answers a read
    // as if nothing were stored in it.
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()) return false;
    if (!bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")).value()) return false;
    QDBusMessage ask = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.secrets"),
                                                      QStringLiteral("/org/freedesktop/secrets/aliases/default"),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    ask << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Locked");
    const QDBusReply<QDBusVariant> locked = bus.call(ask, QDBus::Block, 2000);
    return locked.isValid() && locked.value().variant().toBool();
}

}  // namespace pelmar
