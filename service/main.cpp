// The local Pelmar service: pairing, pet state and dictation for the companion on this
// machine, with real offline speech recognition.
//   pelmar-service [--port N] [--data FOLDER] [--stream none|soniox|live] (--help lists the test faults)
// It listens on 127.0.0.1 only.

#include "database.h"
#include "server.h"
#include "transcriber.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("pelmar-service"));
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("Port to listen on (default 8787; 0 picks one)."), QStringLiteral("port"), QStringLiteral("8787"));
    const QCommandLineOption data(QStringLiteral("data"), QStringLiteral("Folder of the service's database."), QStringLiteral("folder"));
    const QCommandLineOption weekly(QStringLiteral("free-words"), QStringLiteral("Weekly words of the free plan (default 2000)."), QStringLiteral("words"), QStringLiteral("2000"));
    const QCommandLineOption codeLifetime(QStringLiteral("code-lifetime-ms"), QStringLiteral("How long a pairing code stays valid (default ten minutes)."), QStringLiteral("ms"), QStringLiteral("600000"));
    const QCommandLineOption stream(QStringLiteral("stream"), QStringLiteral("Live stream the sessions offer from now on: none, soniox or live (kept with the data; none at first)."), QStringLiteral("kind"));
    const QCommandLineOption control(QStringLiteral("control"), QStringLiteral("Tests: change the faults at run time through POST /control/faults."));
    const QCommandLineOption replyDelay(QStringLiteral("reply-delay-ms"), QStringLiteral("Tests: hold every reply back this long."), QStringLiteral("ms"), QStringLiteral("0"));
    const QCommandLineOption failUploads(QStringLiteral("fail-uploads"), QStringLiteral("Tests: answer this many chunk uploads with --fail-status."), QStringLiteral("count"), QStringLiteral("0"));
    const QCommandLineOption failStatus(QStringLiteral("fail-status"), QStringLiteral("Tests: the status of failed uploads (default 503)."), QStringLiteral("status"), QStringLiteral("503"));
    const QCommandLineOption dropStream(QStringLiteral("drop-stream-after-ms"), QStringLiteral("Tests: close every live stream after this long."), QStringLiteral("ms"), QStringLiteral("0"));
    const QCommandLineOption closeReason(QStringLiteral("close-reason"), QStringLiteral("Tests: the reason given when a stream is dropped."), QStringLiteral("text"), QString());
    parser.addOptions({port, data, weekly, codeLifetime, stream, control, failUploads, failStatus, replyDelay, dropStream, closeReason});
    parser.process(app);

    const QString folder = parser.isSet(data) ? parser.value(data) : QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "pelmar-service: cannot create %s\n", qPrintable(folder));
        return 1;
    }
    pelmar::service::Database database;
    QString error;
    if (!database.open(folder + QStringLiteral("/service.sqlite"), error)) {
        std::fprintf(stderr, "pelmar-service: %s\n", qPrintable(error));
        return 1;
    }
    pelmar::service::Transcriber transcriber;
    if (!transcriber.ready()) {
        std::fprintf(stderr, "pelmar-service: %s\n", qPrintable(transcriber.error()));
        return 1;
    }
    pelmar::service::ServiceOptions options;
    options.freeWeeklyWords = parser.value(weekly).toLongLong();
    options.pairCodeLifetimeMs = parser.value(codeLifetime).toLongLong();
    if (parser.isSet(stream)) {
        const QString streamKind = parser.value(stream);
        if (streamKind != u"none" && streamKind != u"soniox" && streamKind != u"live") {
            std::fprintf(stderr, "pelmar-service: --stream takes none, soniox or live\n");
            return 1;
        }
        options.stream = streamKind;
    }
    options.control = parser.isSet(control);
    options.faults.failUploads = parser.value(failUploads).toInt();
    options.faults.failStatus = parser.value(failStatus).toInt();
    options.faults.replyDelayMs = parser.value(replyDelay).toInt();
    options.faults.stream.dropAfterMs = parser.value(dropStream).toInt();
    options.faults.stream.closeReason = parser.value(closeReason);
    pelmar::service::Server server(database, transcriber, options);
    const quint16 listening = server.listen(QHostAddress::LocalHost, quint16(parser.value(port).toUInt()));
    if (listening == 0) {
        std::fprintf(stderr, "pelmar-service: cannot listen on 127.0.0.1:%s\n", qPrintable(parser.value(port)));
        return 1;
    }
    std::printf("pelmar-service listening on http://127.0.0.1:%u\n", unsigned(listening));
    std::fflush(stdout);
    return app.exec();
}
