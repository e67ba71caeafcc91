#include "core/url_policy.h"

#include <QJsonValue>

#include <utility>

#include <gtest/gtest.h>

namespace pelmar {
namespace {

const QUrl kBase(QStringLiteral("http://127.0.0.1:8787"));

struct UrlCase {
    const char* url;
    const char* normalised;  // nullptr: refused
};

const UrlCase kServiceUrls[] = {
    {"http://127.0.0.1:8787/api/desktop/state", "http://127.0.0.1:8787/api/desktop/state"},
    {"http://127.0.0.1:8787/api/dictation/session/abc/transcribe?x=1",
     "http://127.0.0.1:8787/api/dictation/session/abc/transcribe?x=1"},
    {"HTTP://127.0.0.1:8787/api/desktop/me", "http://127.0.0.1:8787/api/desktop/me"},
    {"http://127.0.0.1:8787/api/desktop/", "http://127.0.0.1:8787/api/desktop/"},
    // Outside the two API paths.
    {"http://127.0.0.1:8787/api/desktop", nullptr},
    {"http://127.0.0.1:8787/api/desktopx/state", nullptr},
    {"http://127.0.0.1:8787/api/admin/users", nullptr},
    {"http://127.0.0.1:8787/", nullptr},
    {"http://127.0.0.1:8787/API/desktop/state", nullptr},
    // Dot segments, plain and encoded, and encoded slashes and backslashes.
    {"http://127.0.0.1:8787/api/desktop/../admin", nullptr},
    {"http://127.0.0.1:8787/api/desktop/./state", nullptr},
    {"http://127.0.0.1:8787/api/desktop/%2e%2e/admin", nullptr},
    {"http://127.0.0.1:8787/api/desktop/%2E%2E/admin", nullptr},
    {"http://127.0.0.1:8787/api/desktop/.%2e/admin", nullptr},
    {"http://127.0.0.1:8787/api/desktop/..%2fadmin", nullptr},
    {"http://127.0.0.1:8787/api/desktop%2f..%2fadmin", nullptr},
    {"http://127.0.0.1:8787/api/desktop/%5c..%5cadmin", nullptr},
    {"http://127.0.0.1:8787/api/desktop\\..\\admin", nullptr},
    {"http://127.0.0.1:8787/api/desktop//state", nullptr},
    {"http://127.0.0.1:8787/api/desktop/%00", nullptr},
    // Host, port, user-info and scheme tricks.
    {"http://evil.example/api/desktop/state", nullptr},
    {"http://127.0.0.1:8787@evil.example/api/desktop/state", nullptr},
    {"http://user:pw@127.0.0.1:8787/api/desktop/state", nullptr},
    {"http://127.0.0.1.evil.example:8787/api/desktop/state", nullptr},
    {"http://127.0.0.1:8788/api/desktop/state", nullptr},
    {"http://127.0.0.1/api/desktop/state", nullptr},
    {"http://2130706433:8787/api/desktop/state", nullptr},
    {"http://0x7f.0.0.1:8787/api/desktop/state", nullptr},
    {"http://localhost:8787/api/desktop/state", nullptr},
    {"https://127.0.0.1:8787/api/desktop/state", nullptr},
    {"ftp://127.0.0.1:8787/api/desktop/state", nullptr},
    {"//127.0.0.1:8787/api/desktop/state", nullptr},
    {"/api/desktop/state", nullptr},
    {"http:/127.0.0.1:8787/api/desktop/state", nullptr},
    {"http://127.0.0.1:8787/api/desktop/state#frag", nullptr},
    // Whitespace and control characters.
    {"http://127.0.0.1:8787/api/desktop/state\r\nHost: evil", nullptr},
    {" http://127.0.0.1:8787/api/desktop/state", nullptr},
    {"http://127.0.0.1:8787/api/desktop/st ate", nullptr},
    {"http://127.0.0.1:8787/api/desktop/ünicode", nullptr},
    {"", nullptr},
};

TEST(ServiceRequestUrl, OnlyTheTwoApiPathsOfTheServiceAreReached)
{
    for (const UrlCase& c : kServiceUrls) {
        SCOPED_TRACE(c.url);
        const Result<QUrl> checked = checkServiceRequestUrl(QString::fromUtf8(c.url), kBase);
        if (c.normalised == nullptr) {
            ASSERT_FALSE(checked.ok()) << checked.value().toString().toStdString();
            EXPECT_TRUE(checked.error().message().contains(u"refused"));
        } else {
            ASSERT_TRUE(checked.ok()) << checked.error().message().toStdString();
            EXPECT_EQ(checked.value().toString(QUrl::FullyEncoded), QString::fromUtf8(c.normalised));
        }
    }
}

TEST(ServiceRequestUrl, BaseWithPathAndDefaultPort)
{
    const QUrl base(QStringLiteral("https://pelmar.app/service"));
    EXPECT_TRUE(checkServiceRequestUrl(u"https://pelmar.app/service/api/desktop/state", base).ok());
    EXPECT_TRUE(checkServiceRequestUrl(u"https://pelmar.app:443/service/api/desktop/state", base).ok());
    EXPECT_TRUE(checkServiceRequestUrl(u"https://PELMAR.app/service/api/dictation/usage", base).ok());
    EXPECT_FALSE(checkServiceRequestUrl(u"https://pelmar.app/api/desktop/state", base).ok());
    EXPECT_FALSE(checkServiceRequestUrl(u"https://pelmar.app:8443/service/api/desktop/state", base).ok());
    EXPECT_FALSE(checkServiceRequestUrl(u"http://pelmar.app/service/api/desktop/state", base).ok());
}

TEST(OpenUrl, OnlyWebMailAndPhoneLinks)
{
    struct Case {
        const char* url;
        bool ok;
    };
    const Case cases[] = {
        {"https://pelmar.app/pets", true},
        {"http://127.0.0.1:8787/s/abc", true},
        {"mailto:help@pelmar.app", true},
        {"tel:+441234567", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"data:text/html,hi", false},
        {"smb://server/share", false},
        {"pelmar://app/index.html", false},
        {"https://", false},
        {"http:///path", false},
        {"not a url", false},
        {"", false},
        {"https://pelmar.app/\nx", false},
        {"/relative/path", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(checkOpenUrl(QString::fromUtf8(c.url)).ok(), c.ok);
    }
}

TEST(OpenUrl, AMailAddressKeepsOnlyTheMessagesFields)
{
    const std::pair<const char*, const char*> cases[] = {
        {"mailto:help@pelmar.app?subject=Hi%20there&body=Text", "mailto:help@pelmar.app?subject=Hi%20there&body=Text"},
        {"mailto:help@pelmar.app?attach=/etc/passwd", "mailto:help@pelmar.app"},
        {"mailto:a@b.c?subject=x&Attachment=~/.ssh/id_rsa&cc=d@e.f", "mailto:a@b.c?subject=x&cc=d@e.f"},
        {"mailto:a@b.c?ATTACH=x&BCC=g@h.i&To=j@k.l", "mailto:a@b.c?BCC=g@h.i&To=j@k.l"},
        {"mailto:a@b.c", "mailto:a@b.c"},
    };
    for (const auto& [raw, expected] : cases) {
        SCOPED_TRACE(raw);
        const Result<QUrl> url = checkOpenUrl(QString::fromUtf8(raw));
        ASSERT_TRUE(url.ok());
        EXPECT_EQ(url.value().toString(QUrl::FullyEncoded), QString::fromUtf8(expected));
    }
}

TEST(RequestHeaders, NoLineBreaksAndNoHostOrCookie)
{
    struct Case {
        const char* name;
        const char* value;
        bool ok;
    };
    const Case cases[] = {
        {"authorization", "Bearer abc", true},
        {"Content-Type", "application/json", true},
        {"x-part-index", "3", true},
        {"Host", "evil.example", false},
        {"host", "127.0.0.1", false},
        {"COOKIE", "a=b", false},
        {"x-test", "a\r\nInjected: yes", false},
        {"x-test", "a\nb", false},
        {"bad name", "x", false},
        {"bad:name", "x", false},
        {"x\r\nInjected", "x", false},
        {"", "x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.value);
        EXPECT_EQ(checkRequestHeader(QString::fromUtf8(c.name), QString::fromUtf8(c.value)).ok(), c.ok);
    }
    EXPECT_FALSE(checkRequestHeader(u"x-test", QStringView(u"a\0b", 3)).ok());
}

TEST(RequestHeaders, ConnectionHeadersAreTheHostsOwn)
{
    for (const char* name : {"Content-Length", "transfer-encoding", "Connection", "Keep-Alive", "TE", "Trailer", "Upgrade",
                             "Proxy-Connection"}) {
        EXPECT_TRUE(isConnectionHeader(QString::fromLatin1(name))) << name;
    }
    for (const char* name : {"Content-Type", "Authorization", "Accept", "X-Content-Length", "Tea"}) {
        EXPECT_FALSE(isConnectionHeader(QString::fromLatin1(name))) << name;
    }
}

TEST(ProxyTimeout, WholeMillisecondsUpToFiveMinutesElseThirtySeconds)
{
    const std::pair<QJsonValue, int> cases[] = {
        {QJsonValue(1500), 1500},          {QJsonValue(1), 1},          {QJsonValue(300000), 300000},
        {QJsonValue(300001), 30000},       {QJsonValue(0), 30000},      {QJsonValue(-5), 30000},
        {QJsonValue(12.5), 30000},         {QJsonValue("1500"), 30000}, {QJsonValue(QJsonValue::Undefined), 30000},
        {QJsonValue(QJsonValue::Null), 30000},
    };
    for (const auto& [requested, expected] : cases) {
        EXPECT_EQ(proxyTimeoutMs(requested), expected) << requested.toVariant().toString().toStdString();
    }
}

TEST(HttpMethods, CommonMethodsOnly)
{
    for (const char* method : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"}) {
        EXPECT_TRUE(checkHttpMethod(QString::fromLatin1(method)).ok()) << method;
    }
    for (const char* method : {"get", "TRACE", "CONNECT", "GET /x HTTP/1.1\r\n", ""}) {
        EXPECT_FALSE(checkHttpMethod(QString::fromLatin1(method)).ok()) << method;
    }
}

TEST(EventNames, LettersDigitsAndFourPunctuationMarks)
{
    for (const char* name : {"dictation:hotkey", "dictation:enabled", "pelmar:settings", "dictation:pill", "a-b/c_d:1"}) {
        EXPECT_TRUE(isValidEventName(QString::fromLatin1(name))) << name;
    }
    for (const char* name : {"", "with space", "dot.name", "semi;colon", "new\nline", "ümlaut"}) {
        EXPECT_FALSE(isValidEventName(QString::fromUtf8(name))) << name;
    }
}

}  // namespace
}  // namespace pelmar
