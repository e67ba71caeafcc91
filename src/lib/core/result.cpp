/*
 * Picks the readable text of an Error: a plain string, else an object's "message" string, else the
 * object as compact JSON, else a fixed phrase.
 */
#include "core/result.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace pelmar {

QString Error::message() const
{
    if (value.isString()) return value.toString();
    if (value.isObject()) {
        const QJsonValue inner = value.toObject().value(QStringLiteral("message"));
        if (inner.isString()) return inner.toString();
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    }
    return QStringLiteral("unknown error");
}

}  // namespace pelmar
