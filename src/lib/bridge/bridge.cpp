/*
 * Carries calls from one window's page to the host and sends answers, events and frames back as
 * signals. A call comes in through invoke, which looks up a registered command, or operation,
 * which checks the window's capabilities and runs a built-in action; both answer under the
 * caller's callId. Work that finishes later keeps a QPointer to the bridge and a copy of the
 * shared m_pageAlive flag, and tests both before answering. resetPage and the destructor clear
 * that flag, so a late result cannot reach a page that did not ask for it.
 */
#include "bridge/bridge.h"

#include "bridge/command_registry.h"
#include "bridge/event_hub.h"
#include "bridge/frames_channel.h"
#include "bridge/http_proxy.h"
#include "bridge/window_control.h"
#include "core/command_table.h"
#include "core/json_text.h"
#include "core/url_policy.h"
#include "host/app_info.h"
#include "host/host_services.h"
#include "platform/launch_at_login.h"
#include "platform/secret_store.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QThreadPool>

namespace pelmar {
namespace {

Error notGranted(const QString& op, const QString& label)
{
    return Error::text(QStringLiteral("operation `%1` is not allowed in window `%2`").arg(op, label));
}

// For operations with nothing to return: success is answered as JSON null, so the page still gets
// a reply.
Result<Json> fromStatus(const Status& status)
{
    if (!status) return status.error();
    return QJsonValue(QJsonValue::Null);
}

// Reads a member of an operation's argument object, with the operation named in the error.
template <class Check>
Result<QJsonValue> member(const QJsonObject& args, const char* key, const QString& op, Check isRightType,
                          const char* expected)
{
    // A missing key yields an undefined value, which none of the type checks accept, so missing
    // and mistyped arguments give the same error.
    const QJsonValue value = args.value(QLatin1StringView(key));
    if (!isRightType(value)) {
        return Error::text(QStringLiteral("invalid argument `%1` for operation `%2`: expected %3")
                               .arg(QLatin1StringView(key), op, QLatin1StringView(expected)));
    }
    return value;
}

bool isNumber(const QJsonValue& v) { return v.isDouble(); }
bool isText(const QJsonValue& v) { return v.isString(); }
bool isBool(const QJsonValue& v) { return v.isBool(); }

}  // namespace

// The capabilities are computed from m_label because the parameter has been moved from by then;
// m_label must therefore stay declared before m_capabilities in the class.
Bridge::Bridge(QString label, WindowControl* window, HostServices& services, QObject* parent)
    : QObject(parent),
      m_label(std::move(label)),
      m_capabilities(capabilitySetForLabel(m_label)),
      m_window(window),
      m_services(services),
      m_pageAlive(std::make_shared<std::atomic<bool>>(true))
{
    m_services.events->attach(this);
}

Bridge::~Bridge()
{
    // Cleared first, so a reply that runs while the HTTP requests are being dropped already finds
    // the page gone.
    m_pageAlive->store(false, std::memory_order_release);
    if (m_services.http) m_services.http->dropOwner(this);
}

// Makes the bridge ready for a new document in the same window: earlier calls lose their way back,
// and the new page has to listen to its events again.
void Bridge::resetPage()
{
    m_pageAlive->store(false, std::memory_order_release);
    // A new flag, not the old one set back to true: pending work still holds the old one, and
    // reviving it would let answers for the previous page through, under call ids the new page may
    // be using itself.
    m_pageAlive = std::make_shared<std::atomic<bool>>(true);
    m_listened.clear();
    if (m_services.http) m_services.http->dropOwner(this);
}

// Without a window this is false, so invoke and operation return before anything dereferences
// m_window.
bool Bridge::callerIsTrusted() const { return m_window && m_window->pageIsTrusted(); }

bool Bridge::listensTo(const QString& name) const { return m_listened.contains(name); }

void Bridge::deliverEvent(const QString& name, const QString& payloadJson)
{
    // Names the page has not asked for through EventListen are dropped here, without being queued.
    if (m_listened.contains(name)) emit eventArrived(name, payloadJson);
}

void Bridge::deliverFrame(quint32 channel, const QByteArray& bytes)
{
    // The signal carries text, so the bytes travel as base64, which grows them by a third: 3 bytes
    // become 4 characters.
    emit framesArrived(int(channel), QString::fromLatin1(bytes.toBase64()));
}

// Every reply to the page leaves through here. A result is already JSON text, while an error holds
// a JSON value that is serialised now, so both arrive as JSON.
void Bridge::answer(int callId, const Result<Json>& result)
{
    if (result) {
        emit replied(callId, true, result.value().text);
    } else {
        emit replied(callId, false, toJsonText(result.error().value));
    }
}

void Bridge::invoke(int callId, const QString& command, const QString& argsJson)
{
    if (!callerIsTrusted()) return;  // a foreign document gets no answer at all
    const CommandSpec* spec = findCommand(command);
    if (!spec) {
        // The name comes from the page and can be of any length, so only its first 80 characters
        // are echoed.
        answer(callId, Error::text(QStringLiteral("unknown command `%1`").arg(command.left(80))));
        return;
    }
    const Result<QJsonValue> parsed = parseJsonValue(argsJson);
    if (!parsed) {
        answer(callId, Error::text(QStringLiteral("invalid arguments for command `%1`: malformed JSON")
                                       .arg(command)));
        return;
    }
    // Arguments are checked against the command's spec before any body runs, so a body receives
    // only decoded ones.
    Result<DecodedArgs> decoded = decodeArguments(*spec, parsed.value());
    if (!decoded) {
        answer(callId, decoded.error());
        return;
    }

    // Filled only when the spec has a frames argument; otherwise the body gets a null channel. It
    // carries the present page's flag, which ties it to this page and not to a later one in the
    // same window.
    std::optional<FramesChannel> channel;
    for (const ArgSpec& arg : spec->args) {
        if (arg.type == ArgType::FramesChannel) {
            channel.emplace(QPointer<Bridge>(this), decoded.value().channel(arg.key), m_pageAlive);
        }
    }

    // Kept by reference, also inside the pool task below, so the registry must leave the body in
    // place until the task has run.
    const CommandBody& body = m_services.commands->body(*spec);
    // These run to completion inside invoke, so the answer is emitted before it returns and a slow
    // body would hold up the main thread.
    if (spec->runsOn == RunsOn::MainThread) {
        const CommandContext context{*m_services.state, *m_services.events, channel ? &*channel : nullptr};
        answer(callId, body(context, decoded.value()));
        return;
    }

    // Task commands: run on a pool, answer on the main thread if the page is still the one
    // that asked.
    QPointer<Bridge> self(this);
    auto alive = m_pageAlive;
    HostServices* services = &m_services;
    // Audio starts have their own pool, so they do not wait behind other tasks that fill the
    // global one.
    QThreadPool& pool = spec->runsOn == RunsOn::AudioTask ? audioStartPool() : *QThreadPool::globalInstance();
    // The task outlives this call, so it owns its arguments and a copy of the channel; the
    // context's pointer refers to that copy, not to the local above.
    pool.start(
        [self, alive, services, callId, &body, channel, args = std::move(decoded).value()] {
            const CommandContext context{*services->state, *services->events, channel ? &*channel : nullptr};
            Result<Json> result = body(context, args);
            // Posted to the application object and not to the bridge, which may be destroyed while
            // the body runs. The QPointer is tested only back on the main thread.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, alive, callId, result = std::move(result)] {
                    // Two different endings are covered: self is null once the bridge is deleted,
                    // while alive is false when the bridge lives on but its page was reset.
                    if (self && alive->load(std::memory_order_acquire)) self->answer(callId, result);
                },
                Qt::QueuedConnection);
        });
}

