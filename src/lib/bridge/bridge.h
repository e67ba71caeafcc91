#pragma once
// One bridge per window: the object its page reaches over the web channel. It serves the
// host commands, the shell's built-in operations (checked against the window's capability
// set), events and frames channels.
//
// Wire form: the page calls invoke() or operation() with a call id and the arguments as JSON
// text; the answer comes back as replied(id, ok, json) where json is the result or the error
// value. Events arrive as eventArrived(name, payloadJson), but only for names the page
// listens to. Frames arrive as framesArrived(channel, base64) in the order sent.
//
// Thread rule: lives on the main thread. Task commands run on the global thread pool (audio
// start on a pool of its own) and post their answer back; an answer for a page that has since
// reloaded is dropped.

#include "core/capabilities.h"
#include "core/json_text.h"
#include "core/result.h"

#include <QJsonValue>
#include <QObject>
#include <QSet>

#include <atomic>
#include <memory>

class QThreadPool;

namespace pelmar {

// The pool that starts the microphone, apart from the other task commands.
QThreadPool& audioStartPool();

class WindowControl;
struct HostServices;

class Bridge : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString label READ label CONSTANT)
public:
    Bridge(QString label, WindowControl* window, HostServices& services, QObject* parent = nullptr);
    ~Bridge() override;

    QString label() const { return m_label; }
    CapabilitySet capabilities() const { return m_capabilities; }

    // Main thread only.
    void deliverEvent(const QString& name, const QString& payloadJson);
    bool listensTo(const QString& name) const;
    void deliverFrame(quint32 channel, const QByteArray& bytes);
    // A new document is loading: its predecessor's listeners, channels and requests end.
    void resetPage();

    Q_INVOKABLE void invoke(int callId, const QString& command, const QString& argsJson);
    Q_INVOKABLE void operation(int callId, const QString& name, const QString& argsJson);

signals:
    void replied(int callId, bool ok, const QString& json);
    void eventArrived(const QString& name, const QString& payloadJson);
    void framesArrived(int channel, const QString& base64);

private:
    void answer(int callId, const Result<Json>& result);
    Result<Json> runOperation(Operation op, int callId, const QJsonObject& args, bool& answeredLater);
    Result<Json> runSecretsOperation(Operation op, int callId, const QJsonObject& args, bool& answeredLater);
    static Error noStore();
    static Error notAnswered();
    bool callerIsTrusted() const;

    QString m_label;
    CapabilitySet m_capabilities;
    WindowControl* m_window;
    HostServices& m_services;
    QSet<QString> m_listened;
    std::shared_ptr<std::atomic<bool>> m_pageAlive;
};

}  // namespace pelmar
