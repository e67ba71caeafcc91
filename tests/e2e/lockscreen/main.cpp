// A screen locker for the end-to-end tests, on the buses the program watches:
//   pelmar-test-lockscreen screensaver   org.freedesktop.ScreenSaver on the session bus
//   pelmar-test-lockscreen logind [HOW]  org.freedesktop.login1 on the system bus (a test points
//                                        DBUS_SYSTEM_BUS_ADDRESS at a bus of its own); the
//                                        session is found by process, or with HOW "scope" (the
//                                        caller runs in a scope of its own) only by its id "c7"
//                                        or, with HOW "auto", only as logind's "auto" session
// It prints "ready" once its name is taken; each line "lock" or "unlock" on its input changes
// the state and sends the change as the real services do.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QSocketNotifier>
#include <QTextStream>

#include <cstdio>
#include <unistd.h>

namespace {

const QString kSessionPath = QStringLiteral("/org/freedesktop/login1/session/test");

class Locker final : public QDBusVirtualObject {
public:
    Locker(QDBusConnection bus, bool logind, QString how) : m_bus(std::move(bus)), m_logind(logind), m_how(std::move(how)) {}

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        const QString member = message.member();
        if (member == u"GetActive") return connection.send(message.createReply(m_locked));
        const QString asked = message.arguments().value(0).toString();
        const bool found = (member == u"GetSessionByPID" && m_how.isEmpty())
                           || (member == u"GetSession" && ((m_how == u"scope" && asked == u"c7") || (m_how == u"auto" && asked == u"auto")));
        if (found) return connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(kSessionPath))));
        if (member.startsWith(u"GetSession")) {
            return connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.login1.NoSuchSession"), QStringLiteral("no session")));
        }
        if (member == u"Get" && message.arguments().value(1).toString() == u"LockedHint") {
            return connection.send(message.createReply(QVariant::fromValue(QDBusVariant(m_locked))));
        }
        return connection.send(message.createErrorReply(QDBusError::UnknownMethod, member));
    }

    void set(bool locked)
    {
        m_locked = locked;
        if (m_logind) {
            QDBusMessage changed = QDBusMessage::createSignal(kSessionPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                              QStringLiteral("PropertiesChanged"));
            changed << QStringLiteral("org.freedesktop.login1.Session") << QVariantMap{{QStringLiteral("LockedHint"), locked}}
                    << QStringList();
            m_bus.send(changed);
        } else {
            QDBusMessage changed = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/ScreenSaver"),
                                                              QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("ActiveChanged"));
            changed << locked;
            m_bus.send(changed);
        }
    }

private:
    QDBusConnection m_bus;
    bool m_logind;
    QString m_how;
    bool m_locked = false;
};

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const bool logind = app.arguments().value(1) == u"logind";
    QDBusConnection bus = logind ? QDBusConnection::systemBus() : QDBusConnection::sessionBus();
    if (!bus.isConnected()) return 2;
    Locker locker(bus, logind, app.arguments().value(2));
    if (logind) {
        bus.registerVirtualObject(QStringLiteral("/org/freedesktop/login1"), &locker);
        bus.registerVirtualObject(kSessionPath, &locker);
    } else {
        bus.registerVirtualObject(QStringLiteral("/org/freedesktop/ScreenSaver"), &locker);
    }
    if (!bus.registerService(logind ? QStringLiteral("org.freedesktop.login1") : QStringLiteral("org.freedesktop.ScreenSaver"))) return 3;
    std::puts("ready");
    std::fflush(stdout);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char line[64] = {};
        const ssize_t n = ::read(STDIN_FILENO, line, sizeof line - 1);
        if (n <= 0) {
            app.quit();
            return;
        }
        const QString command = QString::fromLatin1(line, n).trimmed();
        for (const QString& word : command.split(u'\n')) {
            if (word == u"lock") locker.set(true);
            if (word == u"unlock") locker.set(false);
        }
    });
    return app.exec();
}
