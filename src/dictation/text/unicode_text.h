#pragma once
// Text as the portable cores handle it: UTF-8 in std::string, with the few Unicode facts they
// need from a generated table (text/unicode_tables.inc), the same on every platform, so Linux
// and Windows classify a window title alike. Also JSON string quoting for the texts the cores
// hand to the page.
//
// Thread rule: pure functions.

#include <string>
#include <string_view>

namespace pelmar::dictation {

// The Unicode version of the tables.
const char* unicodeTablesVersion();

// Code points of UTF-8 text; malformed bytes become U+FFFD.
std::u32string decodeUtf8(std::string_view text);
void appendUtf8(std::string& out, char32_t c);
std::string encodeUtf8(std::u32string_view text);

// UTF-16 and UTF-8, for the platforms that speak UTF-16; unpaired surrogates become U+FFFD.
std::u16string utf16FromUtf8(std::string_view text);
std::string utf8FromUtf16(std::u16string_view text);

// Letters (general categories L*) and decimal digits (Nd).
bool isLetterOrDigit(char32_t c);
// Each code point's lower case, without context (Σ is always σ).
std::string toLowerText(std::string_view text);

// `text` as a JSON string, quotes included.
std::string jsonQuoted(std::string_view text);

}  // namespace pelmar::dictation
