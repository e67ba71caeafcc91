// HTTP through the host against a real HTTP server on loopback.

#include "bridge/http_proxy.h"
#include "core/json_text.h"

#include <QEventLoop>
#include <QHttpServer>
#include <QHttpServerResponse>
#include <QJsonArray>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <optional>

namespace pelmar {
namespace {

// Sends requests through HttpProxy to a small server on loopback and checks what gets through,
// what is refused and what comes back. SetUp adds the routes, starts the server and then builds
// the proxy for its address. The proxy answers through callbacks, which the fixture turns into
// plain return values by running an event loop until the answer is there. A fetch gives a head
// with status, final URL and an id, and the body is then read by that id in chunks. Both calls
// name an owner object, and the id works only for that owner.
class HttpProxyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_server.route("/api/desktop/hello", [](const QHttpServerRequest& request) {
            // Echoes what really arrived, so tests can compare the request as the server saw it.
            // QJsonObject sorts its keys, hence the order auth, body, method in the expected
            // texts.
            QJsonObject seen{{QStringLiteral("auth"), QString::fromUtf8(request.value("authorization"))},
                             {QStringLiteral("method"), request.method() == QHttpServerRequest::Method::Post
                                                            ? QStringLiteral("POST")
                                                            : QStringLiteral("other")},
                             {QStringLiteral("body"), QString::fromUtf8(request.body())}};
            return QHttpServerResponse(seen);
        });
        // 3 << 20 is 3145728 bytes, or 3 MiB.
        m_server.route("/api/dictation/big", [] { return QHttpServerResponse("application/octet-stream", QByteArray(3 << 20, 'x')); });
        m_server.route("/api/desktop/missing", [] {
            return QHttpServerResponse(QJsonObject{{QStringLiteral("error"), QStringLiteral("nope")}},
                                       QHttpServerResponder::StatusCode::NotFound);
        });
        m_server.route("/api/desktop/redirect-inside", [] {
            QHttpServerResponse response(QHttpServerResponder::StatusCode::Found);
            response.setHeader("Location", "/api/desktop/hello");
            return response;
        });
        m_server.route("/api/desktop/redirect-outside-api", [] {
            QHttpServerResponse response(QHttpServerResponder::StatusCode::Found);
            response.setHeader("Location", "/secret");
            return response;
        });
        m_server.route("/api/desktop/redirect-other-host", [this] {
            QHttpServerResponse response(QHttpServerResponder::StatusCode::TemporaryRedirect);
            response.setHeader("Location", QStringLiteral("http://localhost:%1/api/desktop/hello").arg(m_port).toUtf8());
            return response;
        });
        m_server.route("/secret", [this] {
            // Lets tests show that a forbidden path was never asked for, not merely that its
            // answer was withheld.
            ++m_secretHits;
            return QStringLiteral("secret");
        });
        // With no port given the system picks a free one; 0 means that listening failed.
        m_port = m_server.listen(QHostAddress::LocalHost);
        ASSERT_GT(m_port, 0);
        m_base = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_port));
        m_proxy.emplace(m_base, m_dir.filePath(QStringLiteral(".cookies")));
    }

    // Runs one operation and waits for its answer.
    template <class Op>
    Result<QJsonValue> wait(Op op)
    {
        std::optional<Result<QJsonValue>> answer;
        QEventLoop loop;
        // The operation may answer before it returns. quit does nothing to a loop that is not
        // running, so the loop is entered only while the answer is still missing.
        op([&](const Result<QJsonValue>& result) {
            answer = result;
            loop.quit();
        });
        if (!answer) {
            // Ends a wait that gets no answer after 10 s, so the test fails instead of hanging.
            // The timer is bound to the loop and goes away with it.
            QTimer::singleShot(10000, &loop, &QEventLoop::quit);
            loop.exec();
        }
        if (!answer) return Error::text(QStringLiteral("timed out"));
        return *answer;
    }

    Result<QJsonValue> fetch(const QJsonObject& request)
    {
        return wait([&](auto answer) { m_proxy->fetch(&m_owner, request, answer); });
    }

    // Joins the body from its base64 chunks. A failed read is reported and ends the loop with what
    // has come so far.
    QByteArray readAll(int rid)
    {
        QByteArray body;
        for (;;) {
            const auto chunk = wait([&](auto answer) {
                m_proxy->readBody(&m_owner, QJsonObject{{QStringLiteral("rid"), rid}}, answer);
            });
            EXPECT_TRUE(chunk.ok()) << chunk.error().message().toStdString();
            if (!chunk.ok()) return body;
            // Added before `done` is looked at, because the last chunk may still carry data.
            body += QByteArray::fromBase64(chunk.value()[QStringLiteral("data")].toString().toLatin1());
            if (chunk.value()[QStringLiteral("done")].toBool()) return body;
        }
    }

    QString url(const char* path) const { return m_base.toString() + QString::fromLatin1(path); }

    QTemporaryDir m_dir;
    QHttpServer m_server;
    quint16 m_port = 0;
    QUrl m_base;
    QObject m_owner;
    // Filled in SetUp, since the base URL needs the port. Declared after the folder, server and
    // owner, so it is destroyed before them.
    std::optional<HttpProxy> m_proxy;
    int m_secretHits = 0;
};

