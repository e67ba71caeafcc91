/*
 * Stores devices, named JSON records, named blobs and weekly word counts in one SQLite file, over
 * a single connection that open() creates and the destructor closes. open() has to succeed before
 * the other methods are used, since they go straight to that connection. Each of them prepares a
 * short-lived Statement, binds its values by number and steps it. Reads copy the row out or give
 * an empty answer when there is none, and writes report whether the statement ran to completion.
 */
#include "database.h"

#include <QJsonDocument>

#include <sqlite3.h>

namespace pelmar::service {
namespace {

// A prepared statement that finalises itself.
class Statement {
public:
    // If preparing fails, SQLite leaves the pointer null. Binding then has no effect, step() and
    // run() return false, and finalising null does nothing, so a bad statement shows up as a
    // failed call.
    Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &m_statement, nullptr); }
    ~Statement() { sqlite3_finalize(m_statement); }
    // A copy would hold the same handle, and both destructors would finalise it.
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameter numbers start at 1, whereas the column numbers of the readers below start at 0.
    // Returning the statement lets the calls be chained up to step() or run().
    Statement& bind(int index, const QString& text)
    {
        const QByteArray utf8 = text.toUtf8();
        // SQLITE_TRANSIENT makes SQLite take its own copy, which is needed because utf8 is gone
        // when this method returns, before the statement is stepped.
        sqlite3_bind_text(m_statement, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& bind(int index, const QByteArray& blob)
    {
        sqlite3_bind_blob(m_statement, index, blob.constData(), int(blob.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& bind(int index, qint64 value)
    {
        sqlite3_bind_int64(m_statement, index, value);
        return *this;
    }
    // False means either that no row is left or that the step failed; callers cannot tell the two
    // apart.
    bool step() { return sqlite3_step(m_statement) == SQLITE_ROW; }
    // Success means the statement finished, not that it changed something: an UPDATE or DELETE
    // that matches no row still returns true.
    bool run() { return m_statement && sqlite3_step(m_statement) == SQLITE_DONE; }
    QString text(int column) const
    {
        // The text is copied with its explicit length, because SQLite's pointer is good only until
        // the statement is stepped or finalised.
        return QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(m_statement, column)),
                                 sqlite3_column_bytes(m_statement, column));
    }
    QByteArray blob(int column) const
    {
        // SQLite returns a null pointer for a zero-length blob, which becomes an empty array here.
        return QByteArray(static_cast<const char*>(sqlite3_column_blob(m_statement, column)),
                          sqlite3_column_bytes(m_statement, column));
    }
    qint64 integer(int column) const { return sqlite3_column_int64(m_statement, column); }

private:
    sqlite3_stmt* m_statement = nullptr;
};

// readDevice picks columns by their position in this list, so a change of order or a new column
// has to be made in both places.
constexpr const char* kDeviceColumns = "device_id, token_hash, poll_hash, pair_code, code_expires, paired, revoked, name, paired_at";

Device readDevice(const Statement& row)
{
    return {row.text(0), row.blob(1), row.blob(2), row.text(3), row.integer(4), row.integer(5) != 0, row.integer(6) != 0,
            row.text(7), row.integer(8)};
}

}  // namespace

Database::~Database()
{
    // Closing is refused while statements are still open; the methods here finalise theirs before
    // they return.
    if (m_db) sqlite3_close(m_db);
}

bool Database::exec(const char* sql) { return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// Databases written before a column existed get it with its default.
bool Database::addColumn(const char* table, const char* column, const char* definition)
{
    Statement present(m_db, "SELECT 1 FROM pragma_table_info(?) WHERE name = ?");
    // SQLite has no "if not exists" for adding a column, so the table's description is searched
    // first. This makes repeated opening harmless.
    if (present.bind(1, QString::fromLatin1(table)).bind(2, QString::fromLatin1(column)).step()) return true;
    // Identifiers cannot be bound as parameters, so they are joined into the SQL and must come
    // from literals, as in open(). A NOT NULL definition also needs a non-null default, or SQLite
    // rejects it.
    return exec((QByteArray("ALTER TABLE ") + table + " ADD COLUMN " + column + ' ' + definition).constData());
}

bool Database::open(const QString& path, QString& error)
{
    // Even a failed open normally leaves a handle behind, which supplies the error message here
    // and is closed by the destructor.
    if (sqlite3_open(path.toUtf8().constData(), &m_db) != SQLITE_OK) {
        error = QStringLiteral("cannot open %1: %2").arg(path, QString::fromUtf8(sqlite3_errmsg(m_db)));
        return false;
    }
    // The chain stops at the first failing step, so the message read afterwards belongs to that
    // step. The devices table is created without name and paired_at, and new and old files alike
    // gain them through addColumn.
    const bool ok = exec("PRAGMA journal_mode=WAL")
                    && exec("CREATE TABLE IF NOT EXISTS devices (device_id TEXT PRIMARY KEY, token_hash BLOB NOT NULL, "
                            "poll_hash BLOB NOT NULL, pair_code TEXT NOT NULL, code_expires INTEGER NOT NULL, "
                            "paired INTEGER NOT NULL DEFAULT 0, revoked INTEGER NOT NULL DEFAULT 0)")
                    && exec("CREATE INDEX IF NOT EXISTS devices_token ON devices (token_hash)")
                    && exec("CREATE TABLE IF NOT EXISTS records (name TEXT PRIMARY KEY, value TEXT NOT NULL)")
                    && exec("CREATE TABLE IF NOT EXISTS words (week TEXT PRIMARY KEY, count INTEGER NOT NULL)")
                    && exec("CREATE TABLE IF NOT EXISTS blobs (name TEXT PRIMARY KEY, bytes BLOB NOT NULL)")
                    && addColumn("devices", "name", "TEXT NOT NULL DEFAULT ''")
                    && addColumn("devices", "paired_at", "INTEGER NOT NULL DEFAULT 0");
    if (!ok) error = QStringLiteral("cannot set up %1: %2").arg(path, QString::fromUtf8(sqlite3_errmsg(m_db)));
    return ok;
}

// A device id that already exists violates the primary key, so the call returns false and the
// stored row stays as it was.
bool Database::insertDevice(const Device& d)
{
    return Statement(m_db, "INSERT INTO devices (device_id, token_hash, poll_hash, pair_code, code_expires, paired, revoked, name, paired_at) "
                           "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)")
        .bind(1, d.deviceId)
        .bind(2, d.tokenHash)
        .bind(3, d.pollTokenHash)
        .bind(4, d.pairCode)
        .bind(5, d.codeExpiresMs)
        .bind(6, qint64(d.paired))
        .bind(7, qint64(d.revoked))
        .bind(8, d.name)
        .bind(9, d.pairedAtMs)
        .run();
}

std::optional<Device> Database::deviceById(const QString& deviceId)
{
    Statement row(m_db, (QByteArray("SELECT ") + kDeviceColumns + " FROM devices WHERE device_id = ?").constData());
    if (!row.bind(1, deviceId).step()) return std::nullopt;
    return readDevice(row);
}

// Revoked and unpaired devices are returned too, so the caller has to look at those flags before
// accepting the token. The index made in open() serves this search.
std::optional<Device> Database::deviceByTokenHash(const QByteArray& hash)
{
    Statement row(m_db, (QByteArray("SELECT ") + kDeviceColumns + " FROM devices WHERE token_hash = ?").constData());
    if (!row.bind(1, hash).step()) return std::nullopt;
    return readDevice(row);
}

// Codes are not unique in the table, so among matching devices the one expiring last is chosen.
// The expiry moment itself still counts as valid: a code expiring at 1000 is found at 1000 but not
// at 1001.
std::optional<Device> Database::deviceByCode(const QString& code, qint64 nowMs)
{
    Statement row(m_db, (QByteArray("SELECT ") + kDeviceColumns
                         + " FROM devices WHERE pair_code = ? AND paired = 0 AND revoked = 0 AND code_expires >= ?"
                           " ORDER BY code_expires DESC")
                            .constData());
    if (!row.bind(1, code).bind(2, nowMs).step()) return std::nullopt;
    return readDevice(row);
}

// The comparison is the exact complement of the one in deviceByCode. Another device may hold the
// same code unexpired, so a true answer is telling once deviceByCode has found nothing.
bool Database::codeExpired(const QString& code, qint64 nowMs)
{
    Statement row(m_db, "SELECT 1 FROM devices WHERE pair_code = ? AND paired = 0 AND revoked = 0 AND code_expires < ?");
    return row.bind(1, code).bind(2, nowMs).step();
}

// Paired devices are kept however old their code is, and a code expiring exactly at beforeMs is
// kept too.
bool Database::forgetExpiredPairings(qint64 beforeMs)
{
    return Statement(m_db, "DELETE FROM devices WHERE paired = 0 AND code_expires < ?").bind(1, beforeMs).run();
}

// Emptying the code retires it along with the paired flag. An unknown id changes nothing and still
// returns true.
bool Database::markPaired(const QString& deviceId, qint64 atMs)
{
    return Statement(m_db, "UPDATE devices SET paired = 1, pair_code = '', paired_at = ? WHERE device_id = ?").bind(1, atMs).bind(2, deviceId).run();
}

QList<Device> Database::pairedDevices()
{
    // Rows that were paired before paired_at existed carry its default of 0 and so come last.
    Statement row(m_db, (QByteArray("SELECT ") + kDeviceColumns + " FROM devices WHERE paired = 1 AND revoked = 0 ORDER BY paired_at DESC").constData());
    QList<Device> devices;
    while (row.step()) devices.append(readDevice(row));
    return devices;
}

// The row stays in place, so a lookup by token still finds the device and can tell revoked from
// unknown.
bool Database::markRevoked(const QString& deviceId)
{
    return Statement(m_db, "UPDATE devices SET revoked = 1 WHERE device_id = ?").bind(1, deviceId).run();
}

std::optional<QJsonObject> Database::record(const QString& name)
{
    Statement row(m_db, "SELECT value FROM records WHERE name = ?");
    if (!row.bind(1, name).step()) return std::nullopt;
    // Stored text that does not parse as a JSON object yields an empty object, while nullopt is
    // kept for a missing name.
    return QJsonDocument::fromJson(row.text(0).toUtf8()).object();
}

bool Database::setRecord(const QString& name, const QJsonObject& value)
{
    // An existing record is replaced as a whole, not merged; excluded refers to the row the insert
    // tried to add.
    return Statement(m_db, "INSERT INTO records (name, value) VALUES (?, ?) ON CONFLICT(name) DO UPDATE SET value = excluded.value")
        .bind(1, name)
        .bind(2, QString::fromUtf8(QJsonDocument(value).toJson(QJsonDocument::Compact)))
        .run();
}

bool Database::removeRecord(const QString& name) { return Statement(m_db, "DELETE FROM records WHERE name = ?").bind(1, name).run(); }

std::optional<QByteArray> Database::blob(const QString& name)
{
    Statement row(m_db, "SELECT bytes FROM blobs WHERE name = ?");
    if (!row.bind(1, name).step()) return std::nullopt;
    return row.blob(0);
}

bool Database::setBlob(const QString& name, const QByteArray& bytes)
{
    return Statement(m_db, "INSERT INTO blobs (name, bytes) VALUES (?, ?) ON CONFLICT(name) DO UPDATE SET bytes = excluded.bytes")
        .bind(1, name)
        .bind(2, bytes)
        .run();
}

bool Database::removeBlob(const QString& name) { return Statement(m_db, "DELETE FROM blobs WHERE name = ?").bind(1, name).run(); }

qint64 Database::wordsInWeek(const QString& week)
{
    Statement row(m_db, "SELECT count FROM words WHERE week = ?");
    // A week without a row counts as zero words.
    return row.bind(1, week).step() ? row.integer(0) : 0;
}

bool Database::addWords(const QString& week, qint64 words)
{
    // The sum is made inside one statement, so no separate read can go stale before the write. The
    // bare count is the stored value: 120 stored and 30 added leave 150.
    return Statement(m_db, "INSERT INTO words (week, count) VALUES (?, ?) ON CONFLICT(week) DO UPDATE SET count = count + excluded.count")
        .bind(1, week)
        .bind(2, words)
        .run();
}

}  // namespace pelmar::service
