// The local Pelmar service: pairing, pet state and dictation for the companion on this
// machine, with real offline speech recognition.
//   pelmar-service [--port N] [--data FOLDER] [--stream none|soniox|live] (--help lists the test faults)
// It listens on 127.0.0.1 only.

#include "database.h"
#include "server.h"
#include "timing.h"
#include "transcriber.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

#include <QFile>

#include <algorithm>
#include <cstdio>

#include <sys/resource.h>
#include <sys/stat.h>

namespace {

// Every file and folder the service makes is the user's alone (its database holds tokens'
// hashes, pets and chats); a database an older version made is tightened, and so is the
// default folder (a folder given with --data is the user's to set).
void keepPrivate(const QString& folder, bool isDefault)
{
    // Results are ignored on purpose of reach: on a first start the files below do not exist yet,
    // their chmod simply fails, and the umask set in main() covers them when SQLite makes them.
    if (isDefault) ::chmod(QFile::encodeName(folder).constData(), 0700);
    // The -wal and -shm files belong to SQLite's write-ahead log. The first can hold rows not yet
    // copied into the main file, so tightening the database file alone would leave those readable.
    for (const char* name : {"service.sqlite", "service.sqlite-wal", "service.sqlite-shm"}) {
        const QByteArray path = QFile::encodeName(folder + u'/' + QLatin1StringView(name));
        ::chmod(path.constData(), 0600);
    }
}

// Each HTTP connection takes three descriptors; the soft limit is raised to the hard one so a
// burst of connections does not stop the service from answering.
void raiseDescriptorLimit()
{
    rlimit limit{};
    // A process may raise its own soft limit up to the hard one without special rights. With 1024
    // soft and 4096 hard, at three descriptors each, room grows from about 341 connections to
    // about 1365. If either call fails, the old limit stays and the start goes on.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

// Each check that fails on the way up prints one line to stderr and returns 1, before any port is
// open. The umask comes first because it only affects files made after it.
int main(int argc, char** argv)
{
    ::umask(0077);
    raiseDescriptorLimit();
    QCoreApplication app(argc, argv);
    // Must be set before the default folder is looked up below: Qt builds AppDataLocation from the
    // application name, so changing this name moves the default database elsewhere.
    QCoreApplication::setApplicationName(QStringLiteral("pelmar-service"));
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("Port to listen on (default 8787; 0 picks one)."), QStringLiteral("port"), QStringLiteral("8787"));
    const QCommandLineOption data(QStringLiteral("data"), QStringLiteral("Folder of the service's database."), QStringLiteral("folder"));
    const QCommandLineOption weekly(QStringLiteral("free-words"), QStringLiteral("Weekly words of the free plan (default 2000)."), QStringLiteral("words"), QStringLiteral("2000"));
    const QCommandLineOption sessionLifetime(QStringLiteral("session-lifetime-ms"), QStringLiteral("How long a dictation session may stay unfinished (default thirty minutes)."), QStringLiteral("ms"), QStringLiteral("1800000"));
    const QCommandLineOption codeLifetime(QStringLiteral("code-lifetime-ms"), QStringLiteral("How long a pairing code stays valid (default ten minutes)."), QStringLiteral("ms"), QStringLiteral("600000"));
    // Has no default value, unlike the numeric options: isSet() below has to tell "not given" from
    // a chosen kind.
    const QCommandLineOption stream(QStringLiteral("stream"), QStringLiteral("Live stream the sessions offer from now on: none, soniox or live (kept with the data; none at first)."), QStringLiteral("kind"));
    const QCommandLineOption control(QStringLiteral("control"), QStringLiteral("Tests: change the faults at run time through POST /control/faults."));
    const QCommandLineOption replyDelay(QStringLiteral("reply-delay-ms"), QStringLiteral("Tests: hold every reply back this long."), QStringLiteral("ms"), QStringLiteral("0"));
    const QCommandLineOption failUploads(QStringLiteral("fail-uploads"), QStringLiteral("Tests: answer this many chunk uploads with --fail-status."), QStringLiteral("count"), QStringLiteral("0"));
    const QCommandLineOption failStatus(QStringLiteral("fail-status"), QStringLiteral("Tests: the status of failed uploads (default 503)."), QStringLiteral("status"), QStringLiteral("503"));
    const QCommandLineOption dropStream(QStringLiteral("drop-stream-after-ms"), QStringLiteral("Tests: close every live stream after this long."), QStringLiteral("ms"), QStringLiteral("0"));
    const QCommandLineOption closeReason(QStringLiteral("close-reason"), QStringLiteral("Tests: the reason given when a stream is dropped."), QStringLiteral("text"), QString());
    const QCommandLineOption idleTimeout(QStringLiteral("idle-timeout-ms"), QStringLiteral("Tests: close a connection idle this long (default 15000)."), QStringLiteral("ms"), QStringLiteral("15000"));
    const QCommandLineOption bodyTimeout(QStringLiteral("body-timeout-ms"), QStringLiteral("Tests: refuse a request whose body takes longer (default 30000)."), QStringLiteral("ms"), QStringLiteral("30000"));
    const QCommandLineOption logTiming(QStringLiteral("log-timing"), QStringLiteral("Benchmarks: print when each dictation request arrives and is answered."));
    // An option missing from this list is unknown to the parser, and process() ends the program on
    // unknown options. It also exits by itself after --help, so neither case touches the data
    // folder.
    parser.addOptions({port, data, weekly, codeLifetime, sessionLifetime, stream, control, failUploads, failStatus, replyDelay, dropStream, closeReason, idleTimeout, bodyTimeout, logTiming});
    parser.process(app);

    const QString folder = parser.isSet(data) ? parser.value(data) : QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "pelmar-service: cannot create %s\n", qPrintable(folder));
        return 1;
    }
    // Runs before open(), so files left from an earlier start are tightened before they are used
    // again.
    keepPrivate(folder, !parser.isSet(data));
    // Declared before the pool and the server, which makes it the last of the three to be
    // destroyed: the server goes first, then the pool joins its thread, then the database goes.
    pelmar::service::Database database;
    QString error;
    if (!database.open(folder + QStringLiteral("/service.sqlite"), error)) {
        std::fprintf(stderr, "pelmar-service: %s\n", qPrintable(error));
        return 1;
    }
    // The first model is loaded here, on the main thread, so one that cannot load ends the start
    // with its error instead of failing a later dictation.
    auto transcriber = std::make_unique<pelmar::service::Transcriber>();
    if (!transcriber->ready()) {
        std::fprintf(stderr, "pelmar-service: %s\n", qPrintable(transcriber->error()));
        return 1;
    }
    // Takes over the loaded decoder and starts the pool's thread. With a plan of 1 and one idle
    // decoder (1 + 0 < 1 is false) that thread makes nothing yet; lending the decoder leaves none
    // idle, which wakes it to make another.
    pelmar::service::DecoderPool decoders(std::move(transcriber));
    pelmar::service::ServiceOptions options;
    options.freeWeeklyWords = parser.value(weekly).toLongLong();
    options.pairCodeLifetimeMs = parser.value(codeLifetime).toLongLong();
    options.sessionLifetimeMs = parser.value(sessionLifetime).toLongLong();
    if (parser.isSet(stream)) {
        const QString streamKind = parser.value(stream);
        // The parser accepts any text as a value, so the kinds are checked here. The comparison is
        // exact: "Live" is refused.
        if (streamKind != u"none" && streamKind != u"soniox" && streamKind != u"live") {
            std::fprintf(stderr, "pelmar-service: --stream takes none, soniox or live\n");
            return 1;
        }
        options.stream = streamKind;
    }
    options.control = parser.isSet(control);
    pelmar::service::setTimingLog(parser.isSet(logTiming));
    // toInt() gives 0 for text that is not a number; the lower bound turns that, 0 and negative
    // values into 1 ms.
    options.timeouts.idleMs = std::max(1, parser.value(idleTimeout).toInt());
    options.timeouts.bodyMs = std::max(1, parser.value(bodyTimeout).toInt());
    options.faults.failUploads = parser.value(failUploads).toInt();
    options.faults.failStatus = parser.value(failStatus).toInt();
    options.faults.replyDelayMs = parser.value(replyDelay).toInt();
    options.faults.stream.dropAfterMs = parser.value(dropStream).toInt();
    options.faults.stream.closeReason = parser.value(closeReason);
    pelmar::service::Server server(database, decoders, options);
    const quint16 listening = server.listen(QHostAddress::LocalHost, quint16(parser.value(port).toUInt()));
    // 0 means failure here, never a port: for --port 0 a successful listen answers the port that
    // was picked.
    if (listening == 0) {
        std::fprintf(stderr, "pelmar-service: cannot listen on 127.0.0.1:%s\n", qPrintable(parser.value(port)));
        return 1;
    }
    // Prints the port in use, not the one asked for; with --port 0 this line is how a caller
    // learns it.
    std::printf("pelmar-service listening on http://127.0.0.1:%u\n", unsigned(listening));
    // Output to a pipe or file is buffered, and exec() does not return while the service runs:
    // without the flush, a program waiting for this line might not see it.
    std::fflush(stdout);
    return app.exec();
}
