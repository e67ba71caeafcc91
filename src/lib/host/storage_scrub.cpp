#include "host/storage_scrub.h"

#include <QDir>
#include <QFile>

#include <QElapsedTimer>
#include <QThread>

#include <array>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace pelmar {
namespace leveldb_log {

quint32 crc32c(const char* data, qsizetype size, quint32 seed)
{
    // Castagnoli polynomial, reflected.
    static const std::array<quint32, 256> table = [] {
        std::array<quint32, 256> t{};
        for (quint32 i = 0; i < 256; ++i) {
            quint32 c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    quint32 crc = ~seed;
    for (qsizetype i = 0; i < size; ++i) crc = table[(crc ^ quint8(data[i])) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

quint32 maskedCrc(char type, const QByteArray& data)
{
    const quint32 crc = crc32c(data.constData(), data.size(), crc32c(&type, 1));
    return ((crc >> 15) | (crc << 17)) + 0xa282ead8u;
}

}  // namespace leveldb_log

namespace {

using namespace leveldb_log;

enum RecordType : char { kFull = 1, kFirst = 2, kMiddle = 3, kLast = 4 };

struct Fragment {
    qsizetype offset;  // of the fragment's data in the file
    int length;
    char type;
};

quint32 readU32(const QByteArray& bytes, qsizetype at)
{
    return quint32(quint8(bytes[at])) | quint32(quint8(bytes[at + 1])) << 8 | quint32(quint8(bytes[at + 2])) << 16
           | quint32(quint8(bytes[at + 3])) << 24;
}

void writeU32(QByteArray& bytes, qsizetype at, quint32 value)
{
    for (int i = 0; i < 4; ++i) bytes[at + i] = char((value >> (8 * i)) & 0xFF);
}

// The byte forms a secret may take in a stored value.
QList<QByteArray> formsOf(const QList<QString>& secrets)
{
    QList<QByteArray> forms;
    for (const QString& secret : secrets) {
        if (secret.size() < 8) continue;
        forms << secret.toUtf8();
        forms << QByteArray(reinterpret_cast<const char*>(secret.utf16()), secret.size() * 2);
    }
    return forms;
}

// Erases every form in one logical record (its fragments joined); answers the copies erased.
int scrubRecord(QByteArray& log, const QList<Fragment>& fragments, const QList<QByteArray>& forms)
{
    QByteArray joined;
    for (const Fragment& f : fragments) joined += log.mid(f.offset, f.length);
    int erased = 0;
    for (const QByteArray& form : forms) {
        const bool wide = form.size() >= 2 && form[1] == '\0';
        for (qsizetype at = joined.indexOf(form); at >= 0; at = joined.indexOf(form, at + form.size())) {
            for (qsizetype i = 0; i < form.size(); ++i) joined[at + i] = (wide && i % 2 == 1) ? '\0' : '0';
            ++erased;
        }
    }
    if (erased == 0) return 0;
    qsizetype taken = 0;
    for (const Fragment& f : fragments) {
        const QByteArray part = joined.mid(taken, f.length);
        taken += f.length;
        log.replace(f.offset, f.length, part);
        writeU32(log, f.offset - kHeaderSize, maskedCrc(f.type, part));
    }
    return erased;
}

}  // namespace

int scrubLogBytes(QByteArray& log, const QList<QString>& secrets)
{
    const QList<QByteArray> forms = formsOf(secrets);
    if (forms.isEmpty()) return 0;
    int erased = 0;
    QList<Fragment> pending;
    qsizetype at = 0;
    while (at + kHeaderSize <= log.size()) {
        const qsizetype leftInBlock = kBlockSize - at % kBlockSize;
        if (leftInBlock < kHeaderSize) {  // a block's zero-filled trailer
            at += leftInBlock;
            continue;
        }
        const int length = quint8(log[at + 4]) | quint8(log[at + 5]) << 8;
        const char type = log[at + 6];
        const qsizetype data = at + kHeaderSize;
        if (type == 0 && length == 0) {  // preallocated zeros: the end of what was written
            at += leftInBlock;
            pending.clear();
            continue;
        }
        if (data + length > log.size() || kHeaderSize + length > leftInBlock) break;  // a torn tail
        // Only records whose checksum holds are touched, so nothing damaged is made to look whole.
        const QByteArray payload = log.mid(data, length);
        if (readU32(log, at) != maskedCrc(type, payload)) {
            pending.clear();
            at = data + length;
            continue;
        }
        const Fragment fragment{data, length, type};
        if (type == kFull) {
            erased += scrubRecord(log, {fragment}, forms);
            pending.clear();
        } else if (type == kFirst) {
            pending = {fragment};
        } else if (type == kMiddle && !pending.isEmpty()) {
            pending << fragment;
        } else if (type == kLast && !pending.isEmpty()) {
            pending << fragment;
            erased += scrubRecord(log, pending, forms);
            pending.clear();
        } else {
            pending.clear();
        }
        at = data + length;
    }
    return erased;
}

#ifdef Q_OS_WIN
bool waitForLevelDbClosed(const QString& folder, int timeoutMs)
{
    // The engine locks the file with LockFileEx; a lock through another handle conflicts with
    // it, in this process too.
    const QString lock = folder + QStringLiteral("/LOCK");
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        HANDLE file = ::CreateFileW(reinterpret_cast<const wchar_t*>(lock.utf16()), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) return true;
        OVERLAPPED at{};
        const bool free = ::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at);
        if (free) ::UnlockFileEx(file, 0, 1, 0, &at);
        ::CloseHandle(file);
        if (free) return true;
        if (clock.elapsed() >= timeoutMs) return false;
        QThread::msleep(10);
    }
}
#else
bool waitForLevelDbClosed(const QString& folder, int timeoutMs)
{
    // The engine holds a classic record lock, which a check from this same process cannot see;
    // an open-file-description lock query conflicts with it all the same. Closing any
    // descriptor of the file drops this process's classic locks, the engine's included: the
    // file is opened once, and closed only when the engine is done or the wait is over (the
    // process ends right after).
    const int fd = ::open(QFile::encodeName(folder + QStringLiteral("/LOCK")).constData(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return true;
    QElapsedTimer clock;
    clock.start();
    bool closed = false;
    for (;;) {
        struct flock query {};
        query.l_type = F_WRLCK;
        query.l_whence = SEEK_SET;
        if (::fcntl(fd, F_OFD_GETLK, &query) != 0 || query.l_type == F_UNLCK) {
            closed = true;
            break;
        }
        if (clock.elapsed() >= timeoutMs) break;
        QThread::msleep(10);
    }
    ::close(fd);
    return closed;
}
#endif

ScrubReport scrubLevelDbLogs(const QString& folder, const QList<QString>& secrets)
{
    ScrubReport report;
    const QDir dir(folder);
    for (const QString& name : dir.entryList({QStringLiteral("*.log")}, QDir::Files)) {
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::ReadOnly)) {
            report.error = QStringLiteral("cannot read %1").arg(file.fileName());
            continue;
        }
        QByteArray bytes = file.readAll();
        file.close();
        const int erased = scrubLogBytes(bytes, secrets);
        if (erased == 0) continue;
        // In place: a new file beside it would leave the old bytes in the freed blocks just the same.
        if (!file.open(QIODevice::ReadWrite) || file.write(bytes) != bytes.size() || !file.flush()) {
            report.error = QStringLiteral("cannot write %1").arg(file.fileName());
            continue;
        }
        file.close();
        ++report.filesChanged;
        report.copiesErased += erased;
    }
    return report;
}

}  // namespace pelmar
