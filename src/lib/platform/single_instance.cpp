#include "platform/single_instance.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>
#include <QThread>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif
#ifdef Q_OS_WIN
#include "platform/instance_mutex_win32.h"
#include "platform/instance_pipe_win32.h"
#endif

namespace pelmar {
namespace {

#ifndef Q_OS_WIN
constexpr QByteArrayView kShowRequest = "show\n";
constexpr QByteArrayView kAcknowledgement = "ok\n";
#endif
// A running instance that holds the lock may still be starting; give it this long to listen.
constexpr int kHandOverMs = 5000;

}  // namespace

SingleInstance::SingleInstance(QString key, QString folder, QObject* parent)
    : QObject(parent), m_key(std::move(key)), m_folder(std::move(folder))
{
#ifdef Q_OS_WIN
    // A named pipe's name; the user name makes it per user (only that user may open it).
    m_socketName = m_key + u'-' + qEnvironmentVariable("USERNAME");
#else
    m_socketName = m_folder + u'/' + m_key + QStringLiteral(".sock");
#endif
}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::defaultFolder(const QString& key)
{
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
#ifdef Q_OS_UNIX
    // The session's runtime folder only: Qt's own stand-in for a missing one lives in /tmp.
    const bool fromSession = !qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")
                             && QFileInfo(runtime) == QFileInfo(qEnvironmentVariable("XDG_RUNTIME_DIR"));
#else
    const bool fromSession = true;
#endif
    if (fromSession && !runtime.isEmpty() && isPrivateFolder(runtime)) return runtime;
    // Without a usable runtime folder: a folder of the user's own in their cache, never a
    // shared one such as /tmp, where another user could take the lock or the socket's name.
    return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + u'/' + key + QStringLiteral("-run");
}

bool SingleInstance::isPrivateFolder(const QString& path)
{
#ifdef Q_OS_UNIX
    const QFileInfo info(path);
    constexpr QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
                                                | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    return info.isDir() && !info.isSymLink() && info.ownerId() == ::getuid() && (info.permissions() & others) == 0;
#else
    return QFileInfo(path).isDir();
#endif
}

SingleInstance::Role SingleInstance::acquire()
{
#ifdef Q_OS_WIN
    // A named mutex of the session: the system drops it with its process, however that ends.
    m_mutex = std::make_unique<InstanceMutex>((m_key + u'-' + qEnvironmentVariable("USERNAME")).toStdWString());
    if (m_mutex->held()) return listen() ? Role::Primary : Role::Failed;
    if (m_mutex->error() != 0) {
        m_error = QStringLiteral("cannot make the single-instance lock (error %1)").arg(m_mutex->error());
        return Role::Failed;
    }
    return handOver() ? Role::HandedOver : Role::Failed;
#else
    const bool created = !QFileInfo::exists(m_folder);
    if (!QDir().mkpath(m_folder)) {
        m_error = QStringLiteral("cannot create %1").arg(m_folder);
        return Role::Failed;
    }
    if (created) QFile::setPermissions(m_folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    if (!isPrivateFolder(m_folder)) {
        m_error = QStringLiteral("%1 is not a folder of this user's alone").arg(m_folder);
        return Role::Failed;
    }
    m_lock = std::make_unique<QLockFile>(m_folder + u'/' + m_key + QStringLiteral(".lock"));
    // tryLock() removes a lock whose process no longer runs, so a crash never blocks a start.
    if (m_lock->tryLock(0)) return listen() ? Role::Primary : Role::Failed;
    if (m_lock->error() != QLockFile::LockFailedError) {
        m_error = QStringLiteral("cannot take the single-instance lock in %1").arg(m_folder);
        return Role::Failed;
    }
    return handOver() ? Role::HandedOver : Role::Failed;
#endif
}

#ifdef Q_OS_WIN
bool SingleInstance::listen()
{
    // The pipe answers on a thread of its own; the window is shown on the main thread.
    m_pipe = std::make_unique<InstancePipeServer>(m_socketName.toStdWString(), [this] {
        QMetaObject::invokeMethod(this, [this] {
            if (m_onHandOver) m_onHandOver();
        }, Qt::QueuedConnection);
    });
    if (!m_pipe->listening()) {
        m_error = QStringLiteral("cannot listen on the pipe %1 (error %2)").arg(m_socketName).arg(m_pipe->error());
        return false;
    }
    return true;
}

bool SingleInstance::handOver()
{
    if (handOverToInstance(m_socketName.toStdWString(), kHandOverMs)) return true;
    m_error = QStringLiteral("another instance holds the lock but does not answer");
    return false;
}
#else
bool SingleInstance::listen()
{
    // We hold the lock, so a socket file still there is a crashed instance's leftover.
    QLocalServer::removeServer(m_socketName);
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(m_socketName)) {
        m_error = QStringLiteral("cannot listen on %1: %2").arg(m_socketName, m_server->errorString());
        return false;
    }
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = m_server->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                if (!socket->canReadLine()) {
                    if (socket->bytesAvailable() > 64) socket->abort();
                    return;
                }
                const QByteArray line = socket->readLine(64);
                if (line == kShowRequest) {
                    if (m_onHandOver) m_onHandOver();
                    socket->write(kAcknowledgement.data(), kAcknowledgement.size());
                    socket->flush();
                }
                socket->disconnectFromServer();
            });
        }
    });
    return true;
}

bool SingleInstance::handOver()
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < kHandOverMs) {
        QLocalSocket socket;
        socket.connectToServer(m_socketName);
        if (socket.waitForConnected(500)) {
            socket.write(kShowRequest.data(), kShowRequest.size());
            socket.waitForBytesWritten(1000);
            while (socket.bytesAvailable() < kAcknowledgement.size() && socket.waitForReadyRead(2000)) {
            }
            if (socket.readAll() == kAcknowledgement) return true;
        }
        QThread::msleep(100);
    }
    m_error = QStringLiteral("another instance holds the lock but does not answer");
    return false;
}
#endif

}  // namespace pelmar
