/*
 * Reads and writes single JSON values by wrapping them in a one-element array, since QJsonDocument
 * takes only arrays and objects at the top level.
 */
#include "core/json_text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

namespace pelmar {

Result<QJsonValue> parseJsonValue(const QString& text)
{
    if (text.trimmed().isEmpty()) return QJsonValue(QJsonValue::Null);
    QJsonParseError error{};
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray("[") + text.toUtf8() + QByteArray("]"), &error);
    // The size test catches lists: "1,2" becomes [1,2], which parses but holds two values.
    if (error.error != QJsonParseError::NoError || !document.isArray() || document.array().size() != 1) {
        return Error::text(QStringLiteral("malformed JSON"));
    }
    return document.array().first();
}

Json::Json(const QJsonValue& value) : text(toJsonText(value)) {}

// Each key is quoted and escaped through toJsonText, but value texts are inserted unchecked, so a
// malformed raw() text makes the whole object malformed.
Json Json::object(std::initializer_list<std::pair<const char*, Json>> members)
{
    QString text = QStringLiteral("{");
    bool first = true;
    for (const auto& [key, value] : members) {
        if (!first) text += u',';
        first = false;
        text += toJsonText(QJsonValue(QString::fromUtf8(key))) + u':' + value.text;
    }
    return raw(text + u'}');
}

QString toJsonText(const QJsonValue& value)
{
    // 5 is written as [5], and cutting the first and last byte leaves 5.
    const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(wrapped.mid(1, wrapped.size() - 2));
}

}  // namespace pelmar
