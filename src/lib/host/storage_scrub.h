#pragma once
// Page storage lives in the browser engine's LevelDB, whose log keeps every value ever written
// until the database happens to be compacted, and whose tables keep a value until a later
// compaction drops it: a secret that was once in page storage (as an older version kept the
// pairing tokens) would stay readable on disk long after the page erased it. While the
// database is closed, this overwrites every copy of the given secrets in its log files and
// its tables with "0"s, in place and of the same length, and writes each touched record's or
// block's checksum anew, so the database stays valid and every later value is untouched.
// Secrets in the byte forms the engine stores text in are found: Latin-1/UTF-8 and UTF-16LE.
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
    // Copies in compressed table blocks that could not be erased in place (other data of the
    // block is compressed as references to the secret's bytes); left, never damaged.
    int copiesLeft = 0;
    QString error;  // empty when every file could be read and written
};

// The log format's own pieces, public for tests.
namespace leveldb_log {
constexpr int kBlockSize = 32768;
constexpr int kHeaderSize = 7;
quint32 crc32c(const char* data, qsizetype size, quint32 seed = 0);
quint32 mask(quint32 crc);
quint32 maskedCrc(char type, const QByteArray& data);
}  // namespace leveldb_log

// The table format's own pieces, public for tests.
namespace leveldb_table {
constexpr quint64 kMagic = 0xdb4775248b80fb57ull;
constexpr int kFooterSize = 48;
constexpr int kTrailerSize = 5;  // a block's compression type and checksum
enum Compression : char { kNone = 0, kSnappy = 1 };
quint32 maskedBlockCrc(const QByteArray& contents, char type);
// Snappy's raw format decoded; false when `compressed` is not valid. `origin`, when given,
// gets for every decoded byte the index of the compressed byte it was a literal of, or -1 where
// it was copied from earlier output.
bool snappyDecode(const QByteArray& compressed, QByteArray& out, QList<qsizetype>* origin = nullptr);
}  // namespace leveldb_table

// Scrubs `secrets` (each at least 8 characters; shorter ones are skipped) out of the bytes of
// one log file; answers how many copies were erased.
int scrubLogBytes(QByteArray& log, const QList<QString>& secrets);

// Scrubs `secrets` out of the data blocks of one table file whose checksums hold, stored plain
// or compressed with Snappy; a compressed block is changed only when its secrets' bytes are
// literals that nothing else in the block refers to. `error` says when the bytes are not a table.
ScrubReport scrubTableBytes(QByteArray& table, const QList<QString>& secrets);

// Waits until the engine has closed the LevelDB in `folder` (its "LOCK" file no longer locked;
// the engine closes it on its own thread some time after the profile is deleted), at most
// `timeoutMs`; answers whether it closed. A folder without a database counts as closed. For
// the end of the process only: on Linux, giving up drops the engine's lock with the check's
// own descriptor.
bool waitForLevelDbClosed(const QString& folder, int timeoutMs);

// Scrubs every log ("*.log") and table ("*.ldb", "*.sst") in `folder` (the engine's
// "Local Storage/leveldb").
ScrubReport scrubLevelDb(const QString& folder, const QList<QString>& secrets);

}  // namespace pelmar
