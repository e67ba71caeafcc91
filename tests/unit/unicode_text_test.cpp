// The portable text helpers against Qt, which the Linux build used before them: the generated
// Unicode table must lower-case and classify every code point exactly as Qt does, and JSON
// strings must come out as Qt writes them.

#include "text/unicode_text.h"

#include <QChar>
#include <QJsonArray>
#include <QJsonDocument>
#include <QString>

#include <gtest/gtest.h>

namespace pelmar::dictation {
namespace {

TEST(UnicodeText, EveryCodePointAsQtSeesIt)
{
    EXPECT_STREQ(unicodeTablesVersion(), "14.0.0");
    EXPECT_EQ(QChar::currentUnicodeVersion(), QChar::Unicode_14_0) << "regenerate the table for this Qt";
    int wrongCase = 0;
    int wrongClass = 0;
    for (char32_t c = 0; c < 0x110000; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        const std::string text = encodeUtf8(std::u32string(1, c));
        // QString(QChar) for the BMP: fromUcs4 would drop a leading U+FEFF as a byte order mark.
        const QString qt = c < 0x10000 ? QString(QChar(char16_t(c))) : QString::fromUcs4(&c, 1);
        if (toLowerText(text) != qt.toLower().toStdString() && ++wrongCase <= 5) {
            ADD_FAILURE() << "lower case of U+" << std::hex << unsigned(c);
        }
        if (isLetterOrDigit(c) != (QChar::isLetter(c) || QChar::isDigit(c)) && ++wrongClass <= 5) {
            ADD_FAILURE() << "class of U+" << std::hex << unsigned(c);
        }
    }
    EXPECT_EQ(wrongCase, 0);
    EXPECT_EQ(wrongClass, 0);
}

TEST(UnicodeText, Utf8AndUtf16RoundTripsAndMalformedInput)
{
    const std::string text = "a\xC3\xBC\xE2\x9C\x93\xF0\x9D\x9F\x98";  // a ü ✓ 𝟘
    EXPECT_EQ(decodeUtf8(text), (std::u32string{U'a', U'ü', U'✓', U'𝟘'}));
    EXPECT_EQ(utf16FromUtf8(text), u"aü✓𝟘");
    EXPECT_EQ(utf8FromUtf16(u"aü✓𝟘"), text);
    struct Case {
        std::string bytes;
        std::u32string decoded;
    };
    const Case malformed[] = {
        {"\xC3", U"\uFFFD"},                 // cut short
        {"\xC0\xAF", U"\uFFFD"},             // overlong
        {"\xED\xA0\x80", U"\uFFFD"},         // a surrogate
        {"\xFF" "a", U"\uFFFDa"},            // never a lead byte
        {"\xE2\x9C" "a", U"\uFFFDa"},        // a continuation missing
    };
    for (const Case& c : malformed) EXPECT_EQ(decodeUtf8(c.bytes), c.decoded) << c.bytes;
    EXPECT_EQ(utf8FromUtf16(std::u16string(1, u'\xD800')), "\xEF\xBF\xBD");  // an unpaired surrogate
}

TEST(UnicodeText, JsonStringsAsQtWritesThem)
{
    for (const char* text : {"plain", "quote \" and backslash \\", "tab\tnew line\nreturn\r", "\x01\x1F bell\b feed\f",
                             "slash / and ü ✓ 𝟘", ""}) {
        const QByteArray qt = QJsonDocument(QJsonArray{QString::fromUtf8(text)}).toJson(QJsonDocument::Compact);
        EXPECT_EQ(jsonQuoted(text), qt.mid(1, qt.size() - 2).toStdString()) << text;
    }
}

}  // namespace
}  // namespace pelmar::dictation
