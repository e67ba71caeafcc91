// On Linux two places say that the session is locked: logind's LockedHint on the session's
// object (system bus; set by GNOME, KDE and most lockers through their session manager; the
// session is found as findSession() says) and
// the screensaver service's active state (session bus; org.freedesktop.ScreenSaver, which
// KDE, Xfce, Cinnamon and light-locker offer, and org.gnome.ScreenSaver). Either one locked
// is locked. Everything is asked asynchronously: a bus that does not answer never holds up the
// main thread, it only leaves that source unlocked.

#include "platform/session_lock.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QObject>

#include <unistd.h>

namespace pelmar {
namespace {

constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

struct ScreenSaver {
    const char* service;
    const char* path;
    const char* interface;
};
constexpr ScreenSaver kScreenSavers[] = {
    {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver"},
    {"org.freedesktop.ScreenSaver", "/ScreenSaver", "org.freedesktop.ScreenSaver"},
    {"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver"},
};

QString text(const char* latin1) { return QString::fromLatin1(latin1); }

class LinuxSessionLock final : public QObject, public SessionLockWatch {
    Q_OBJECT
public:
    explicit LinuxSessionLock(Changed changed) : m_changed(std::move(changed))
    {
        QDBusConnection session = QDBusConnection::sessionBus();
        if (session.isConnected()) {
            for (const ScreenSaver& saver : kScreenSavers) {
                session.connect(QString(), text(saver.path), text(saver.interface), QStringLiteral("ActiveChanged"), this,
                                SLOT(screenSaverChanged(bool)));
                ask(session, QDBusMessage::createMethodCall(text(saver.service), text(saver.path), text(saver.interface), QStringLiteral("GetActive")),
                    [this](const QDBusMessage& reply) {
                        if (!reply.arguments().isEmpty()) screenSaverChanged(reply.arguments().first().toBool());
                    });
            }
        }
        QDBusConnection system = QDBusConnection::systemBus();
        if (system.isConnected()) findSession(system, 0);
    }

private slots:
    void screenSaverChanged(bool active)
    {
        m_screenSaver = active;
        report();
    }

    void sessionPropertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated)
    {
        if (interface != u"org.freedesktop.login1.Session") return;
        if (changed.contains(QStringLiteral("LockedHint"))) {
            m_logind = changed.value(QStringLiteral("LockedHint")).toBool();
            report();
        } else if (invalidated.contains(QStringLiteral("LockedHint"))) {
            askLockedHint(QDBusConnection::systemBus());
        }
    }

private:
    // logind's session, asked in turn: the one the desktop names (XDG_SESSION_ID), the one
    // logind picks for us ("auto": ours, else our user's graphical one), the one of our
    // process. Programs started in a systemd scope of their own (as modern GNOME and KDE start
    // them) have no session by process.
    void findSession(QDBusConnection system, int attempt)
    {
        const QString named = qEnvironmentVariable("XDG_SESSION_ID");
        const QString manager = QStringLiteral("org.freedesktop.login1.Manager");
        QDBusMessage find;
        if (attempt == 0 && !named.isEmpty()) {
            find = QDBusMessage::createMethodCall(text(kLogin), QStringLiteral("/org/freedesktop/login1"), manager, QStringLiteral("GetSession"));
            find << named;
        } else if (attempt <= 1) {
            find = QDBusMessage::createMethodCall(text(kLogin), QStringLiteral("/org/freedesktop/login1"), manager, QStringLiteral("GetSession"));
            find << QStringLiteral("auto");
            attempt = 1;
        } else if (attempt == 2) {
            find = QDBusMessage::createMethodCall(text(kLogin), QStringLiteral("/org/freedesktop/login1"), manager, QStringLiteral("GetSessionByPID"));
            find << quint32(::getpid());
        } else {
            return;  // no session: logind cannot tell, the screensaver service still may
        }
        ask(
            system, find,
            [this, system](const QDBusMessage& reply) mutable {
                if (reply.arguments().isEmpty()) return;
                m_sessionPath = reply.arguments().first().value<QDBusObjectPath>().path();
                if (m_sessionPath.isEmpty()) return;
                system.connect(text(kLogin), m_sessionPath, text(kProperties), QStringLiteral("PropertiesChanged"), this,
                               SLOT(sessionPropertiesChanged(QString, QVariantMap, QStringList)));
                askLockedHint(system);
            },
            [this, system, attempt]() { findSession(system, attempt + 1); });
    }

    void askLockedHint(QDBusConnection bus)
    {
        QDBusMessage get = QDBusMessage::createMethodCall(text(kLogin), m_sessionPath, text(kProperties), QStringLiteral("Get"));
        get << QStringLiteral("org.freedesktop.login1.Session") << QStringLiteral("LockedHint");
        ask(bus, get, [this](const QDBusMessage& reply) {
            if (reply.arguments().isEmpty()) return;
            m_logind = reply.arguments().first().value<QDBusVariant>().variant().toBool();
            report();
        });
    }

    template <typename Answer, typename Failed = void (*)()>
    void ask(QDBusConnection bus, const QDBusMessage& call, Answer answer, Failed failed = [] {})
    {
        auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [watcher, answer, failed]() mutable {
            watcher->deleteLater();
            const QDBusMessage reply = watcher->reply();
            if (reply.type() == QDBusMessage::ReplyMessage) answer(reply);
            else failed();
        });
    }

    void report()
    {
        const bool locked = m_screenSaver || m_logind;
        if (m_reported && *m_reported == locked) return;
        m_reported = locked;
        m_changed(locked);
    }

    Changed m_changed;
    QString m_sessionPath;
    bool m_screenSaver = false;
    bool m_logind = false;
    std::optional<bool> m_reported;
};

}  // namespace

std::unique_ptr<SessionLockWatch> SessionLockWatch::create(Changed changed)
{
    return std::make_unique<LinuxSessionLock>(std::move(changed));
}

}  // namespace pelmar

#include "session_lock_linux.moc"
