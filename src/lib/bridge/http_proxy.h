#pragma once
// HTTP on behalf of the pet page. Only URLs under the service's two API paths are requested
// (see url_policy.h); each redirect hop is checked the same way before it is followed.
// A request answers its head (status, status text, final URL, headers) first; the page then
// reads the body in chunks until `done`, or cancels.
//
// Thread rule: main thread only. Requests belong to the bridge that sent them; dropOwner()
// aborts them when the page reloads or its window goes.

#include "core/result.h"

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <functional>

class QNetworkAccessManager;
class QNetworkReply;

namespace pelmar {

class HttpProxy : public QObject {
    Q_OBJECT
public:
    using Answer = std::function<void(const Result<QJsonValue>&)>;

    HttpProxy(QUrl serviceBase, const QString& cookieJarPath, QObject* parent = nullptr);
    ~HttpProxy() override;

    // {method, url, headers: [[name, value], ...], body?: {text} | {base64}, timeoutMs?}
    // Connection headers the page names are dropped; the request fails when nothing has moved
    // for `timeoutMs` (30 s when not given).
    void fetch(QObject* owner, const QJsonObject& request, Answer answer);
    // {rid}: answers {data: base64, done: bool}; waits while the body has nothing new yet.
    void readBody(QObject* owner, const QJsonObject& args, Answer answer);
    // {rid}: aborts the request; a read waiting on it fails with "cancelled".
    void cancel(QObject* owner, const QJsonObject& args, Answer answer);
    void dropOwner(QObject* owner);

private:
    struct Request {
        QObject* owner = nullptr;
        QPointer<QNetworkReply> reply;
        Answer headAnswer;   // pending until the head is known
        Answer readAnswer;   // a read waiting for data
        QString failure;     // why the request ended early, if it did
        bool finished = false;
        int timeoutMs = 0;
    };
    static bool timedOut(const Request& request);
    static QString timeoutText(const Request& request);

    void answerHead(int rid);
    void serveRead(int rid);
    void finish(int rid);
    Request* owned(QObject* owner, const QJsonObject& args, int& rid, Answer& answer);

    QUrl m_base;
    QNetworkAccessManager* m_network;
    QHash<int, Request> m_requests;
    int m_nextId = 1;
};

}  // namespace pelmar
