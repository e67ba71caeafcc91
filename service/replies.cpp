/*
 * Reads what clients send and builds the replies they get. The body readers report bad input
 * through their return value (nothing, an empty list or an error text), so that a route can turn
 * it into a failure() reply. readForm and readFields return lists in the order of the body, which
 * findPart and fieldValue search; the first entry of a name wins.
 */
#include "replies.h"

#include <QJsonDocument>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUrl>
#include <QtEndian>

namespace pelmar::service {

QHttpServerResponse failure(Status status, const QString& text, const QJsonObject& extra)
{
    // `error` goes in after the extra members, so it replaces one of the same name in `extra`.
    QJsonObject body = extra;
    body.insert(QStringLiteral("error"), text);
    return QHttpServerResponse(body, status);
}

std::optional<QJsonObject> jsonBody(const QHttpServerRequest& request)
{
    // JSON only when the request says so: a page of another site can send text/plain without
    // asking first, but never application/json.
    const QByteArray type = request.value("content-type").toLower();
    // Parameters after the type are ignored: "application/json; charset=utf-8" passes as
    // application/json.
    const qsizetype semicolon = type.indexOf(';');
    if ((semicolon < 0 ? type : type.left(semicolon)).trimmed() != "application/json") return std::nullopt;
    if (request.body().size() > kJsonLimit) return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(request.body(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    return document.object();
}

// Walks from delimiter to delimiter and takes what lies between two of them as one part. One
// malformed part empties the whole result, so a caller never works on half a form.
QList<FormPart> readForm(const QByteArray& contentType, const QByteArray& body)
{
    const qsizetype at = contentType.indexOf("boundary=");
    if (at < 0) return {};
    QByteArray boundary = contentType.mid(at + 9);
    if (boundary.startsWith('"')) boundary = boundary.mid(1, boundary.indexOf('"', 1) - 1);
    if (boundary.isEmpty()) return {};
    const QByteArray delimiter = "--" + boundary;
    // "name" must not be read out of "filename".
    static const QRegularExpression name(QStringLiteral("(?:^|[;\\s])name=\"([^\"]*)\""));
    static const QRegularExpression file(QStringLiteral("filename=\"([^\"]*)\""));
    QList<FormPart> parts;
    qsizetype position = body.indexOf(delimiter);
    while (position >= 0) {
        qsizetype start = position + delimiter.size();
        if (body.mid(start, 2) == "--") break;
        start += 2;  // CRLF after the delimiter
        const qsizetype headersEnd = body.indexOf("\r\n\r\n", start);
        const qsizetype next = body.indexOf(delimiter, start);
        // An empty part has its next delimiter at headersEnd + 6: four bytes of blank line and the
        // CRLF before the delimiter. Anything nearer would make the data length below negative. A
        // body that ends without a closing delimiter is refused here too.
        if (headersEnd < 0 || next < 0 || next < headersEnd + 4 + 2) return {};
        const QString headers = QString::fromUtf8(body.mid(start, headersEnd - start));
        parts.append({name.match(headers).captured(1), file.match(headers).captured(1),
                      body.mid(headersEnd + 4, next - headersEnd - 4 - 2)});  // without the CRLF before the delimiter
        position = next;
    }
    return parts;
}

// The pointer leads into `parts`, so the list must outlive it and stay unchanged.
const FormPart* findPart(const QList<FormPart>& parts, QStringView name)
{
    for (const FormPart& part : parts) {
        if (part.name == name) return &part;
    }
    return nullptr;
}

QList<std::pair<QString, QString>> readFields(const QByteArray& body)
{
    QList<std::pair<QString, QString>> fields;
    for (const QByteArray& field : body.split('&')) {
        if (field.isEmpty()) continue;
        const qsizetype equals = field.indexOf('=');
        // '+' becomes a space before the percent signs are decoded, so an encoded plus survives:
        // "a+b%2Bc" gives "a b+c".
        auto decode = [](QByteArray text) { return QUrl::fromPercentEncoding(text.replace('+', ' ')); };
        fields.append({decode(field.left(equals < 0 ? field.size() : equals)), equals < 0 ? QString() : decode(field.mid(equals + 1))});
    }
    return fields;
}

QString fieldValue(const QList<std::pair<QString, QString>>& fields, QStringView name)
{
    for (const auto& [key, value] : fields) {
        if (key == name) return value;
    }
    return QString();
}

QByteArray randomBytes(int count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    // Fills whole 32-bit words, so `count` must be a multiple of 4: 32 bytes are 8 words.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), count / 4);
    return bytes;
}

// 32 bytes give 43 characters once the padding is left off.
QString randomToken(int bytes)
{
    return QString::fromLatin1(randomBytes(bytes).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// The samples of a 16 kHz mono 16-bit PCM WAV body, or an error text.
std::variant<std::vector<std::int16_t>, QString> readWav(const QByteArray& body)
{
    if (body.size() > kAudioLimit) return QStringLiteral("The audio is too long.");
    if (body.size() < 44 || !body.startsWith("RIFF") || body.mid(8, 4) != "WAVE") return QStringLiteral("The audio is not a WAV file.");
    const auto* bytes = reinterpret_cast<const uchar*>(body.constData());
    // The chunks follow the 12 bytes of RIFF, size and WAVE. In the plainest file "fmt " stands at
    // 12 with 16 bytes, so "data" is at 12 + 8 + 16 = 36 and the samples start at 44.
    qsizetype at = 12;
    bool format = false;
    while (at + 8 <= body.size()) {
        const QByteArray id = body.mid(at, 4);
        const quint32 size = qFromLittleEndian<quint32>(bytes + at + 4);
        const qsizetype start = at + 8;
        if (id == "fmt ") {
            if (size < 16 || start + 16 > body.size()) return QStringLiteral("The WAV format block is damaged.");
            const quint16 pcm = qFromLittleEndian<quint16>(bytes + start);
            const quint16 channels = qFromLittleEndian<quint16>(bytes + start + 2);
            const quint32 rate = qFromLittleEndian<quint32>(bytes + start + 4);
            const quint16 bits = qFromLittleEndian<quint16>(bytes + start + 14);
            if (pcm != 1 || channels != 1 || rate != 16000 || bits != 16) {
                return QStringLiteral("The audio must be 16 kHz mono 16-bit PCM.");
            }
            format = true;
        } else if (id == "data") {
            if (!format) return QStringLiteral("The WAV file has no format block before its data.");
            // The size is the sender's claim, so it is held against the real body before memory is
            // set aside for the samples.
            if (size % 2 != 0 || start + qsizetype(size) > body.size()) return QStringLiteral("The WAV data is damaged.");
            std::vector<std::int16_t> samples(size / 2);
            for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = qFromLittleEndian<std::int16_t>(bytes + start + 2 * i);
            return samples;
        }
        // Chunks are padded to an even length: one of 5 bytes at 36 puts the next at 36 + 8 + 5 +
        // 1 = 50.
        at = start + qsizetype(size) + (size % 2);
    }
    return QStringLiteral("The WAV file has no data.");
}

}  // namespace pelmar::service
