// The bridge between a page and the host, with a fake window: command dispatch on the right
// thread, capability refusals without side effects, events, frames channels and page reloads.

#include "bridge/bridge.h"
#include "bridge/command_registry.h"
#include "bridge/event_hub.h"
#include "bridge/frames_channel.h"
#include "bridge/window_control.h"
#include "core/json_text.h"
#include "host/host_services.h"
#include "host/host_state.h"
#include "platform/launch_at_login.h"
#include "platform/secret_store.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QThread>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace pelmar {
namespace {

// Each changing call leaves one short word in `calls` and then succeeds. The launch fake and the
// fixture's opener callbacks write to the same list, so a test can show with one look that nothing
// was done to the window, to autostart or through the opener.
class FakeWindow : public WindowControl {
public:
    // A test that wants a foreign document clears this before it calls the bridge.
    bool trusted = true;
    QStringList calls;

    bool pageIsTrusted() const override { return trusted; }
    void showFromPage() override { calls << QStringLiteral("show"); }
    void hideFromPage() override { calls << QStringLiteral("hide"); }
    // The flag is dropped: the log shows that the call got through, not which value it carried.
    void setAlwaysOnTop(bool) override { calls << QStringLiteral("onTop"); }
    Status setInnerSize(double, double) override
    {
        calls << QStringLiteral("size");
        return success();
    }
    Status setPhysicalPosition(double, double) override
    {
        calls << QStringLiteral("position");
        return success();
    }
    Status startDragging() override
    {
        calls << QStringLiteral("drag");
        return success();
    }
    // Leaves no entry in `calls`, so a query of the window's state cannot be told from no call at
    // all by the log.
    QJsonObject stateJson() const override { return {{QStringLiteral("visible"), true}}; }
};

class FakeLaunchAtLogin : public LaunchAtLogin {
public:
    // A reference to the window's log, not a list of its own, so the FakeWindow has to outlive
    // this object.
    QStringList& calls;
    explicit FakeLaunchAtLogin(QStringList& log) : calls(log) {}
    Result<bool> isEnabled() override
    {
        // A mere question is logged too, which lets a test see that a refused query did not get as
        // far as the host.
        calls << QStringLiteral("autostart?");
        return false;
    }
    Status enable() override
    {
        calls << QStringLiteral("autostart+");
        return success();
    }
    Status disable() override
    {
        calls << QStringLiteral("autostart-");
        return success();
    }
};

// A credential store whose every answer the test chooses; it records what it was asked.
class FakeSecretStore final : public SecretStore {
public:
    // Set before the operation under test: the methods below read it at the moment they are
    // called.
    Outcome outcome = Outcome::NotFound;
    QByteArray stored;
    QStringList asked;

    void read(const QString& key, Answer answer) override
    {
        asked << QStringLiteral("read ") + key;
        // The answer is given inside the call, before read() returns. The bytes go along only with
        // Done, while the text "locked" goes along with every outcome, so a test can see for which
        // outcomes the bridge passes it on to the page.
        answer(outcome, outcome == Outcome::Done ? stored : QByteArray(), QStringLiteral("locked"));
    }
    void write(const QString& key, const QByteArray& value, Answer answer) override
    {
        // The value goes into the log beside the key, as in `write desktop-pairing s`, so a test
        // can check both with one string.
        asked << QStringLiteral("write ") + key + u' ' + QString::fromUtf8(value);
        answer(outcome, {}, QStringLiteral("locked"));
    }
    void remove(const QString& key, Answer answer) override
    {
        asked << QStringLiteral("remove ") + key;
        answer(outcome, {}, QStringLiteral("locked"));
    }
};

// One reply as the page would see it, with its JSON already parsed. The `Answer` that the secret
// store's methods take is something else: a callback.
struct Answer {
    bool ok;
    QJsonValue value;
};

class BridgeTest : public ::testing::Test {
protected:
    // m_launch is bound to m_window's log, so m_window has to be declared, and thus built, first.
    // The services hold plain pointers to the fixture's members; bridges are locals of the test
    // bodies and are gone before those members are destroyed.
    BridgeTest() : m_launch(m_window.calls)
    {
        m_services.state = &m_state;
        m_services.events = &m_events;
        m_services.commands = &m_commands;
        m_services.launchAtLogin = &m_launch;
        m_services.secrets = &m_secrets;
        // Stands in for opening a browser: it logs the address and reports success, so a granted
        // opener.openUrl leaves one entry and has no effect outside the test.
        m_services.openUrl = [this](const QUrl& url) {
            m_window.calls << QStringLiteral("open ") + url.toString();
            return true;
        };
        m_services.revealFile = [this](const QString&) {
            m_window.calls << QStringLiteral("reveal");
            return true;
        };
    }

