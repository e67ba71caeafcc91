#pragma once
// One running instance per user. The first start takes a lock (on Windows a named mutex of the
// session, elsewhere a lock file in the user's runtime folder) and listens (on Windows on a named
// pipe of its own, elsewhere on a local socket); a later start finds the lock held, asks the
// running instance to show its pet window, waits for the acknowledgement and ends. A lock left by a
// crashed instance is detected (its process is gone) and taken over.
//
// Thread rule: main thread; the hand-over callback runs on the main thread.

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QLocalServer;
class QLockFile;

namespace pelmar {

class InstanceMutex;
class InstancePipeServer;

class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Role { Primary, HandedOver, Failed };

    // `key` is the application identifier; `folder` the per-user runtime folder.
    SingleInstance(QString key, QString folder, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Primary: this process holds the lock and listens. HandedOver: another instance runs and
    // was told to show itself. Failed: neither (errorText() says why).
    Role acquire();
    QString errorText() const { return m_error; }

    void setHandOverHandler(std::function<void()> handler) { m_onHandOver = std::move(handler); }

    // The user's runtime folder when it is theirs alone, otherwise a folder of `key` in the
    // user's cache folder (made 0700 by acquire()); never a shared one.
    static QString defaultFolder(const QString& key);
    // A folder owned by this user that no one else may read, write or enter.
    static bool isPrivateFolder(const QString& path);

private:
    bool listen();
    bool handOver();

    QString m_key;
    QString m_folder;
    QString m_socketName;
    std::unique_ptr<QLockFile> m_lock;
#ifdef Q_OS_WIN
    std::unique_ptr<InstanceMutex> m_mutex;
    std::unique_ptr<InstancePipeServer> m_pipe;
#endif
    QLocalServer* m_server = nullptr;
    std::function<void()> m_onHandOver;
    QString m_error;
};

}  // namespace pelmar
