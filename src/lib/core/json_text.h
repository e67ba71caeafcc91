#pragma once
// JSON text of any single value, not only of objects and arrays as QJsonDocument allows.

#include "core/result.h"

#include <QJsonValue>
#include <QString>

namespace pelmar {

// Parses exactly one JSON value; anything else (two values, trailing text) is an error.
// Empty text is read as null, the form of a call without arguments.
Result<QJsonValue> parseJsonValue(const QString& text);
QString toJsonText(const QJsonValue& value);

}  // namespace pelmar
