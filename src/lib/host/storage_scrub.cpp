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

// LevelDB stores its checksums masked (so a checksum of data holding checksums stays apart).
quint32 mask(quint32 crc)
{
    return ((crc >> 15) | (crc << 17)) + 0xa282ead8u;
}

quint32 maskedCrc(char type, const QByteArray& data)
{
    return mask(crc32c(data.constData(), data.size(), crc32c(&type, 1)));
}

}  // namespace leveldb_log

namespace leveldb_table {

quint32 maskedBlockCrc(const QByteArray& contents, char type)
{
    return leveldb_log::mask(leveldb_log::crc32c(&type, 1, leveldb_log::crc32c(contents.constData(), contents.size())));
}

}  // namespace leveldb_table

namespace {

using namespace leveldb_log;
using namespace leveldb_table;

bool readVarint(const QByteArray& bytes, qsizetype& at, qsizetype end, quint64& value)
{
    value = 0;
    for (int shift = 0; shift <= 63 && at < end; shift += 7) {
        const quint8 byte = quint8(bytes[at++]);
        value |= quint64(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) return true;
    }
    return false;
}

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

// Overwrites every form in `bytes` with "0"s of its own width; answers the copies erased.
int eraseForms(QByteArray& bytes, const QList<QByteArray>& forms)
{
    int erased = 0;
    for (const QByteArray& form : forms) {
        const bool wide = form.size() >= 2 && form[1] == '\0';
        for (qsizetype at = bytes.indexOf(form); at >= 0; at = bytes.indexOf(form, at + form.size())) {
            for (qsizetype i = 0; i < form.size(); ++i) bytes[at + i] = (wide && i % 2 == 1) ? '\0' : '0';
            ++erased;
        }
    }
    return erased;
}

// Erases every form in one logical record (its fragments joined); answers the copies erased.
int scrubRecord(QByteArray& log, const QList<Fragment>& fragments, const QList<QByteArray>& forms)
{
    QByteArray joined;
    for (const Fragment& f : fragments) joined += log.mid(f.offset, f.length);
    const int erased = eraseForms(joined, forms);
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

namespace leveldb_table {

bool snappyDecode(const QByteArray& in, QByteArray& out, QList<qsizetype>* origin)
{
    out.clear();
    if (origin) origin->clear();
    qsizetype at = 0;
    quint64 length = 0;
    if (!readVarint(in, at, in.size(), length) || length > (quint64(1) << 30)) return false;
    // No element makes more than 64 bytes of 3 (a copy with a two-byte offset): a declared
    // length past that is damage, and reserving it would let a few bytes claim a gigabyte.
    if (length > quint64(in.size()) * 22) return false;
    out.reserve(qsizetype(length));
    const auto byteAt = [&in](qsizetype i) { return quint64(quint8(in[i])); };
    while (at < in.size()) {
        const quint8 tag = quint8(in[at++]);
        quint64 size = 0;
        quint64 offset = 0;
        if ((tag & 3) == 0) {  // a literal: its length in the tag or in 1 to 4 bytes after it
            size = tag >> 2;
            if (size >= 60) {
                const int extra = int(size) - 59;
                if (at + extra > in.size()) return false;
                size = 0;
                for (int i = 0; i < extra; ++i) size |= byteAt(at + i) << (8 * i);
                at += extra;
            }
            size += 1;
            if (quint64(in.size() - at) < size || quint64(out.size()) + size > length) return false;
            if (origin) {
                for (quint64 i = 0; i < size; ++i) origin->append(at + qsizetype(i));
            }
            out.append(in.constData() + at, qsizetype(size));
            at += qsizetype(size);
            continue;
        }
        // A copy of earlier output: its length and how far back, in 1, 2 or 4 bytes.
        const int offsetBytes = (tag & 3) == 1 ? 1 : (tag & 3) == 2 ? 2 : 4;
        if (at + offsetBytes > in.size()) return false;
        if ((tag & 3) == 1) {
            size = 4 + ((tag >> 2) & 7);
            offset = (quint64(tag >> 5) << 8) | byteAt(at);
        } else {
            size = (tag >> 2) + 1;
            for (int i = 0; i < offsetBytes; ++i) offset |= byteAt(at + i) << (8 * i);
        }
        at += offsetBytes;
        if (offset == 0 || offset > quint64(out.size()) || quint64(out.size()) + size > length) return false;
        for (quint64 i = 0; i < size; ++i) {
            out.append(out[out.size() - qsizetype(offset)]);  // byte by byte: a copy may overlap itself
            if (origin) origin->append(-1);
        }
    }
    return quint64(out.size()) == length;
}

}  // namespace leveldb_table

namespace {

struct BlockHandle {
    qsizetype offset = 0;
    qsizetype size = 0;
};

bool readHandle(const QByteArray& bytes, qsizetype& at, qsizetype end, qsizetype fileSize, BlockHandle& handle)
{
    quint64 offset = 0;
    quint64 size = 0;
    if (!readVarint(bytes, at, end, offset) || !readVarint(bytes, at, end, size)) return false;
    if (offset > quint64(fileSize) || size > quint64(fileSize) || offset + size + kTrailerSize > quint64(fileSize)) return false;
    handle = {qsizetype(offset), qsizetype(size)};
    return true;
}

// A block's contents as stored and decoded, when its checksum holds and its compression is known.
bool readBlock(const QByteArray& table, const BlockHandle& handle, QByteArray& plain, QList<qsizetype>* origin)
{
    const QByteArray contents = table.mid(handle.offset, handle.size);
    const char type = table[handle.offset + handle.size];
    if (readU32(table, handle.offset + handle.size + 1) != maskedBlockCrc(contents, type)) return false;
    if (type == kNone) {
        plain = contents;
        if (origin) {
            origin->clear();
            for (qsizetype i = 0; i < contents.size(); ++i) origin->append(i);
        }
        return true;
    }
    return type == kSnappy && snappyDecode(contents, plain, origin);
}

// Erases the forms in one data block. A compressed block keeps its compression: the literal
// bytes of each copy are overwritten, and the block is written only if it then decodes to
// exactly the block with the copies erased (nothing else in it referred to those bytes).
void scrubBlock(QByteArray& table, const BlockHandle& handle, const QList<QByteArray>& forms, ScrubReport& report)
{
    QByteArray plain;
    QList<qsizetype> origin;
    if (!readBlock(table, handle, plain, &origin)) return;
    QByteArray wanted = plain;
    const int erased = eraseForms(wanted, forms);
    if (erased == 0) return;
    const char type = table[handle.offset + handle.size];
    QByteArray contents = table.mid(handle.offset, handle.size);
    for (qsizetype i = 0; i < plain.size(); ++i) {
        if (wanted[i] != plain[i] && origin[i] >= 0) contents[origin[i]] = wanted[i];
    }
    QByteArray decoded;
    if (type == kSnappy && (!snappyDecode(contents, decoded) || decoded != wanted)) {
        report.copiesLeft += erased;
        return;
    }
    table.replace(handle.offset, handle.size, contents);
    writeU32(table, handle.offset + handle.size + 1, maskedBlockCrc(contents, type));
    report.copiesErased += erased;
}

}  // namespace

ScrubReport scrubTableBytes(QByteArray& table, const QList<QString>& secrets)
{
    ScrubReport report;
    const QList<QByteArray> forms = formsOf(secrets);
    if (forms.isEmpty()) return report;
    const qsizetype size = table.size();
    const auto notATable = [&report] {
        report.error = QStringLiteral("not a table");
        return report;
    };
    if (size < kFooterSize || (quint64(readU32(table, size - 4)) << 32 | readU32(table, size - 8)) != kMagic) return notATable();
    // The footer: the handles of the meta index and of the index, then padding and the magic.
    qsizetype at = size - kFooterSize;
    BlockHandle metaIndex;
    BlockHandle index;
    if (!readHandle(table, at, size - 8, size, metaIndex) || !readHandle(table, at, size - 8, size, index)) return notATable();
    QByteArray entries;
    if (!readBlock(table, index, entries, nullptr) || entries.size() < 4) return notATable();
    // The index block: entries (a key shared with the one before, the rest of it, and a data
    // block's handle as the value), then the restart points and their count.
    const quint64 restarts = readU32(entries, entries.size() - 4);
    if (restarts > quint64(entries.size() / 4)) return notATable();
    const qsizetype end = entries.size() - 4 - qsizetype(restarts) * 4;
    qsizetype entry = 0;
    while (entry < end) {
        quint64 shared = 0;
        quint64 unshared = 0;
        quint64 valueSize = 0;
        if (!readVarint(entries, entry, end, shared) || !readVarint(entries, entry, end, unshared)
            || !readVarint(entries, entry, end, valueSize) || unshared > quint64(end - entry)) {
            return notATable();
        }
        entry += qsizetype(unshared);
        if (valueSize > quint64(end - entry)) return notATable();
        qsizetype value = entry;
        BlockHandle block;
        if (readHandle(entries, value, entry + qsizetype(valueSize), size, block)) scrubBlock(table, block, forms, report);
        entry += qsizetype(valueSize);
    }
    return report;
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

ScrubReport scrubLevelDb(const QString& folder, const QList<QString>& secrets)
{
    ScrubReport report;
    const QDir dir(folder);
    for (const QString& name : dir.entryList({QStringLiteral("*.log"), QStringLiteral("*.ldb"), QStringLiteral("*.sst")}, QDir::Files)) {
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::ReadOnly)) {
            report.error = QStringLiteral("cannot read %1").arg(file.fileName());
            continue;
        }
        QByteArray bytes = file.readAll();
        file.close();
        int erased = 0;
        if (name.endsWith(QStringLiteral(".log"))) {
            erased = scrubLogBytes(bytes, secrets);
        } else {
            const ScrubReport table = scrubTableBytes(bytes, secrets);
            erased = table.copiesErased;
            report.copiesLeft += table.copiesLeft;
            if (!table.error.isEmpty()) report.error = QStringLiteral("%1: %2").arg(file.fileName(), table.error);
        }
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
