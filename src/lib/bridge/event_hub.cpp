/*
 * Fans a named event out to the attached bridges and to native listeners. Both emit calls check
 * the name, serialise once and end in deliver(), either directly or through a queued call when
 * they come from another thread. An empty label stands for every window, and only then do native
 * listeners hear the event.
 */
#include "bridge/event_hub.h"

#include "bridge/bridge.h"
#include "core/json_text.h"
#include "core/url_policy.h"

#include <QThread>

#include <optional>

namespace pelmar {

EventHub::EventHub(QObject* parent) : QObject(parent) {}

void EventHub::attach(Bridge* bridge)
{
    // Bridges are held by QPointer, which turns null when its bridge is destroyed; those leftovers
    // are swept out here.
    m_bridges.removeAll(nullptr);
    m_bridges.append(bridge);
}

Status EventHub::emitAll(const QString& name, const Json& payload)
{
    return emitTo(QString(), name, payload);
}

Status EventHub::emitTo(const QString& label, const QString& name, const Json& payload)
{
    if (!isValidEventName(name)) return failure(QStringLiteral("invalid event name `%1`").arg(name.left(80)));
    const QString json = payload.text;  // serialised once for every receiver
    // On the hub's own thread the receivers have run before this returns; from another thread
    // success only means that the delivery was queued.
    if (QThread::currentThread() == thread()) {
        deliver(label, name, json);
    } else {
        QMetaObject::invokeMethod(this, [this, label, name, json] { deliver(label, name, json); },
                                  Qt::QueuedConnection);
    }
    return success();
}

bool EventHub::anyListens(const QString& label, const QString& name) const
{
    for (const QPointer<Bridge>& bridge : m_bridges) {
        if (bridge && bridge->label() == label && bridge->listensTo(name)) return true;
    }
    return false;
}

int EventHub::listen(const QString& name, Listener listener)
{
    const int id = m_nextListenerId++;
    m_listeners.append({id, name, std::move(listener)});
    return id;
}

void EventHub::unlisten(int id)
{
    m_listeners.removeIf([id](const NativeListener& l) { return l.id == id; });
}

void EventHub::deliver(const QString& label, const QString& name, const QString& payloadJson)
{
    for (const QPointer<Bridge>& bridge : std::as_const(m_bridges)) {
        if (bridge && (label.isEmpty() || bridge->label() == label)) bridge->deliverEvent(name, payloadJson);
    }
    if (!label.isEmpty()) return;  // native listeners are not a window
    // Copy first: a listener may add or remove listeners while it runs.
    const QList<NativeListener> listeners = m_listeners;
    std::optional<QJsonValue> payload;  // parsed only when a native listener wants this event
    // Because of the copy, a listener removed during this round is still called in it, and one
    // added now first hears the next event.
    for (const NativeListener& listener : listeners) {
        if (listener.name != name) continue;
        if (!payload) payload = parseJsonValue(payloadJson).value();
        listener.fn(*payload);
    }
}

}  // namespace pelmar
