// The page-storage scrub over log files written here in LevelDB's log format.

#include "host/storage_scrub.h"

#include <QTemporaryDir>
#include <QFile>

#include <gtest/gtest.h>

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

TEST(StorageScrub, RewritesTheLogFilesOfAFolderInPlace)
{
    QTemporaryDir dir;
    QByteArray log;
    addRecord(log, QByteArray("v") + kToken.toUtf8());
    for (const char* name : {"000003.log", "000004.ldb"}) {
        QFile file(dir.filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(log);
    }
    const ScrubReport report = scrubLevelDbLogs(dir.path(), {kToken});
    EXPECT_EQ(report.filesChanged, 1);
    EXPECT_EQ(report.copiesErased, 1);
    EXPECT_TRUE(report.error.isEmpty());
    QFile scrubbed(dir.filePath(QStringLiteral("000003.log")));
    ASSERT_TRUE(scrubbed.open(QIODevice::ReadOnly));
    EXPECT_FALSE(scrubbed.readAll().contains(kToken.toUtf8()));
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