    std::unique_ptr<Bridge> makeBridge(const QString& label)
    {
        // Bridges made in one test share the window, the services and m_answers. Call ids must
        // therefore differ between bridges too, or one bridge's reply replaces the other's.
        auto bridge = std::make_unique<Bridge>(label, &m_window, m_services);
        // No receiver object is given, so Qt runs the lambda directly in the thread that emits,
        // and the connection ends with the bridge.
        QObject::connect(bridge.get(), &Bridge::replied, [this](int id, bool ok, const QString& json) {
            // Replies are JSON text, errors included: the string hi! comes as "hi!" with its
            // quotes, and parsing takes them off before a test compares.
            m_answers[id] = Answer{ok, parseJsonValue(json).value()};
        });
        return bridge;
    }

    // Waits until the answer to `id` arrives (or a few seconds pass).
    std::optional<Answer> answer(int id, int waitMs = 5000)
    {
        // An answer that is already there is returned without running the event loop. Otherwise
        // the loop is pumped here, in the test's own thread, because a task's reply needs it to
        // arrive. An empty result means the time ran out, which some tests expect.
        QElapsedTimer clock;
        clock.start();
        while (!m_answers.contains(id) && clock.elapsed() < waitMs) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        if (!m_answers.contains(id)) return std::nullopt;
        return m_answers.value(id);
    }

