#pragma once
// Page storage lives in the browser engine's LevelDB, whose log keeps every value ever written
// until the database happens to be compacted: a secret that was once in page storage (as an
// older version kept the pairing tokens) would stay readable on disk long after the page
// erased it. While the database is closed, this overwrites every copy of the given secrets in
// its log files with "0"s, in place and of the same length, and writes each touched record's
// checksum anew, so the log stays valid and every later value is untouched. Secrets in the
// byte forms the engine stores text in are found: Latin-1/UTF-8 and UTF-16LE.
//
// Thread rule: any thread, with the database closed (before the profile opens or after it
// is gone).

#include <QByteArray>
#include <QList>
#include <QString>

namespace pelmar {

struct ScrubReport {
    int filesChanged = 0;
    int copiesErased = 0;
    QString error;  // empty when every log could be read and written
};

// The log format's own pieces, public for tests.
namespace leveldb_log {
constexpr int kBlockSize = 32768;
constexpr int kHeaderSize = 7;
quint32 crc32c(const char* data, qsizetype size, quint32 seed = 0);
quint32 maskedCrc(char type, const QByteArray& data);
}  // namespace leveldb_log

// Scrubs `secrets` (each at least 8 characters; shorter ones are skipped) out of the bytes of
// one log file; answers how many copies were erased.
int scrubLogBytes(QByteArray& log, const QList<QString>& secrets);

// Waits until the engine has closed the LevelDB in `folder` (its "LOCK" file no longer locked;
// the engine closes it on its own thread some time after the profile is deleted), at most
// `timeoutMs`; answers whether it closed. A folder without a database counts as closed. For
// the end of the process only: on Linux, giving up drops the engine's lock with the check's
// own descriptor.
bool waitForLevelDbClosed(const QString& folder, int timeoutMs);

// Scrubs every "*.log" file in `folder` (the engine's "Local Storage/leveldb").
ScrubReport scrubLevelDbLogs(const QString& folder, const QList<QString>& secrets);

}  // namespace pelmar
