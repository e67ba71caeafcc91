/*
 * Turns a raw transcript into finished text. writeUp() cuts a closing "send it", then either
 * applies the spoken words as a command to the selection or tidies them by style, and counts the
 * words of the result. The styles are chains of the small helpers, whose order matters. writeOut()
 * is a separate step that changes the script.
 */
#include "writeup.h"

#include <QRegularExpression>
#include <QStringList>

#include <cstring>

namespace pelmar::service {
namespace {

// The word boundaries leave words such as "umbrella" alone. The comma and spaces after a filler go
// with it, so "um, hello" becomes "hello".
const QRegularExpression kFillers(QStringLiteral("\\b(um+|uh+|erm|er|hmm+|ah)\\b[,]?\\s*"), QRegularExpression::CaseInsensitiveOption);
const QRegularExpression kSpaces(QStringLiteral("\\s+"));
// Anchored to the end, so "send it to him" stays. The separators before it are taken too: "see
// you, send it." leaves "see you".
const QRegularExpression kSendIt(QStringLiteral("[\\s,]*\\bsend it[\\s.!]*$"), QRegularExpression::CaseInsensitiveOption);

QString capitaliseFirst(QString text)
{
    if (!text.isEmpty()) text[0] = text[0].toUpper();
    return text;
}

QString endWithFullStop(QString text)
{
    if (!text.isEmpty() && !QStringLiteral(".!?").contains(text.back())) text += u'.';
    return text;
}

QString clean(const QString& text)
{
    QString result = text;
    result.replace(kFillers, QString());
    result.replace(kSpaces, QStringLiteral(" "));
    result = result.trimmed();
    // The recogniser hears the pronoun "I" as a lone lower-case "i".
    result.replace(QRegularExpression(QStringLiteral("\\bi\\b")), QStringLiteral("I"));
    return result;
}

// Matches either case but inserts fixed text, so "It's late" becomes "it is late";
// capitaliseFirst() therefore has to run afterwards.
QString expandContractions(QString text)
{
    static const std::pair<const char*, const char*> contractions[] = {
        {"\\bcan't\\b", "cannot"}, {"\\bwon't\\b", "will not"}, {"\\bdon't\\b", "do not"},
        {"\\bI'm\\b", "I am"},     {"\\bit's\\b", "it is"},     {"\\bthat's\\b", "that is"},
        {"\\bwe're\\b", "we are"}, {"\\byou're\\b", "you are"}, {"\\bisn't\\b", "is not"},
    };
    for (const auto& [from, to] : contractions) {
        text.replace(QRegularExpression(QString::fromLatin1(from), QRegularExpression::CaseInsensitiveOption), QString::fromLatin1(to));
    }
    return text;
}

// Looks for a keyword anywhere in the command, so "make it uppercase" matches "upper". The first
// match wins when several occur.
QString applyCommand(const QString& command, const QString& selection)
{
    const QString lower = command.toLower();
    if (lower.contains(QLatin1StringView("upper"))) return selection.toUpper();
    if (lower.contains(QLatin1StringView("lower"))) return selection.toLower();
    // Lowered first, so "HELLO World" becomes "Hello world".
    if (lower.contains(QLatin1StringView("capital"))) return capitaliseFirst(selection.toLower());
    return selection;  // a command the local service does not know leaves the selection as it was
}

// Latin letters to Devanagari, the way English words are commonly written in Hindi script: the
// longest letter group first; vowels after a consonant as signs, elsewhere as letters; a
// consonant before another takes the virama; a word's final consonant keeps its inherent vowel.
QString toDevanagari(const QString& text)
{
    struct Group {
        const char* latin;
        const char16_t* letter;
        const char16_t* sign;  // the vowel sign after a consonant; nullptr for consonants
    };
    // The first match wins, so a group must stand before the shorter ones it begins with: "sh"
    // before "s". The sign for "a" is empty, not null, because null marks a consonant and a bare
    // consonant already carries that vowel.
    static const Group groups[] = {
        {"aa", u"आ", u"ा"}, {"ea", u"ई", u"ी"}, {"ai", u"ऐ", u"ै"}, {"au", u"औ", u"ौ"}, {"ee", u"ई", u"ी"}, {"oo", u"ऊ", u"ू"}, {"ow", u"औ", u"ौ"},
        {"a", u"अ", u""}, {"e", u"ए", u"े"}, {"i", u"इ", u"ि"}, {"o", u"ओ", u"ो"}, {"u", u"उ", u"ु"},
        {"kh", u"ख", nullptr}, {"gh", u"घ", nullptr}, {"ch", u"च", nullptr}, {"th", u"थ", nullptr}, {"dh", u"ध", nullptr},
        {"ph", u"फ", nullptr}, {"bh", u"भ", nullptr}, {"sh", u"श", nullptr}, {"ng", u"ंग", nullptr},
        {"k", u"क", nullptr}, {"g", u"ग", nullptr}, {"c", u"क", nullptr}, {"j", u"ज", nullptr}, {"t", u"ट", nullptr},
        {"d", u"ड", nullptr}, {"n", u"न", nullptr}, {"p", u"प", nullptr}, {"f", u"फ़", nullptr}, {"b", u"ब", nullptr},
        {"m", u"म", nullptr}, {"y", u"य", nullptr}, {"r", u"र", nullptr}, {"l", u"ल", nullptr}, {"v", u"व", nullptr},
        {"w", u"व", nullptr}, {"s", u"स", nullptr}, {"h", u"ह", nullptr}, {"q", u"क", nullptr}, {"x", u"क्स", nullptr},
        {"z", u"ज़", nullptr},
    };
    const QString lower = text.toLower();
    QString out;
    bool afterConsonant = false;
    // "stop" runs as follows: "s" gives स, "t" follows a consonant and gives a virama and ट, "o"
    // gives the sign ो, and "p" gives प, together स्टोप.
    for (qsizetype at = 0; at < lower.size();) {
        const Group* match = nullptr;
        for (const Group& group : groups) {
            const QLatin1StringView latin(group.latin);
            if (QStringView(lower).mid(at).startsWith(latin)) {
                match = &group;
                break;
            }
        }
        if (!match) {  // anything but a Latin letter passes as it is and ends a word
            out += lower[at++];
            afterConsonant = false;
            continue;
        }
        const bool consonant = match->sign == nullptr;
        if (consonant && afterConsonant) out += u'\u094D';  // virama: no vowel between the two
        // A vowel at the start of a word or after another vowel has no consonant to sit on, so it
        // is written as a full letter.
        out += QString::fromUtf16(consonant || !afterConsonant ? match->letter : match->sign);
        afterConsonant = consonant;
        at += qsizetype(std::strlen(match->latin));
    }
    return out;
}

}  // namespace

QString writeOut(const QString& text, const QString& output)
{
    return output == QLatin1StringView("devanagari") ? toDevanagari(text) : text;
}

// Skipping empty parts makes an empty or blank text count as 0 and ignores spaces at either end.
int countWords(const QString& text) { return int(text.split(kSpaces, Qt::SkipEmptyParts).size()); }

WriteUp writeUp(const QString& transcript, const QString& style, bool voiceSend, const QString& selection)
{
    WriteUp result;
    // Kept before "send it" is cut, so raw still shows those words.
    result.raw = transcript.trimmed();
    QString spoken = result.raw;
    // Runs before the command is read, so it works with a selection too. If "send it" is all that
    // was said, submit is set and the spoken text is empty.
    if (voiceSend && kSendIt.match(spoken).hasMatch()) {
        spoken.remove(kSendIt);
        result.submit = true;
    }
    const QString chosen = QStringList{QStringLiteral("verbatim"), QStringLiteral("clean"), QStringLiteral("casual"),
                                       QStringLiteral("formal"), QStringLiteral("prompt")}
                                   .contains(style)
                               ? style
                               : QStringLiteral("clean");
    // Holds the style after the fallback, not the one asked for.
    result.style = chosen;
    // A selection takes precedence over the style: the spoken words become the command and do not
    // appear in the result.
    if (!selection.isEmpty()) {
        result.text = applyCommand(spoken, selection);
    } else if (chosen == QLatin1StringView("verbatim")) {
        result.text = spoken.trimmed();
    } else if (chosen == QLatin1StringView("casual")) {
        result.text = clean(spoken);
    } else if (chosen == QLatin1StringView("formal")) {
        // Works from the inside out: contractions are expanded before the first letter is raised,
        // as "it's fine" gives "it is fine", then "It is fine."
        result.text = endWithFullStop(capitaliseFirst(expandContractions(clean(spoken))));
    } else if (chosen == QLatin1StringView("prompt")) {
        result.text = capitaliseFirst(clean(spoken));
    } else {
        result.text = endWithFullStop(capitaliseFirst(clean(spoken)));
    }
    result.words = countWords(result.text);
    return result;
}

}  // namespace pelmar::service