    // Declaration order matters: m_launch below keeps a reference into this object.
    FakeWindow m_window;
    FakeLaunchAtLogin m_launch;
    FakeSecretStore m_secrets;
    HostState m_state;
    EventHub m_events;
    CommandRegistry m_commands;
    HostServices m_services;
    // Entries stay for the whole test, so an id used twice would find the older answer at once.
    QHash<int, Answer> m_answers;
};

// The slow task is invoked first and the main-thread command second. If both ran in one queue, the
// answer to 2 could not be there before the answer to 1.
TEST_F(BridgeTest, MainThreadCommandsRunAtOnceAndTaskCommandsOnThePool)
{
    QThread* statusThread = nullptr;
    // Atomic because the pool thread writes it while the test's thread reads it; statusThread
    // needs no such care, as its body has to run on this very thread.
    std::atomic<QThread*> pasteThread{nullptr};
    m_commands.setBody("dictation_status", [&](const CommandContext&, const DecodedArgs&) -> Result<Json> {
        statusThread = QThread::currentThread();
        return QJsonObject{{QStringLiteral("enabled"), true}};
    });
    m_commands.setBody("dictation_paste", [&](const CommandContext&, const DecodedArgs& args) -> Result<Json> {
        pasteThread = QThread::currentThread();
        QThread::msleep(100);  // a task may wait without holding up the event loop
        return args.text("text") + QStringLiteral("!");
    });
    auto bridge = makeBridge(QStringLiteral("main"));

    bridge->invoke(1, QStringLiteral("dictation_paste"), QStringLiteral(R"({"text":"hi"})"));
    bridge->invoke(2, QStringLiteral("dictation_status"), QStringLiteral("{}"));
    // The main-thread command answered before the task did.
    ASSERT_TRUE(m_answers.contains(2));
    // Nothing has pumped the event loop yet, so the answer to 2 was given inside invoke(), while
    // the paste still had its 100 ms to sleep.
    EXPECT_FALSE(m_answers.contains(1));
    EXPECT_EQ(statusThread, QThread::currentThread());

    const auto paste = answer(1);
    ASSERT_TRUE(paste);
    EXPECT_TRUE(paste->ok);
    EXPECT_EQ(paste->value.toString(), QStringLiteral("hi!"));
    EXPECT_NE(pasteThread.load(), QThread::currentThread());
}

TEST_F(BridgeTest, StartingTheMicrophoneNeverWaitsBehindAPaste)
{
    // One thread in the task pool, as on a small machine, held by a paste that waits.
    const int threads = QThreadPool::globalInstance()->maxThreadCount();
    // With a single thread the paste occupies the whole pool: the selection read has to queue
    // behind it, and an audio start that went through the same pool would queue as well.
    QThreadPool::globalInstance()->setMaxThreadCount(1);
    std::promise<void> release;
    // A shared future can be copied into the command body, which then waits on the same promise
    // that the test fulfils further down.
    std::shared_future<void> released = release.get_future().share();
    m_commands.setBody("dictation_paste", [released](const CommandContext&, const DecodedArgs&) -> Result<Json> {
        released.wait();
        return QJsonValue(QJsonValue::Null);
    });
    m_commands.setBody("dictation_read_selection", [](const CommandContext&, const DecodedArgs&) -> Result<Json> {
        return QJsonValue(QStringLiteral("selection"));
    });
    m_commands.setBody("dictation_start_audio", [](const CommandContext&, const DecodedArgs&) -> Result<Json> {
        return QJsonValue(QJsonValue::Null);
    });
    auto bridge = makeBridge(QStringLiteral("main"));
    bridge->invoke(1, QStringLiteral("dictation_paste"), QStringLiteral(R"({"text":"hi"})"));
    bridge->invoke(2, QStringLiteral("dictation_read_selection"), QStringLiteral("{}"));
    bridge->invoke(3, QStringLiteral("dictation_start_audio"), QStringLiteral(R"({"frames":{"__pelmarChannel":1}})"));
    // Checked with EXPECT, not ASSERT: returning early from the test would skip the line that
    // gives the global pool its thread count back.
    const auto started = answer(3, 2000);
    EXPECT_TRUE(started && started->ok) << "the audio start waited behind the paste";
    EXPECT_FALSE(m_answers.contains(2)) << "another task command did wait (the pool was really busy)";
    // Frees the one pool thread: the paste ends and answers 1, then the queued selection read gets
    // its turn and answers 2.
    release.set_value();
    EXPECT_TRUE(answer(1));
    EXPECT_TRUE(answer(2));
    // The pool belongs to the whole process, so a limit of one thread would otherwise stay in
    // force for the tests that follow.
    QThreadPool::globalInstance()->setMaxThreadCount(threads);
}

TEST_F(BridgeTest, ErrorValuesTravelAsTheyAre)
{
    m_commands.setBody("dictation_start_audio", [](const CommandContext& context, const DecodedArgs&) -> Result<Json> {
        // The `frames` argument with its `__pelmarChannel` number reaches the body as a ready
        // channel in the context, not as a plain argument.
        EXPECT_NE(context.frames, nullptr);
        // The error is an object, and the page has to get it as an object: the test reads `code`
        // from the reply, which would fail if the error had been flattened into a message string.
        return Error{QJsonObject{{QStringLiteral("code"), QStringLiteral("no-mic")}, {QStringLiteral("message"), QStringLiteral("m")}}};
    });
    auto bridge = makeBridge(QStringLiteral("main"));
    bridge->invoke(1, QStringLiteral("dictation_start_audio"), QStringLiteral(R"({"frames":{"__pelmarChannel":1}})"));
    const auto result = answer(1);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->ok);
    EXPECT_EQ(result->value.toObject().value(QStringLiteral("code")).toString(), QStringLiteral("no-mic"));
}