void Bridge::operation(int callId, const QString& name, const QString& argsJson)
{
    if (!callerIsTrusted()) return;
    const std::optional<Operation> op = operationByName(name);
    if (!op) {
        answer(callId, Error::text(QStringLiteral("unknown operation `%1`").arg(name.left(80))));
        return;
    }
    // Decided before the arguments are parsed, so a window without the grant gets the same refusal
    // whatever it sends.
    if (!isGranted(m_capabilities, *op)) {
        answer(callId, notGranted(name, m_label));
        return;
    }
    const Result<QJsonValue> parsed = parseJsonValue(argsJson);
    // Null is accepted as well as an object: toObject() turns it into an empty one, so operations
    // without arguments need not send {}.
    if (!parsed || !(parsed.value().isObject() || parsed.value().isNull())) {
        answer(callId, Error::text(QStringLiteral("invalid arguments for operation `%1`: expected an object").arg(name)));
        return;
    }
    // Keeps it to one answer per call: when runOperation sets this, a callback will answer and the
    // value returned here is ignored.
    bool answeredLater = false;
    const Result<Json> result = runOperation(*op, callId, parsed.value().toObject(), answeredLater);
    if (!answeredLater) answer(callId, result);
}

// Returns the answer directly, or sets answeredLater and returns a null that nobody sends. An
// error return must leave answeredLater false, or the page would wait for a reply that never
// comes.
Result<Json> Bridge::runOperation(Operation op, int callId, const QJsonObject& args, bool& answeredLater)
{
    const QString name = operationName(op);
    switch (op) {
    case Operation::AppInfo:
        return QJsonValue(QJsonObject{{QStringLiteral("name"), appInfo().productName},
                           {QStringLiteral("version"), appInfo().version},
                           {QStringLiteral("identifier"), appInfo().identifier},
                           {QStringLiteral("label"), m_label},
                           // Where the program's menu is: the notification area when the desktop
                           // has one, otherwise only the pet window's right-click menu.
                           {QStringLiteral("trayAvailable"), QSystemTrayIcon::isSystemTrayAvailable()},
                           // What a Wayland session's user must know (the pet window says it).
                           {QStringLiteral("xwayland"), inWaylandSession()}});
    case Operation::WindowQuery:
        return QJsonValue(m_window->stateJson());
    case Operation::EventListen:
    case Operation::EventUnlisten: {
        const auto event = member(args, "event", name, isText, "a string");
        if (!event) return event.error();
        const QString eventName = event.value().toString();
        // Listening and unlistening share this check, so an invalid name never enters m_listened.
        if (!isValidEventName(eventName)) return Error::text(QStringLiteral("invalid event name `%1`").arg(eventName.left(80)));
        if (op == Operation::EventListen) m_listened.insert(eventName);
        else m_listened.remove(eventName);
        return QJsonValue(QJsonValue::Null);
    }
    case Operation::EventEmit:
    case Operation::EventEmitTo: {
        const auto event = member(args, "event", name, isText, "a string");
        if (!event) return event.error();
        // Pages may not emit names reserved for the host, so a listener can rely on such an event
        // not coming from another page's emit.
        if (isHostEvent(event.value().toString())) {
            return Error::text(QStringLiteral("the event `%1` is the host's own").arg(event.value().toString()));
        }
        const QJsonValue payload = args.value(QLatin1StringView("payload"));
        // An omitted payload is sent as null, because undefined is not a JSON value.
        const QJsonValue sent = payload.isUndefined() ? QJsonValue(QJsonValue::Null) : payload;
        if (op == Operation::EventEmit) return fromStatus(m_services.events->emitAll(event.value().toString(), sent));
        const auto target = member(args, "target", name, isText, "a window label");
        if (!target) return target.error();
        return fromStatus(m_services.events->emitTo(target.value().toString(), event.value().toString(), sent));
    }
    case Operation::WindowShow:
        m_window->showFromPage();
        return QJsonValue(QJsonValue::Null);
    case Operation::WindowHide:
        m_window->hideFromPage();
        return QJsonValue(QJsonValue::Null);
    case Operation::WindowSetAlwaysOnTop: {
        const auto onTop = member(args, "alwaysOnTop", name, isBool, "a boolean");
        if (!onTop) return onTop.error();
        m_window->setAlwaysOnTop(onTop.value().toBool());
        return QJsonValue(QJsonValue::Null);
    }
    case Operation::WindowSetSize: {
        const auto width = member(args, "width", name, isNumber, "a number");
        if (!width) return width.error();
        const auto height = member(args, "height", name, isNumber, "a number");
        if (!height) return height.error();
        // Sizes are only checked for being numbers here; setInnerSize's status decides whether the
        // page gets null or an error.
        return fromStatus(m_window->setInnerSize(width.value().toDouble(), height.value().toDouble()));
    }
    case Operation::WindowStartDragging:
        return fromStatus(m_window->startDragging());
    case Operation::WindowSetPosition: {
        const auto x = member(args, "x", name, isNumber, "a number");
        if (!x) return x.error();
        const auto y = member(args, "y", name, isNumber, "a number");
        if (!y) return y.error();
        return fromStatus(m_window->setPhysicalPosition(x.value().toDouble(), y.value().toDouble()));
    }
    case Operation::AutostartEnable:
        return fromStatus(m_services.launchAtLogin->enable());
    case Operation::AutostartDisable:
        return fromStatus(m_services.launchAtLogin->disable());
    case Operation::AutostartQuery: {
        const Result<bool> enabled = m_services.launchAtLogin->isEnabled();
        if (!enabled) return enabled.error();
        return QJsonValue(enabled.value());
    }
    case Operation::HttpSend:
    case Operation::HttpReadBody:
    case Operation::HttpCancel: {
        answeredLater = true;
        QPointer<Bridge> self(this);
        auto alive = m_pageAlive;
        // The reply may run long after this call, so it captures no plain this. The pointer passed
        // to the proxy is the owner key that dropOwner later uses to drop this page's requests.
        auto reply = [self, alive, callId](const Result<QJsonValue>& result) {
            if (!self || !alive->load(std::memory_order_acquire)) return;
            if (result) self->answer(callId, Json(result.value()));
            else self->answer(callId, result.error());
        };
        if (op == Operation::HttpSend) m_services.http->fetch(this, args, reply);
        else if (op == Operation::HttpReadBody) m_services.http->readBody(this, args, reply);
        else m_services.http->cancel(this, args, reply);
        return QJsonValue(QJsonValue::Null);
    }
    case Operation::OpenUrl: {
        const auto url = member(args, "url", name, isText, "a string");
        if (!url) return url.error();
        const Result<QUrl> checked = checkOpenUrl(url.value().toString());
        if (!checked) return checked.error();
        // Built before the branch because both ways of opening need it, and the callback needs its
        // own copy once checked is gone.
        const QString refused = QStringLiteral("no application could open `%1`").arg(checked.value().toDisplayString());
        // If the host offers an opener that reports its outcome, the answer waits for that report;
        // otherwise openUrl's return value is answered at once.
        if (m_services.openUrlReported) {
            answeredLater = true;
            QPointer<Bridge> self(this);
            auto alive = m_pageAlive;
            m_services.openUrlReported(checked.value(), [self, alive, callId, refused](bool opened) {
                if (!self || !alive->load(std::memory_order_acquire)) return;
                self->answer(callId, opened ? Result<Json>(QJsonValue(QJsonValue::Null)) : Result<Json>(Error::text(refused)));
            });
            return QJsonValue(QJsonValue::Null);
        }
        if (!m_services.openUrl(checked.value())) return Error::text(refused);
        return QJsonValue(QJsonValue::Null);
    }
    case Operation::SecretsRead:
    case Operation::SecretsWrite:
    case Operation::SecretsRemove:
        return runSecretsOperation(op, callId, args, answeredLater);
    case Operation::MenuPopup:
        // An unset popupMenu function and one that returns false give the page the same error.
        if (!m_services.popupMenu || !m_services.popupMenu()) return Error::text(QStringLiteral("the menu is not ready"));
        return QJsonValue(QJsonValue::Null);
    case Operation::RevealFile: {
        const auto path = member(args, "path", name, isText, "a string");
        if (!path) return path.error();
        if (!m_services.revealFile(path.value().toString())) {
            return Error::text(QStringLiteral("cannot show `%1` in its folder").arg(path.value().toString().left(200)));
        }
        return QJsonValue(QJsonValue::Null);
    }
    }
    // Reached only by a value no case handles. With no default in the switch, compilers can warn
    // when a new Operation is left out.
    return Error::text(QStringLiteral("unknown operation"));
}