TEST_F(HttpProxyTest, SendsMethodHeadersAndBodyAndReadsTheAnswer)
{
    const auto head = fetch(QJsonObject{
        {QStringLiteral("method"), QStringLiteral("POST")},
        {QStringLiteral("url"), url("/api/desktop/hello")},
        {QStringLiteral("headers"), QJsonArray{QJsonArray{QStringLiteral("Authorization"), QStringLiteral("Bearer t0k")}}},
        {QStringLiteral("body"), QJsonObject{{QStringLiteral("text"), QStringLiteral("hi there")}}},
    });
    ASSERT_TRUE(head.ok()) << head.error().message().toStdString();
    EXPECT_EQ(head.value()[QStringLiteral("status")].toInt(), 200);
    EXPECT_EQ(head.value()[QStringLiteral("url")].toString(), url("/api/desktop/hello"));
    const QByteArray body = readAll(head.value()[QStringLiteral("rid")].toInt());
    EXPECT_EQ(body, R"({"auth":"Bearer t0k","body":"hi there","method":"POST"})");
}

TEST_F(HttpProxyTest, LargeBodiesArriveWholeInChunks)
{
    const auto head = fetch(QJsonObject{{QStringLiteral("url"), url("/api/dictation/big")}});
    ASSERT_TRUE(head.ok());
    // Comparing the whole body catches a lost or doubled chunk as well as a wrong length.
    EXPECT_EQ(readAll(head.value()[QStringLiteral("rid")].toInt()), QByteArray(3 << 20, 'x'));
}

TEST_F(HttpProxyTest, ErrorStatusesAreAnswersNotFailures)
{
    const auto head = fetch(QJsonObject{{QStringLiteral("url"), url("/api/desktop/missing")}});
    // A 404 is a proper answer with a readable body; an error result is for requests that were
    // refused or got no answer.
    ASSERT_TRUE(head.ok()) << head.error().message().toStdString();
    EXPECT_EQ(head.value()[QStringLiteral("status")].toInt(), 404);
    EXPECT_EQ(readAll(head.value()[QStringLiteral("rid")].toInt()), R"({"error":"nope"})");
}

TEST_F(HttpProxyTest, RedirectsAreFollowedOnlyInsideTheAllowlist)
{
    const auto inside = fetch(QJsonObject{{QStringLiteral("url"), url("/api/desktop/redirect-inside")}});
    ASSERT_TRUE(inside.ok()) << inside.error().message().toStdString();
    EXPECT_EQ(inside.value()[QStringLiteral("status")].toInt(), 200);
    // The URL in the head is the one reached in the end, not the one asked for.
    EXPECT_EQ(inside.value()[QStringLiteral("url")].toString(), url("/api/desktop/hello"));

    // The first target stays on the host but leaves the API paths, the second keeps an allowed
    // path but changes the host. Each must be refused for its own reason.
    for (const char* path : {"/api/desktop/redirect-outside-api", "/api/desktop/redirect-other-host"}) {
        SCOPED_TRACE(path);
        const auto refused = fetch(QJsonObject{{QStringLiteral("url"), url(path)}});
        ASSERT_FALSE(refused.ok()) << toJsonText(refused.value()).toStdString();
        EXPECT_TRUE(refused.error().message().contains(u"redirect refused")) << refused.error().message().toStdString();
    }
    // The redirect was refused before it was followed, so /secret was never asked for.
    EXPECT_EQ(m_secretHits, 0);
}

TEST_F(HttpProxyTest, RefusedRequestsNeverReachTheServer)
{
    struct Case {
        QJsonObject request;
        const char* why;
    };
    // Each request has one thing wrong and `why` is a piece of the error it must give. In the
    // second URL %2e%2e is an encoded "..": two steps up from /api/desktop/ lead to /secret, so
    // the path must be judged as it resolves.
    const Case cases[] = {
        {{{QStringLiteral("url"), url("/secret")}}, "refused"},
        {{{QStringLiteral("url"), url("/api/desktop/%2e%2e/%2e%2e/secret")}}, "refused"},
        {{{QStringLiteral("url"), url("/api/desktop/hello")}, {QStringLiteral("method"), QStringLiteral("TRACE")}},
         "not allowed"},
        {{{QStringLiteral("url"), url("/api/desktop/hello")},
          {QStringLiteral("headers"), QJsonArray{QJsonArray{QStringLiteral("Host"), QStringLiteral("evil")}}}},
         "set by the host only"},
        {{{QStringLiteral("url"), url("/api/desktop/hello")},
          {QStringLiteral("headers"), QJsonArray{QJsonArray{QStringLiteral("x"), QStringLiteral("a\r\nb: c")}}}},
         "line break"},
        {{{QStringLiteral("url"), url("/api/desktop/hello")},
          {QStringLiteral("body"), QJsonObject{{QStringLiteral("base64"), QStringLiteral("!!!")}}}},
         "base64"},
    };
    for (const Case& c : cases) {
        const auto answer = fetch(c.request);
        ASSERT_FALSE(answer.ok());
        EXPECT_TRUE(answer.error().message().contains(QString::fromLatin1(c.why))) << answer.error().message().toStdString();
    }
    EXPECT_EQ(m_secretHits, 0);
}

