#pragma once
// Small pieces every route of the service uses: JSON replies and failures with an `error`
// text, request bodies read within limits, form fields, multipart parts and random secrets.
//
// Thread rule: pure functions, except that the random ones read the system's generator.

#include <QByteArray>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace pelmar::service {

using Method = QHttpServerRequest::Method;
using Status = QHttpServerResponder::StatusCode;

constexpr qsizetype kJsonLimit = 64 * 1024;
constexpr qsizetype kAudioLimit = 4 * 1024 * 1024;  // about two minutes of 16 kHz audio

inline QHttpServerResponse json(const QJsonObject& body, Status status = Status::Ok) { return QHttpServerResponse(body, status); }
QHttpServerResponse failure(Status status, const QString& text, const QJsonObject& extra = {});

// The body as a JSON object of at most 64 KiB sent as application/json, or nothing.
std::optional<QJsonObject> jsonBody(const QHttpServerRequest& request);

struct FormPart {
    QString name;
    QString fileName;
    QByteArray data;
};
// The parts of a multipart/form-data body; empty when it cannot be read.
QList<FormPart> readForm(const QByteArray& contentType, const QByteArray& body);
const FormPart* findPart(const QList<FormPart>& parts, QStringView name);

// The samples of a 16 kHz mono 16-bit PCM WAV body of at most kAudioLimit bytes, or an error text.
std::variant<std::vector<std::int16_t>, QString> readWav(const QByteArray& body);

// The fields of an application/x-www-form-urlencoded body.
QList<std::pair<QString, QString>> readFields(const QByteArray& body);
QString fieldValue(const QList<std::pair<QString, QString>>& fields, QStringView name);

QByteArray randomBytes(int count);
// `bytes` random bytes in URL-safe Base64.
QString randomToken(int bytes);

}  // namespace pelmar::service
