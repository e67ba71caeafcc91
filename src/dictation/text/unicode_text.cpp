/*
 * Converts text between UTF-8, UTF-16 and code points, and answers letter and lower-case questions
 * from generated tables. UTF-8 input goes through decodeUtf8 and UTF-8 output through appendUtf8,
 * so the replacement of malformed input is decided in those two places. jsonQuoted stands apart:
 * it works on bytes and decodes nothing.
 */
#include "text/unicode_text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace pelmar::dictation {
namespace {

// Both ends belong to the range.
struct CodeRange {
    char32_t first;
    char32_t last;
};
struct LowerCase {
    char32_t from;
    char32_t to;
};
// For a code point whose lower case takes two code points, which a LowerCase entry cannot hold.
struct LowerCasePair {
    char32_t from;
    char32_t to[2];
};

#include "text/unicode_tables.inc"

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

const char* unicodeTablesVersion() { return kUnicodeVersion; }

std::u32string decodeUtf8(std::string_view text)
{
    std::u32string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        int length = 0;
        char32_t c = 0;
        // The smallest code point that needs this sequence length; anything below it is an
        // overlong form. C0 80 decodes to 0, under 0x80, so it is rejected.
        char32_t least = 0;
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        }
        if ((lead & 0xE0) == 0xC0) {
            length = 2;
            c = lead & 0x1F;
            least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            c = lead & 0x0F;
            least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            c = lead & 0x07;
            least = 0x10000;
        } else {
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        int taken = 1;
        // Stops at the first byte that is not a continuation, leaving it for the next round: E2 82
        // 41 gives one U+FFFD for the two bytes taken, then 'A'.
        while (taken < length && i + std::size_t(taken) < text.size()
               && (static_cast<unsigned char>(text[i + std::size_t(taken)]) & 0xC0) == 0x80) {
            c = (c << 6) | (static_cast<unsigned char>(text[i + std::size_t(taken)]) & 0x3F);
            ++taken;
        }
        // Besides cut-off and overlong sequences, this refuses surrogates and values past
        // U+10FFFF. E2 82 AC passes: 0x2, then 0x82, then 0x20AC.
        const bool valid = taken == length && c >= least && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
        out.push_back(valid ? c : kReplacement);
        i += std::size_t(taken);
    }
    return out;
}

void appendUtf8(std::string& out, char32_t c)
{
    // Done before the length is chosen, so a surrogate or too large value is written as the three
    // bytes of U+FFFD.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
    if (c < 0x80) {
        out.push_back(char(c));
    } else if (c < 0x800) {
        out.push_back(char(0xC0 | (c >> 6)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(char(0xE0 | (c >> 12)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (c >> 18)));
        out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    }
}

std::string encodeUtf8(std::u32string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) appendUtf8(out, c);
    return out;
}

std::u16string utf16FromUtf8(std::string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    for (char32_t c : decodeUtf8(text)) {
        if (c >= 0x10000) {
            // The 20 bits left after the subtraction are split in two halves: U+1F600 becomes
            // 0xF600, then D83D (0x3D on top) and DE00 (0x200 below).
            c -= 0x10000;
            out.push_back(char16_t(0xD800 + (c >> 10)));
            out.push_back(char16_t(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(char16_t(c));
        }
    }
    return out;
}

std::string utf8FromUtf16(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        // The bound is checked before the next unit is read, so a high surrogate at the end of the
        // text counts as unpaired.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            appendUtf8(out, 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00));
            ++i;
        } else {
            appendUtf8(out, unit >= 0xD800 && unit <= 0xDFFF ? kReplacement : char32_t(unit));
        }
    }
    return out;
}

bool isLetterOrDigit(char32_t c)
{
    const auto* end = std::end(kLetterOrDigit);
    // Finds the first range starting after c; the one before it is the only candidate. This needs
    // kLetterOrDigit sorted by first, without overlaps.
    const auto* at = std::upper_bound(std::begin(kLetterOrDigit), end, c,
                                      [](char32_t value, const CodeRange& range) { return value < range.first; });
    if (at == std::begin(kLetterOrDigit)) return false;
    --at;
    return c <= at->last;
}

std::string toLowerText(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char32_t c : decodeUtf8(text)) {
        if (c < 0x80) {
            out.push_back(char(c >= 'A' && c <= 'Z' ? c + 32 : c));
            continue;
        }
        // Looked up before the single mappings, so an entry here wins over one in kLowerCase; the
        // scan is linear and needs no order.
        const auto* pair = std::find_if(std::begin(kLowerCasePairs), std::end(kLowerCasePairs),
                                        [c](const LowerCasePair& entry) { return entry.from == c; });
        if (pair != std::end(kLowerCasePairs)) {
            appendUtf8(out, pair->to[0]);
            appendUtf8(out, pair->to[1]);
            continue;
        }
        // Binary search, so kLowerCase must be sorted by from. A code point without an entry is
        // written unchanged.
        const auto* at = std::lower_bound(std::begin(kLowerCase), std::end(kLowerCase), c,
                                          [](const LowerCase& entry, char32_t value) { return entry.from < value; });
        appendUtf8(out, at != std::end(kLowerCase) && at->from == c ? at->to : c);
    }
    return out;
}

std::string jsonQuoted(std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char byte : text) {
        // Where char is signed, bytes from 0x80 up would be negative and fall under the 0x20 test
        // below, breaking UTF-8 sequences.
        const auto c = static_cast<unsigned char>(byte);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
            } else {
                out.push_back(byte);
            }
        }
    }
    out += '"';
    return out;
}

}  // namespace pelmar::dictation
