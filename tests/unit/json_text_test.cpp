/*
 * Checks the reading and writing of JSON text. parseJsonValue() takes bare scalars as well as
 * objects and arrays but refuses a second value or stray brackets, and toJsonText() writes without
 * added spaces.
 */
#include "core/json_text.h"

#include <QJsonObject>

#include <gtest/gtest.h>

namespace pelmar {
namespace {

TEST(JsonText, ParsesExactlyOneValueOfAnyKind)
{
    struct Case {
        const char* text;
        bool ok;
    };
    // "1,2" and "1],[2" guard against a parser that wraps the text in brackets without checking
    // the outcome: "[1,2]" would then be a valid array of two elements.
    const Case cases[] = {
        {"null", true},  {"true", true},     {"12.5", true},   {"\"text\"", true}, {"{\"a\":[1,2]}", true},
        {"", true},      {"[1]", true},      {"1,2", false},   {"1],[2", false},   {"{", false},
        {"nul", false},  {"\"a\" \"b\"", false}, {"]", false}, {"[1]]", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseJsonValue(QString::fromUtf8(c.text)).ok(), c.ok);
    }
}

TEST(JsonText, WritesScalarsAndObjectsCompactly)
{
    EXPECT_EQ(toJsonText(QJsonValue(QJsonValue::Null)), QStringLiteral("null"));
    EXPECT_EQ(toJsonText(QJsonValue(true)), QStringLiteral("true"));
    EXPECT_EQ(toJsonText(QJsonValue(QStringLiteral("a\"b"))), QStringLiteral("\"a\\\"b\""));
    EXPECT_EQ(toJsonText(QJsonObject{{QStringLiteral("x"), 1}}), QStringLiteral("{\"x\":1}"));
    // Characters outside ASCII must survive both conversions unchanged.
    EXPECT_EQ(parseJsonValue(toJsonText(QJsonValue(QStringLiteral("ü ‹ ›")))).value().toString(),
              QStringLiteral("ü ‹ ›"));
}

}  // namespace
}  // namespace pelmar
