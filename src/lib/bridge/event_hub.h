#pragma once
// Delivers named JSON events to the pages of every window, to one window by label, and to
// native listeners. Lives on the main thread; emitting is allowed from any thread and is
// forwarded there, so listeners always run on the main thread in the order of emission.

#include "core/json_text.h"
#include "core/result.h"

#include <QHash>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QPointer>

#include <functional>

namespace pelmar {

class Bridge;

class EventHub : public QObject {
    Q_OBJECT
public:
    using Listener = std::function<void(const QJsonValue& payload)>;

    explicit EventHub(QObject* parent = nullptr);

    void attach(Bridge* bridge);

    // Sends to every window and every native listener. Fails only for an invalid name.
    Status emitAll(const QString& name, const Json& payload);
    // Sends to the windows labelled `label` only.
    Status emitTo(const QString& label, const QString& name, const Json& payload);

    // Whether a page of the windows labelled `label` listens to `name`.
    bool anyListens(const QString& label, const QString& name) const;

    // Native listeners; the answer is the id to stop listening with.
    int listen(const QString& name, Listener listener);
    void unlisten(int id);

private:
    void deliver(const QString& label, const QString& name, const QString& payloadJson);

    QList<QPointer<Bridge>> m_bridges;
    struct NativeListener {
        int id;
        QString name;
        Listener fn;
    };
    QList<NativeListener> m_listeners;
    int m_nextListenerId = 1;
};

}  // namespace pelmar
