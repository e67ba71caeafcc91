#pragma once
// The local service's data in one SQLite file: devices and their pairings, the account's pet,
// settings and the words used per week. Secrets (device tokens, poll tokens) are stored only
// as SHA-256 hashes.
//
// Thread rule: one connection, used from the server's thread only.

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

struct sqlite3;

namespace pelmar::service {

struct Device {
    QString deviceId;
    QByteArray tokenHash;
    QByteArray pollTokenHash;
    QString pairCode;
    qint64 codeExpiresMs = 0;
    bool paired = false;
    bool revoked = false;
    QString name;  // what the desktop calls itself, shown on the service's pages
    qint64 pairedAtMs = 0;
};

class Database {
public:
    ~Database();
    // Opens (creating when needed) the database file; false with `error` set on failure.
    bool open(const QString& path, QString& error);

    bool insertDevice(const Device& device);
    std::optional<Device> deviceById(const QString& deviceId);
    std::optional<Device> deviceByTokenHash(const QByteArray& hash);
    // The desktop waiting for `code` whose code is still valid at `nowMs`.
    std::optional<Device> deviceByCode(const QString& code, qint64 nowMs);
    // Whether a desktop waited for `code` until it expired (and was not forgotten yet).
    bool codeExpired(const QString& code, qint64 nowMs);
    // Forgets the desktops that never paired and whose codes expired before `beforeMs`.
    bool forgetExpiredPairings(qint64 beforeMs);
    bool markPaired(const QString& deviceId, qint64 atMs);
    bool markRevoked(const QString& deviceId);
    // Paired desktops that were not disconnected, newest first.
    QList<Device> pairedDevices();

    // Small JSON records by name: "pet", "settings", "service", "chat:{id}".
    std::optional<QJsonObject> record(const QString& name);
    bool setRecord(const QString& name, const QJsonObject& value);
    bool removeRecord(const QString& name);

    // Binary data by name: "sprite".
    std::optional<QByteArray> blob(const QString& name);
    bool setBlob(const QString& name, const QByteArray& bytes);
    bool removeBlob(const QString& name);

    qint64 wordsInWeek(const QString& week);
    bool addWords(const QString& week, qint64 words);

private:
    bool exec(const char* sql);
    bool addColumn(const char* table, const char* column, const char* definition);
    sqlite3* m_db = nullptr;
};

}  // namespace pelmar::service
