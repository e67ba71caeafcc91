// The page-storage scrub over log files and tables written here in LevelDB's formats.

#include "host/storage_scrub.h"

#include <QTemporaryDir>
#include <QFile>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace pelmar {
namespace {

using namespace leveldb_log;

// Appends one logical record the way LevelDB's log writer does: fragments that never cross a
// block, a zero trailer where a block has no room left for a header.
void addRecord(QByteArray& log, QByteArray data)
{
    bool begin = true;
    do {
        qsizetype left = kBlockSize - log.size() % kBlockSize;
        if (left < kHeaderSize) {
            log.append(QByteArray(left, '\0'));
            left = kBlockSize;
        }
        const qsizetype n = std::min<qsizetype>(left - kHeaderSize, data.size());
        const bool end = n == data.size();
        const char type = begin && end ? 1 : begin ? 2 : end ? 4 : 3;
        const QByteArray part = data.left(n);
        const quint32 crc = maskedCrc(type, part);
        for (int i = 0; i < 4; ++i) log.append(char((crc >> (8 * i)) & 0xFF));
        log.append(char(n & 0xFF)).append(char(n >> 8)).append(type).append(part);
        data.remove(0, n);
        begin = false;
    } while (!data.isEmpty());
}

// Every fragment's checksum holds.
bool checksumsHold(const QByteArray& log)
{
    qsizetype at = 0;
    while (at + kHeaderSize <= log.size()) {
        const qsizetype left = kBlockSize - at % kBlockSize;
        if (left < kHeaderSize) {
            at += left;
            continue;
        }
        const int length = quint8(log[at + 4]) | quint8(log[at + 5]) << 8;
        const quint32 stored = quint32(quint8(log[at])) | quint32(quint8(log[at + 1])) << 8 |
                               quint32(quint8(log[at + 2])) << 16 | quint32(quint8(log[at + 3])) << 24;
        if (stored != maskedCrc(log[at + 6], log.mid(at + kHeaderSize, length))) return false;
        at += kHeaderSize + length;
    }
    return true;
}

const QString kToken = QStringLiteral("tok3n-abcdefghijklmnop");
const QString kPoll = QStringLiteral("p0ll-qrstuvwxyz012345");

TEST(StorageScrub, Crc32cOfTheStandardCheckString) { EXPECT_EQ(crc32c("123456789", 9), 0xE3069283u); }

TEST(StorageScrub, ErasesEveryFormOfTheSecretsAndLeavesTheLogValid)
{
    struct Case {
        const char* name;
        qsizetype padding;  // bytes of records before the one with the secrets
        bool wide;          // the value stored as UTF-16LE
    };
    const Case cases[] = {
        {"in one record", 0, false},
        {"stored as UTF-16", 0, true},
        {"split over two blocks", kBlockSize - 40, false},
        {"split over two blocks, UTF-16", kBlockSize - 60, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray log;
        if (c.padding > 0) addRecord(log, QByteArray(c.padding - kHeaderSize, 'p'));
        const QString value = QStringLiteral(R"({"deviceId":"d1","token":"%1","pollToken":"%2"})").arg(kToken, kPoll);
        const QByteArray stored = c.wide ? QByteArray(reinterpret_cast<const char*>(value.utf16()), value.size() * 2) : value.toUtf8();
        addRecord(log, QByteArray("_pelmar-desktop-pair-v1") + stored);
        addRecord(log, QByteArray(R"({"deviceId":"d1","paired":true})"));  // the later value, no secret
        const QByteArray before = log;

        EXPECT_EQ(scrubLogBytes(log, {kToken, kPoll}), 2);
        EXPECT_EQ(log.size(), before.size());
        EXPECT_TRUE(checksumsHold(log));
        const QList<QByteArray> gone = {kToken.toUtf8(), kPoll.toUtf8(), QByteArray(reinterpret_cast<const char*>(kToken.utf16()), 20)};
        for (const QByteArray& secret : gone) EXPECT_FALSE(log.contains(secret));
        EXPECT_TRUE(log.contains(R"({"deviceId":"d1","paired":true})"));
        EXPECT_TRUE(log.contains(c.wide ? QByteArray("d\0""1", 3) : QByteArray(R"("deviceId":"d1")")));
        // Bytes outside the secrets are as they were.
        int differing = 0;
        for (qsizetype i = 0; i < log.size(); ++i) differing += log[i] != before[i];
        EXPECT_LE(differing, kToken.size() + kPoll.size() + 8);  // the secrets, and two checksums
    }
}

TEST(StorageScrub, LeavesDamagedRecordsShortSecretsAndCleanLogsAlone)
{
    QByteArray log;
    addRecord(log, QByteArray("token ") + kToken.toUtf8());
    log[10] = char(log[10] ^ 0x55);  // a torn write: the checksum no longer holds
    const QByteArray damaged = log;
    EXPECT_EQ(scrubLogBytes(log, {kToken}), 0);
    EXPECT_EQ(log, damaged);

    QByteArray clean;
    addRecord(clean, "short secret: abc");
    const QByteArray before = clean;
    EXPECT_EQ(scrubLogBytes(clean, {QStringLiteral("abc")}), 0);
    EXPECT_EQ(clean, before);
}

// ---- tables ----

QByteArray varint(quint64 value)
{
    QByteArray out;
    do {
        out.append(char((value & 0x7F) | (value >= 0x80 ? 0x80 : 0)));
        value >>= 7;
    } while (value != 0);
    return out;
}

QByteArray fixed32(quint32 value)
{
    QByteArray out;
    for (int i = 0; i < 4; ++i) out.append(char((value >> (8 * i)) & 0xFF));
    return out;
}

// A block of entries with whole keys and one restart point, as the table writer lays them out.
QByteArray blockOf(const QList<std::pair<QByteArray, QByteArray>>& entries)
{
    QByteArray block;
    for (const auto& [key, value] : entries) block += varint(0) + varint(key.size()) + varint(value.size()) + key + value;
    return block + fixed32(0) + fixed32(1);
}

// Snappy's elements, for compressed fixtures: a literal, and a copy of `length` bytes from
// `offset` back.
QByteArray literal(const QByteArray& bytes)
{
    const qsizetype n = bytes.size() - 1;
    if (n < 60) return char(n << 2) + bytes;
    if (n < 256) return QByteArray(1, char(60 << 2)) + char(n) + bytes;
    return QByteArray(1, char(61 << 2)) + char(n & 0xFF) + char(n >> 8) + bytes;
}
QByteArray copy(int offset, int length) { return QByteArray(1, char(((length - 1) << 2) | 2)) + char(offset & 0xFF) + char(offset >> 8); }
QByteArray snappy(qsizetype length, const QList<QByteArray>& elements) { return varint(quint64(length)) + elements.join(); }

struct Table {
    QByteArray bytes;
    QList<qsizetype> blocks;  // each data block's offset
};

// A table of the given data blocks (contents as stored, and their compression), with an empty
// meta index, a plain index and the footer.
Table tableOf(const QList<std::pair<QByteArray, char>>& blocks)
{
    Table table;
    QList<std::pair<QByteArray, QByteArray>> index;
    const auto add = [&table](const QByteArray& contents, char type) {
        const qsizetype offset = table.bytes.size();
        table.bytes += contents + type + fixed32(leveldb_table::maskedBlockCrc(contents, type));
        return varint(quint64(offset)) + varint(quint64(contents.size()));
    };
    int n = 0;
    for (const auto& [contents, type] : blocks) {
        table.blocks << table.bytes.size();
        index << std::pair{QByteArray("key") + char('a' + n++), add(contents, type)};
    }
    const QByteArray meta = add(blockOf({}), leveldb_table::kNone);
    const QByteArray handles = meta + add(blockOf(index), leveldb_table::kNone);
    table.bytes += handles + QByteArray(40 - handles.size(), '\0') + fixed32(0x8b80fb57u) + fixed32(0xdb477524u);
    return table;
}

// The data block at `offset` of `table` decoded, when its checksum holds.
std::optional<QByteArray> blockAt(const QByteArray& table, qsizetype offset, qsizetype size)
{
    const QByteArray contents = table.mid(offset, size);
    const char type = table[offset + size];
    if (table.mid(offset + size + 1, 4) != fixed32(leveldb_table::maskedBlockCrc(contents, type))) return std::nullopt;
    if (type == leveldb_table::kNone) return contents;
    QByteArray plain;
    if (!leveldb_table::snappyDecode(contents, plain)) return std::nullopt;
    return plain;
}

TEST(StorageScrubTables, ErasesTheSecretsInPlainAndCompressedBlocksAndKeepsThemValid)
{
    const QByteArray record = "{\"deviceId\":\"d1\",\"token\":\"" + kToken.toUtf8() + "\",\"paired\":true}";
    const QByteArray wide(reinterpret_cast<const char*>(kPoll.utf16()), kPoll.size() * 2);
    const QByteArray plainBlock = blockOf({{"pelmar-desktop-pair-v1", record}, {"other", "kept as it was"}});
    const QByteArray wideBlock = blockOf({{"poll", wide}});
    // The secret stored twice, the second time as a copy of the first.
    const QByteArray twice = "a=" + kToken.toUtf8() + ";b=" + kToken.toUtf8();
    const qsizetype first = 2;
    const QByteArray twiceCompressed = snappy(twice.size(), {literal(twice.left(first + kToken.size() + 3)),
                                                             copy(int(kToken.size() + 3), int(kToken.size()))});
    Table table = tableOf({{plainBlock, leveldb_table::kNone},
                           {snappy(wideBlock.size(), {literal(wideBlock)}), leveldb_table::kSnappy},
                           {twiceCompressed, leveldb_table::kSnappy}});
    const QByteArray before = table.bytes;

    const ScrubReport report = scrubTableBytes(table.bytes, {kToken, kPoll});
    EXPECT_EQ(report.copiesErased, 4);
    EXPECT_EQ(report.copiesLeft, 0);
    EXPECT_TRUE(report.error.isEmpty()) << report.error.toStdString();
    EXPECT_EQ(table.bytes.size(), before.size());
    EXPECT_FALSE(table.bytes.contains(kToken.toUtf8()));
    EXPECT_FALSE(table.bytes.contains(wide));

    const std::optional<QByteArray> one = blockAt(table.bytes, table.blocks[0], plainBlock.size());
    ASSERT_TRUE(one) << "the plain block's checksum";
    QByteArray expected = plainBlock;
    expected.replace(kToken.toUtf8(), QByteArray(kToken.size(), '0'));
    EXPECT_EQ(*one, expected) << "everything else in the block as it was";
    const std::optional<QByteArray> two = blockAt(table.bytes, table.blocks[1], table.blocks[2] - table.blocks[1] - 5);
    ASSERT_TRUE(two) << "the compressed block decodes, its checksum holds";
    EXPECT_EQ(two->size(), wideBlock.size());
    const std::optional<QByteArray> three = blockAt(table.bytes, table.blocks[2], twiceCompressed.size());
    ASSERT_TRUE(three);
    EXPECT_EQ(*three, "a=" + QByteArray(kToken.size(), '0') + ";b=" + QByteArray(kToken.size(), '0'));
}

TEST(StorageScrubTables, LeavesWhatItCannotEraseSafelyAndSaysWhy)
{
    // Other data compressed as a copy of the secret's bytes: erasing the literal would change it.
    const QByteArray data = "t=" + kToken.toUtf8() + ";x=" + kToken.toUtf8().left(8);
    const QByteArray shared = snappy(data.size(), {literal(data.left(2 + kToken.size() + 3)), copy(int(kToken.size() + 3), 8)});
    Table table = tableOf({{shared, leveldb_table::kSnappy}});
    QByteArray bytes = table.bytes;
    ScrubReport report = scrubTableBytes(bytes, {kToken});
    EXPECT_EQ(report.copiesErased, 0);
    EXPECT_EQ(report.copiesLeft, 1);
    EXPECT_EQ(bytes, table.bytes);

    // A block whose checksum does not hold is not touched; bytes that are no table are said so.
    Table damaged = tableOf({{blockOf({{"k", kToken.toUtf8()}}), leveldb_table::kNone}});
    damaged.bytes[damaged.blocks[0] + 1] = char(damaged.bytes[damaged.blocks[0] + 1] ^ 0x20);
    bytes = damaged.bytes;
    report = scrubTableBytes(bytes, {kToken});
    EXPECT_EQ(report.copiesErased, 0);
    EXPECT_EQ(bytes, damaged.bytes);
    for (const QByteArray& other : {QByteArray("too short"), QByteArray(100, 'x'), table.bytes.left(table.bytes.size() - 1)}) {
        bytes = other;
        EXPECT_EQ(scrubTableBytes(bytes, {kToken}).error, QStringLiteral("not a table"));
        EXPECT_EQ(bytes, other);
    }

    // Malformed compressed data is refused, never read past its end.
    QByteArray out;
    for (const QByteArray& bad : {snappy(10, {literal("abc")}), snappy(4, {copy(1, 4)}), QByteArray("\x05\xf0", 2),
                                  snappy(8, {literal("ab"), copy(3, 6)})}) {
        EXPECT_FALSE(leveldb_table::snappyDecode(bad, out)) << bad.toHex().toStdString();
    }
    ASSERT_TRUE(leveldb_table::snappyDecode(snappy(8, {literal("ab"), copy(2, 6)}), out));
    EXPECT_EQ(out, "abababab") << "a copy that overlaps itself";
    // A few bytes that declare a gigabyte are refused before anything is set aside for it.
    QByteArray huge;
    for (const QByteArray& bad : {snappy(1 << 30, {literal("ab"), copy(2, 60)}), snappy(1000, {literal("ab"), copy(2, 60)})}) {
        huge = QByteArray();
        EXPECT_FALSE(leveldb_table::snappyDecode(bad, huge));
        EXPECT_LT(huge.capacity(), 1 << 20) << bad.size() << " bytes reserved " << huge.capacity();
    }
}

TEST(StorageScrub, RewritesTheLogsAndTablesOfAFolderInPlace)
{
    QTemporaryDir dir;
    QByteArray log;
    addRecord(log, QByteArray("v") + kToken.toUtf8());
    const Table table = tableOf({{blockOf({{"k", kToken.toUtf8()}}), leveldb_table::kNone}});
    const QList<std::pair<const char*, QByteArray>> files = {
        {"000003.log", log}, {"000005.ldb", table.bytes}, {"000006.sst", table.bytes}, {"MANIFEST-000001", log}};
    for (const auto& [name, bytes] : files) {
        QFile file(dir.filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    const ScrubReport report = scrubLevelDb(dir.path(), {kToken});
    EXPECT_EQ(report.filesChanged, 3);
    EXPECT_EQ(report.copiesErased, 3);
    EXPECT_TRUE(report.error.isEmpty());
    for (const auto& [name, bytes] : files) {
        QFile scrubbed(dir.filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(scrubbed.open(QIODevice::ReadOnly));
        EXPECT_EQ(scrubbed.readAll().contains(kToken.toUtf8()), std::strcmp(name, "MANIFEST-000001") == 0) << name;
    }
}

// The engine's lock is a classic record lock taken by this same process, on its own thread.
TEST(StorageScrub, WaitsUntilTheDatabaseInThisProcessIsUnlocked)
{
    QTemporaryDir dir;
    EXPECT_TRUE(waitForLevelDbClosed(dir.filePath(QStringLiteral("none")), 0));

    const int fd = ::open(QFile::encodeName(dir.filePath(QStringLiteral("LOCK"))).constData(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(fd, F_SETLK, &lock), 0);
    EXPECT_FALSE(waitForLevelDbClosed(dir.path(), 50));
    // Giving up closed the check's descriptor, which dropped this process's lock: take it again.
    ASSERT_EQ(::fcntl(fd, F_SETLK, &lock), 0);
    EXPECT_FALSE(waitForLevelDbClosed(dir.path(), 20));
    ASSERT_EQ(::fcntl(fd, F_SETLK, &lock), 0);

    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        struct flock unlock {};
        unlock.l_type = F_UNLCK;
        unlock.l_whence = SEEK_SET;
        ::fcntl(fd, F_SETLK, &unlock);
    });
    EXPECT_TRUE(waitForLevelDbClosed(dir.path(), 5000));
    closer.join();
    ::close(fd);
}

}  // namespace
}  // namespace pelmar
