#pragma once
// The local stand-in for the Pelmar service: the desktop API (pairing, pet state, account),
// the dictation API (sessions, chunk transcription, finish with the write-up, settings,
// usage, models) and the page where the user confirms a pairing.
//
// Thread rule: everything runs on the thread of the Qt event loop.

#include "database.h"
#include "streams.h"
#include "transcriber.h"

#include <QHash>
#include <QHttpServer>
#include <QJsonObject>

#include <optional>

namespace pelmar::service {

struct ServiceOptions {
    qint64 freeWeeklyWords = 2000;
    qint64 pairCodeLifetimeMs = 10 * 60 * 1000;
    QString stream;         // the live stream sessions offer: "" (none), "soniox" or "live"
    int failUploads = 0;    // answer this many chunk uploads with `failStatus` (tests)
    int failStatus = 503;
    StreamFaults streamFaults;
};

class Server {
public:
    Server(Database& database, Transcriber& transcriber, ServiceOptions options);

    // Listens on `address`:`port` (0 picks a free port); answers the port, or 0 on failure.
    quint16 listen(const QHostAddress& address, quint16 port);
    // Listens for live streams (0 picks a free port); answers the port, or 0 on failure.
    quint16 listenForStreams(quint16 port) { return m_streams.listen(port); }

private:
    struct Session {
        QString deviceId;
    };

    void routeDesktop();
    void routeDictation();
    void routePages();

    std::optional<Device> authorised(const QHttpServerRequest& request);
    QHttpServerResponse finish(const QString& id, const QHttpServerRequest& request);
    QJsonObject settings();
    QJsonObject usage();

    Database& m_db;
    Transcriber& m_transcriber;
    ServiceOptions m_options;
    QHttpServer m_http;
    StreamHub m_streams;
    quint16 m_port = 0;
    QHash<QString, Session> m_sessions;
};

}  // namespace pelmar::service