// Three ways to be turned down before the body: a missing argument, a name that differs by one
// capital letter, and arguments that are not JSON. Call 2 carries valid arguments, so only its
// name can be the cause.
TEST_F(BridgeTest, RejectedCallsRunNoBody)
{
    int runs = 0;
    m_commands.setBody("dictation_set_enabled", [&](const CommandContext&, const DecodedArgs&) -> Result<Json> {
        ++runs;
        return QJsonValue(QJsonValue::Null);
    });
    auto bridge = makeBridge(QStringLiteral("main"));
    bridge->invoke(1, QStringLiteral("dictation_set_enabled"), QStringLiteral("{}"));
    bridge->invoke(2, QStringLiteral("Dictation_set_enabled"), QStringLiteral(R"({"enabled":true})"));
    bridge->invoke(3, QStringLiteral("dictation_set_enabled"), QStringLiteral("{not json"));
    for (int id : {1, 2, 3}) {
        // Looked up without waiting: a rejection has to be answered within invoke() itself, with
        // no turn of the event loop.
        ASSERT_TRUE(m_answers.contains(id));
        EXPECT_FALSE(m_answers[id].ok);
    }
    EXPECT_EQ(m_answers[1].value.toString(), QStringLiteral("invalid argument `enabled` for command `dictation_set_enabled`: missing"));
    // Counted over all three calls, so one body run would show even if its reply was an error.
    EXPECT_EQ(runs, 0);
}

TEST_F(BridgeTest, OperationsOutsideTheWindowsSetAreRefusedWithoutSideEffects)
{
    // One operation tried from one window. A granted row must be an operation that leaves exactly
    // one entry in the shared log, since that is what the loop checks.
    struct Case {
        const char* label;
        const char* op;
        const char* args;
        bool granted;
    };
    const Case cases[] = {
        {"pill", "window.setSize", R"({"width":400,"height":400})", false},
        {"pill", "window.startDragging", "{}", false},
        {"pill", "autostart.enable", "{}", false},
        {"pill", "autostart.disable", "{}", false},
        {"pill", "autostart.isEnabled", "{}", false},
        {"pill", "opener.openUrl", R"({"url":"https://pelmar.app"})", false},
        {"pill", "opener.revealItemInDir", R"({"path":"/tmp"})", false},
        {"pill", "http.fetch", R"({"url":"http://127.0.0.1:1/api/desktop/x"})", false},
        {"pill", "http.readBody", R"({"rid":1})", false},
        {"pill", "http.cancel", R"({"rid":1})", false},
        {"main", "window.setPosition", R"({"x":1,"y":2})", false},
        {"pill", "window.setPosition", R"({"x":1,"y":2})", true},
        {"pill", "window.show", "{}", true},
        {"pill", "window.hide", "{}", true},
        {"pill", "window.setAlwaysOnTop", R"({"alwaysOnTop":true})", true},
        {"main", "window.setSize", R"({"width":360,"height":640})", true},
        {"main", "window.startDragging", "{}", true},
        {"main", "autostart.enable", "{}", true},
        {"main", "opener.openUrl", R"({"url":"https://pelmar.app"})", true},
    };
    // Runs on across the rows, because m_answers keeps the earlier replies and a repeated id would
    // return the previous row's result.
    int id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.label) + " " + c.op);
        // The log is emptied before each row, so what it holds afterwards comes from this
        // operation alone.
        m_window.calls.clear();
        auto bridge = makeBridge(QString::fromLatin1(c.label));
        bridge->operation(id, QString::fromLatin1(c.op), QString::fromLatin1(c.args));
        const auto result = answer(id++);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->ok, c.granted) << toJsonText(result->value).toStdString();
        if (c.granted) {
            EXPECT_EQ(m_window.calls.size(), 1);
        } else {
            // The wording matters, not just the failure: it tells a capability refusal from a
            // failure for another reason. For the http rows it is the only evidence, as no fake
            // here logs a request.
            EXPECT_TRUE(result->value.toString().contains(u"is not allowed in window"));
            EXPECT_TRUE(m_window.calls.isEmpty()) << m_window.calls.join(u',').toStdString();
        }
    }
}

// A page that is not trusted gets silence, not an error. `window.show` is granted to the main
// window, so the empty log shows that the trust check comes before the operation is carried out.
TEST_F(BridgeTest, AForeignDocumentGetsNoAnswer)
{
    m_window.trusted = false;
    auto bridge = makeBridge(QStringLiteral("main"));
    bridge->invoke(1, QStringLiteral("dictation_status"), QStringLiteral("{}"));
    bridge->operation(2, QStringLiteral("window.show"), QStringLiteral("{}"));
    // Here the timeout is the expected result, so the wait is kept to 200 ms instead of the usual
    // five seconds.
    EXPECT_FALSE(answer(1, 200));
    EXPECT_FALSE(answer(2, 200));
    EXPECT_TRUE(m_window.calls.isEmpty());
}