TEST_F(HttpProxyTest, AnUnreachableServiceFails)
{
    // Listening for a moment and closing again gives a port number on which nothing answers.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();  // nothing listens there any more
    HttpProxy proxy(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)), m_dir.filePath(QStringLiteral("jar")));
    const auto answer = wait([&](auto done) {
        proxy.fetch(&m_owner, QJsonObject{{QStringLiteral("url"), QStringLiteral("http://127.0.0.1:%1/api/desktop/state").arg(port)}}, done);
    });
    ASSERT_FALSE(answer.ok());
    EXPECT_TRUE(answer.error().message().startsWith(u"HTTP request failed")) << answer.error().message().toStdString();
}

// These headers are left out silently and the request goes on, unlike Host, which gets the whole
// request refused. Had the length of 999 been sent, the server would wait for bytes that never
// come.
TEST_F(HttpProxyTest, ConnectionHeadersFromThePageAreDropped)
{
    // A page's own framing would contradict the body the host sends.
    const auto head = fetch(QJsonObject{
        {QStringLiteral("method"), QStringLiteral("POST")},
        {QStringLiteral("url"), url("/api/desktop/hello")},
        {QStringLiteral("headers"), QJsonArray{QJsonArray{QStringLiteral("Content-Length"), QStringLiteral("999")},
                                               QJsonArray{QStringLiteral("Transfer-Encoding"), QStringLiteral("chunked")},
                                               QJsonArray{QStringLiteral("Connection"), QStringLiteral("close")}}},
        {QStringLiteral("body"), QJsonObject{{QStringLiteral("text"), QStringLiteral("hi there")}}},
    });
    ASSERT_TRUE(head.ok()) << head.error().message().toStdString();
    EXPECT_EQ(readAll(head.value()[QStringLiteral("rid")].toInt()), R"({"auth":"","body":"hi there","method":"POST"})");
}

TEST_F(HttpProxyTest, AServiceThatNeverAnswersTimesOut)
{
    // Accepts connections and reads nothing, as a hung service does.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    // The sockets are taken and kept but never read or answered, so the connection stays open
    // until the proxy gives up.
    QList<QTcpSocket*> held;
    QObject::connect(&silent, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* socket = silent.nextPendingConnection()) held.append(socket);
    });
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(silent.serverPort());
    HttpProxy proxy{QUrl(base), m_dir.filePath(QStringLiteral("jar"))};
    const auto answer = wait([&](auto done) {
        // 300 ms show up as "0.3 s" in the error, and are far below the 10 s after which the
        // test's own wait ends.
        proxy.fetch(&m_owner, QJsonObject{{QStringLiteral("url"), base + QStringLiteral("/api/desktop/state")}, {QStringLiteral("timeoutMs"), 300}}, done);
    });
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().message(), QStringLiteral("HTTP request failed: the service did not answer within 0.3 s"));
    // Proves that the connection was made, so the error is about the missing answer and not a
    // refused connection.
    EXPECT_FALSE(held.isEmpty()) << "the request reached the service";
}

TEST_F(HttpProxyTest, RequestsBelongToTheirOwner)
{
    const auto head = fetch(QJsonObject{{QStringLiteral("url"), url("/api/dictation/big")}});
    ASSERT_TRUE(head.ok());
    const int rid = head.value()[QStringLiteral("rid")].toInt();
    QObject stranger;
    // The right id with the wrong owner fails, and the request stays intact: its real owner can
    // still cancel it below.
    const auto foreign = wait([&](auto answer) { m_proxy->readBody(&stranger, QJsonObject{{QStringLiteral("rid"), rid}}, answer); });
    EXPECT_FALSE(foreign.ok());
    const auto cancelled = wait([&](auto answer) { m_proxy->cancel(&m_owner, QJsonObject{{QStringLiteral("rid"), rid}}, answer); });
    EXPECT_TRUE(cancelled.ok());
    // Cancelling ends the id, so even the owner can't read from it any more.
    const auto after = wait([&](auto answer) { m_proxy->readBody(&m_owner, QJsonObject{{QStringLiteral("rid"), rid}}, answer); });
    EXPECT_FALSE(after.ok());
}

}  // namespace
}  // namespace pelmar