// The pairing secrets, one entry whose key the page cannot choose. Read answers
// {available, value}; without a store, write fails with the code "no-store" so the page can
// keep the pairing for this run only and say so.
Result<Json> Bridge::runSecretsOperation(Operation op, int callId, const QJsonObject& args, bool& answeredLater)
{
    static const QString kKey = QStringLiteral("desktop-pairing");
    constexpr qsizetype kLargest = 4096;
    // This and the argument errors below return before answeredLater is set, so operation() sends
    // them at once.
    if (!m_services.secrets) return noStore();
    QByteArray value;
    if (op == Operation::SecretsWrite) {
        const auto text = member(args, "value", operationName(op), isText, "a string");
        if (!text) return text.error();
        value = text.value().toString().toUtf8();
        // The limit counts UTF-8 bytes, not characters: 2048 two-byte letters make exactly 4096
        // and pass, one more makes 4098 and is refused.
        if (value.isEmpty() || value.size() > kLargest) {
            return Error::text(QStringLiteral("invalid arguments for operation `secrets.write`: `value` must hold 1 to 4096 bytes"));
        }
    }
    answeredLater = true;
    QPointer<Bridge> self(this);
    auto alive = m_pageAlive;
    // One handler for all three operations. Failed and NotAnswered are errors for each of them;
    // Unavailable is an ordinary answer to a read but an error for write and remove.
    auto reply = [self, alive, callId, op](SecretStore::Outcome outcome, const QByteArray& found, const QString& error) {
        if (!self || !alive->load(std::memory_order_acquire)) return;
        using Outcome = SecretStore::Outcome;
        if (outcome == Outcome::Failed) {
            self->answer(callId, Error::text(QStringLiteral("the credential store refused: %1").arg(error)));
        } else if (outcome == Outcome::NotAnswered) {
            self->answer(callId, notAnswered());
        } else if (op == Operation::SecretsRead) {
            QJsonObject answer{{QStringLiteral("available"), outcome != Outcome::Unavailable}};
            if (outcome != Outcome::Unavailable) {
                // Done gives the stored text; other outcomes that get this far give null. So
                // {available: true, value: null} means a store without an entry to return, and
                // {available: false} means no store.
                answer.insert(QStringLiteral("value"), outcome == Outcome::Done ? QJsonValue(QString::fromUtf8(found)) : QJsonValue());
            }
            self->answer(callId, Json(QJsonValue(answer)));
        } else if (outcome == Outcome::Unavailable) {
            self->answer(callId, noStore());
        } else {
            self->answer(callId, Json(QJsonValue(QJsonValue::Null)));
        }
    };
    // Called before the write is issued, so secretSeen gets the value even if the store then
    // refuses it.
    if (m_services.secretSeen && op == Operation::SecretsWrite) m_services.secretSeen(value);
    if (op == Operation::SecretsRead) {
        m_services.secrets->read(kKey, [reply, seen = m_services.secretSeen](SecretStore::Outcome outcome, const QByteArray& found, const QString& error) {
            // Runs ahead of reply and outside its page check, so a secret that was read is
            // reported to secretSeen even when the page has gone meanwhile.
            if (seen && outcome == SecretStore::Outcome::Done) seen(found);
            reply(outcome, found, error);
        });
    } else if (op == Operation::SecretsWrite) m_services.secrets->write(kKey, value, reply);
    else m_services.secrets->remove(kKey, reply);
    return QJsonValue(QJsonValue::Null);
}

// Created on first use and never deleted, so no static destructor waits for its threads at exit.
// With two threads, a third start queues until one of the others ends.
QThreadPool& audioStartPool()
{
    static QThreadPool* pool = [] {
        auto* created = new QThreadPool();  // lives as long as the process, like the global pool
        created->setMaxThreadCount(2);      // a start, and the one that replaces it at once
        return created;
    }();
    return *pool;
}

// The store is there but did not answer: the page keeps what it has and asks again later.
Error Bridge::notAnswered()
{
    // An object with a code, unlike the plain text errors elsewhere, so the page can tell this
    // case from "no-store" without comparing messages.
    return Error{QJsonValue(QJsonObject{{QStringLiteral("code"), QStringLiteral("store-not-answering")},
                                        {QStringLiteral("message"), QStringLiteral("The credential store did not answer; it may be locked.")}})};
}

Error Bridge::noStore()
{
    return Error{QJsonValue(QJsonObject{{QStringLiteral("code"), QStringLiteral("no-store")},
                                        {QStringLiteral("message"), QStringLiteral("There is no credential store on this system.")}})};
}

}  // namespace pelmar