// Delivery depends on two things: the page must have listened to the name, and an emitTo must
// carry its label. The event loop is never pumped here, so events have to arrive within the
// emitting call.
TEST_F(BridgeTest, EventsReachOnlyListenedNamesAndLabels)
{
    auto main = makeBridge(QStringLiteral("main"));
    auto pill = makeBridge(QStringLiteral("pill"));
    QStringList seenMain;
    QStringList seenPill;
    QObject::connect(main.get(), &Bridge::eventArrived, [&](const QString& n, const QString& p) { seenMain << n + u'=' + p; });
    QObject::connect(pill.get(), &Bridge::eventArrived, [&](const QString& n, const QString& p) { seenPill << n + u'=' + p; });
    main->operation(1, QStringLiteral("event.listen"), QStringLiteral(R"({"event":"dictation:hotkey"})"));
    pill->operation(2, QStringLiteral("event.listen"), QStringLiteral(R"({"event":"dictation:hotkey"})"));
    pill->operation(3, QStringLiteral("event.listen"), QStringLiteral(R"({"event":"dictation:pill"})"));
    // The main page listens to the pill's event as well. That it still sees nothing of event 5 is
    // then due to the target label and not to a missing listener.
    main->operation(4, QStringLiteral("event.listen"), QStringLiteral(R"({"event":"dictation:pill"})"));

    ASSERT_TRUE(m_events.emitAll(QStringLiteral("dictation:hotkey"),
                                 QJsonValue(QJsonObject{{QStringLiteral("action"), QStringLiteral("arm")}})).ok());
    // No page listened to this name, so it must show up in neither list.
    ASSERT_TRUE(m_events.emitAll(QStringLiteral("dictation:enabled"), QJsonValue(true)).ok());
    main->operation(5, QStringLiteral("event.emitTo"),
                    QStringLiteral(R"({"target":"pill","event":"dictation:pill","payload":{"phase":"idle"}})"));
    // Only the main page stops listening. The hotkey event sent next, with payload 2, must reach
    // the pill alone, which gives the pill three entries and the main page one.
    main->operation(6, QStringLiteral("event.unlisten"), QStringLiteral(R"({"event":"dictation:hotkey"})"));
    ASSERT_TRUE(m_events.emitAll(QStringLiteral("dictation:hotkey"), QJsonValue(2)).ok());

    EXPECT_EQ(seenMain, QStringList{QStringLiteral(R"(dictation:hotkey={"action":"arm"})")});
    EXPECT_EQ(seenPill, (QStringList{QStringLiteral(R"(dictation:hotkey={"action":"arm"})"),
                                     QStringLiteral(R"(dictation:pill={"phase":"idle"})"),
                                     QStringLiteral("dictation:hotkey=2")}));
}

