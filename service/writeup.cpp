#include "writeup.h"

#include <QRegularExpression>
#include <QStringList>

namespace pelmar::service {
namespace {

const QRegularExpression kFillers(QStringLiteral("\\b(um+|uh+|erm|er|hmm+|ah)\\b[,]?\\s*"), QRegularExpression::CaseInsensitiveOption);
const QRegularExpression kSpaces(QStringLiteral("\\s+"));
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

QString applyCommand(const QString& command, const QString& selection)
{
    const QString lower = command.toLower();
    if (lower.contains(QLatin1StringView("upper"))) return selection.toUpper();
    if (lower.contains(QLatin1StringView("lower"))) return selection.toLower();
    if (lower.contains(QLatin1StringView("capital"))) return capitaliseFirst(selection.toLower());
    return selection;  // a command the local service does not know leaves the selection as it was
}

}  // namespace

int countWords(const QString& text) { return int(text.split(kSpaces, Qt::SkipEmptyParts).size()); }

WriteUp writeUp(const QString& transcript, const QString& style, bool voiceSend, const QString& selection)
{
    WriteUp result;
    result.raw = transcript.trimmed();
    QString spoken = result.raw;
    if (voiceSend && kSendIt.match(spoken).hasMatch()) {
        spoken.remove(kSendIt);
        result.submit = true;
    }
    const QString chosen = QStringList{QStringLiteral("verbatim"), QStringLiteral("clean"), QStringLiteral("casual"),
                                       QStringLiteral("formal"), QStringLiteral("prompt")}
                                   .contains(style)
                               ? style
                               : QStringLiteral("clean");
    result.style = chosen;
    if (!selection.isEmpty()) {
        result.text = applyCommand(spoken, selection);
    } else if (chosen == QLatin1StringView("verbatim")) {
        result.text = spoken.trimmed();
    } else if (chosen == QLatin1StringView("casual")) {
        result.text = clean(spoken);
    } else if (chosen == QLatin1StringView("formal")) {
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
