#pragma once
// JSON text of any single value, not only of objects and arrays as QJsonDocument allows.

#include "core/result.h"

#include <QJsonValue>
#include <QString>

#include <initializer_list>
#include <utility>

namespace pelmar {

// JSON text ready to send. Built from a QJsonValue, or written by hand where members must
// keep a given order (QJsonObject sorts its keys).
struct Json {
    QString text;

    Json(const QJsonValue& value);  // NOLINT: implicit on purpose, every value is JSON
    static Json raw(QString text)
    {
        Json json{QJsonValue()};
        json.text = std::move(text);
        return json;
    }
    // {"k1":v1,"k2":v2,...} in the order given; values are JSON texts.
    static Json object(std::initializer_list<std::pair<const char*, Json>> members);
};

// Parses exactly one JSON value; anything else (two values, trailing text) is an error.
// Empty text is read as null, the form of a call without arguments.
Result<QJsonValue> parseJsonValue(const QString& text);
QString toJsonText(const QJsonValue& value);

}  // namespace pelmar