TEST_F(BridgeTest, PairingSecretsForThePetPageOnly)
{
    using Outcome = SecretStore::Outcome;
    auto main = makeBridge(QStringLiteral("main"));
    auto pill = makeBridge(QStringLiteral("pill"));
    // One store outcome and one operation, with the reply expected. A null `answer` means that
    // just success or failure is compared, not the text.
    struct Case {
        const char* name;
        Outcome outcome;
        const char* op;
        const char* args;
        bool ok;
        const char* answer;  // the answer's JSON text
    };
    // The stored bytes come back as one JSON string, with their quotes escaped, not as a parsed
    // object. A system without a store is a normal answer to a read but an error for a write. A
    // refusal is a plain string, while the other two store failures carry a code for the page to
    // act on.
    const Case cases[] = {
        {"nothing stored", Outcome::NotFound, "secrets.read", "{}", true, R"({"available":true,"value":null})"},
        {"stored", Outcome::Done, "secrets.read", "{}", true, R"({"available":true,"value":"{\"token\":\"t\"}"})"},
        {"no store", Outcome::Unavailable, "secrets.read", "{}", true, R"({"available":false})"},
        {"store refuses a read", Outcome::Failed, "secrets.read", "{}", false, R"("the credential store refused: locked")"},
        {"a store that does not answer a read", Outcome::NotAnswered, "secrets.read", "{}", false,
         R"({"code":"store-not-answering","message":"The credential store did not answer; it may be locked."})"},
        {"a store that does not answer a write", Outcome::NotAnswered, "secrets.write", R"({"value":"s"})", false,
         R"({"code":"store-not-answering","message":"The credential store did not answer; it may be locked."})"},
        {"written", Outcome::Done, "secrets.write", R"({"value":"s"})", true, "null"},
        {"no store to write to", Outcome::Unavailable, "secrets.write", R"({"value":"s"})", false,
         R"({"code":"no-store","message":"There is no credential store on this system."})"},
        {"removed", Outcome::Done, "secrets.remove", "{}", true, "null"},
        {"no value", Outcome::Done, "secrets.write", "{}", false, nullptr},
        {"a number", Outcome::Done, "secrets.write", R"({"value":5})", false, nullptr},
        {"empty", Outcome::Done, "secrets.write", R"({"value":""})", false, nullptr},
    };
    int id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_secrets.outcome = c.outcome;
        // Set for every row, but the fake hands it out only when the outcome is Done.
        m_secrets.stored = R"({"token":"t"})";
        main->operation(id, QString::fromLatin1(c.op), QString::fromLatin1(c.args));
        const auto result = answer(id++);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->ok, c.ok) << toJsonText(result->value).toStdString();
        if (c.answer) {
            EXPECT_EQ(toJsonText(result->value), QString::fromLatin1(c.answer));
        }
    }
    // One byte past the limit, as each x is one byte in UTF-8. The last row left the outcome at
    // Done, so the store would have accepted it and the refusal must come from the bridge.
    main->operation(id, QStringLiteral("secrets.write"), QStringLiteral(R"({"value":"%1"})").arg(QString(4097, u'x')));
    ASSERT_TRUE(answer(id));
    EXPECT_FALSE(answer(id++)->ok) << "a value over 4096 bytes";
    // Every call went to one entry, whose key the page never chooses.
    for (const QString& asked : std::as_const(m_secrets.asked)) EXPECT_TRUE(asked.contains(u" desktop-pairing")) << asked.toStdString();
    // Makes sure that the loop above did not pass on an empty log, and that the value reaches the
    // store unchanged.
    EXPECT_TRUE(m_secrets.asked.contains(QStringLiteral("write desktop-pairing s")));

    // The pill never reaches the store.
    const qsizetype before = m_secrets.asked.size();
    for (const char* op : {"secrets.read", "secrets.write", "secrets.remove"}) {
        // The argument would be valid for a write, so the refusal cannot be blamed on a missing
        // value.
        pill->operation(id, QString::fromLatin1(op), QStringLiteral(R"({"value":"s"})"));
        const auto refused = answer(id++);
        ASSERT_TRUE(refused);
        EXPECT_FALSE(refused->ok) << op;
    }
    EXPECT_EQ(m_secrets.asked.size(), before);
}

// The pill may use both emit operations, so it is the event's name that gets it refused. The main
// page listens to each name first; a forged event that slipped through would therefore end up in
// `seen`.
TEST_F(BridgeTest, PagesCannotForgeTheHostsEvents)
{
    auto main = makeBridge(QStringLiteral("main"));
    auto pill = makeBridge(QStringLiteral("pill"));
    QStringList seen;
    QObject::connect(main.get(), &Bridge::eventArrived, [&](const QString& n, const QString&) { seen << n; });
    int id = 1;
    for (const char* name : {"dictation:hotkey", "dictation:enabled", "pelmar:settings", "session:locked", "window:covered",
                             "window:composited"}) {
        main->operation(id++, QStringLiteral("event.listen"), QStringLiteral(R"({"event":"%1"})").arg(QLatin1StringView(name)));
        for (const char* op : {"event.emit", "event.emitTo"}) {
            SCOPED_TRACE(std::string(name) + " " + op);
            pill->operation(id, QString::fromLatin1(op),
                            QStringLiteral(R"({"target":"main","event":"%1","payload":{"action":"start"}})").arg(QLatin1StringView(name)));
            const auto refused = answer(id++);
            ASSERT_TRUE(refused);
            EXPECT_FALSE(refused->ok);
            // The exact text is compared to show that the host's claim to the name was the reason,
            // and not a capability or a bad argument.
            EXPECT_EQ(refused->value.toString(), QStringLiteral("the event `%1` is the host's own").arg(QLatin1StringView(name)));
        }
    }
    // The pages' own events still pass.
    main->operation(id++, QStringLiteral("event.listen"), QStringLiteral(R"({"event":"dictation:pill"})"));
    // This name begins with `dictation:` like two of the refused ones and still passes, so the
    // host's events are not told apart by that prefix alone.
    pill->operation(id, QStringLiteral("event.emit"), QStringLiteral(R"({"event":"dictation:pill","payload":1})"));
    ASSERT_TRUE(answer(id));
    EXPECT_TRUE(answer(id)->ok);
    // One entry in all: the permitted event arrived, and none of the twelve forged attempts did.
    EXPECT_EQ(seen, QStringList{QStringLiteral("dictation:pill")});
}

TEST_F(BridgeTest, FramesArriveInOrderUntilThePageReloads)
{
    auto bridge = makeBridge(QStringLiteral("main"));
    std::optional<FramesChannel> channel;
    m_commands.setBody("dictation_start_audio", [&](const CommandContext& context, const DecodedArgs&) -> Result<Json> {
        // Copied out of the context so that the test can go on sending after the command has
        // returned, as a recorder would.
        channel = *context.frames;
        return QJsonValue(QJsonValue::Null);
    });
    bridge->invoke(1, QStringLiteral("dictation_start_audio"), QStringLiteral(R"({"frames":{"__pelmarChannel":9}})"));
    ASSERT_TRUE(answer(1));
    ASSERT_TRUE(channel);

    QList<QByteArray> received;
    QObject::connect(bridge.get(), &Bridge::framesArrived, [&](int id, const QString& base64) {
        // The number the page put into `__pelmarChannel` comes back with every frame, which is how
        // a page can tell its channels apart.
        EXPECT_EQ(id, 9);
        received << QByteArray::fromBase64(base64.toLatin1());
    });
    constexpr int kFrames = 200;
    // The frames are sent from a second thread, which is joined before this one pumps events. All
    // 200 must then arrive, in the order sent and with none dropped.
    std::thread audio([&] {
        // The fill byte is the frame's number. With 200 frames the 256 byte values do not repeat,
        // so a swapped or doubled frame would show in the comparison below.
        for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(channel->send(QByteArray(3204, char(i))));
    });
    audio.join();
    QElapsedTimer clock;
    clock.start();
    while (received.size() < kFrames && clock.elapsed() < 5000) QCoreApplication::processEvents();
    // Stops the test when frames are missing, since the next loop indexes the list up to kFrames.
    ASSERT_EQ(received.size(), kFrames);
    for (int i = 0; i < kFrames; ++i) EXPECT_EQ(received[i], QByteArray(3204, char(i))) << i;

    // After a reload the old page's channel is gone: sends fail quietly.
    bridge->resetPage();
    EXPECT_FALSE(channel->send(QByteArray(4, 'x')));
    // Gives a frame that was queued in spite of the reset the chance to arrive before the count is
    // compared again.
    QCoreApplication::processEvents();
    EXPECT_EQ(received.size(), kFrames);
}

TEST_F(BridgeTest, AnAnswerForAReloadedPageIsDropped)
{
    // Holds the command on its pool thread until the page has been reset; atomic because the two
    // threads share it.
    std::atomic<bool> release{false};
    m_commands.setBody("dictation_read_selection", [&](const CommandContext&, const DecodedArgs&) -> Result<Json> {
        while (!release) QThread::msleep(5);
        return QStringLiteral("selected");
    });
    auto bridge = makeBridge(QStringLiteral("main"));
    bridge->invoke(1, QStringLiteral("dictation_read_selection"), QStringLiteral("{}"));
    // The reset must come before the release. The other way round, the task could finish while its
    // page was still current, and its answer would rightly be delivered.
    bridge->resetPage();
    release = true;
    EXPECT_FALSE(answer(1, 500));
    // The body captures `release` by reference, so the task has to be over before this function's
    // locals go away.
    QThreadPool::globalInstance()->waitForDone();
}

}  // namespace
}  // namespace pelmar
