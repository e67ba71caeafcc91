/*
 * Parses a shortcut text into modifier flags and one canonical key name. parseShortcutText splits
 * at "+", turns every part but the last into a flag, and passes the last to canonicalKey.
 * Different spellings of one shortcut thus compare equal: "control+return" and "Ctrl+Enter" give
 * the same ShortcutKeys.
 */
#include "core/shortcut_text.h"

#include <QStringList>

#include <array>

namespace pelmar {
namespace {

struct Alias {
    const char* name;
    const char* canonical;
};

constexpr std::array<Alias, 22> kNamedKeys{{
    {"space", "Space"},       {"enter", "Enter"},         {"return", "Enter"},     {"tab", "Tab"},
    {"escape", "Escape"},     {"esc", "Escape"},          {"backspace", "Backspace"}, {"delete", "Delete"},
    {"del", "Delete"},        {"insert", "Insert"},       {"home", "Home"},        {"end", "End"},
    {"pageup", "PageUp"},     {"pagedown", "PageDown"},   {"up", "Up"},            {"down", "Down"},
    {"left", "Left"},         {"right", "Right"},         {"arrowup", "Up"},       {"arrowdown", "Down"},
    {"arrowleft", "Left"},    {"arrowright", "Right"},
}};

// Returns an empty string for an unknown name, which the caller turns into an error.
QString canonicalKey(const QString& name)
{
    const QString lower = name.toLower();
    if (name.size() == 1) {
        const QChar c = name[0].toUpper();
        if ((c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')) return QString(c);
        if (QStringView(u"-=[];',./\\`").contains(c)) return QString(c);
        return {};
    }
    if (lower.startsWith(u'f')) {
        bool ok = false;
        const int n = lower.mid(1).toInt(&ok);
        // Comparing with the number written back refuses spellings that toInt accepts, such as
        // "f05", where "05" differs from "5".
        if (ok && n >= 1 && n <= 24 && lower.mid(1) == QString::number(n)) return QStringLiteral("F%1").arg(n);
    }
    for (const Alias& alias : kNamedKeys) {
        if (lower == QLatin1StringView(alias.name)) return QString::fromLatin1(alias.canonical);
    }
    return {};
}

}  // namespace

Result<ShortcutKeys> parseShortcutText(const QString& text)
{
    const QStringList parts = text.split(u'+');
    // Blank text would otherwise be reported as having an empty part, because split still yields
    // one part for it.
    if (text.trimmed().isEmpty()) return Error::text(QStringLiteral("the shortcut is empty"));
    ShortcutKeys keys;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const QString part = parts[i].trimmed();
        // This also makes "+" unusable as a key: "Ctrl++" splits into "Ctrl" and two empty parts.
        if (part.isEmpty()) return Error::text(QStringLiteral("\"%1\" has an empty part").arg(text));
        const bool last = i == parts.size() - 1;
        const QString lower = part.toLower();
        bool* modifier = nullptr;
        if (lower == u"ctrl" || lower == u"control") modifier = &keys.ctrl;
        else if (lower == u"alt" || lower == u"option") modifier = &keys.alt;
        else if (lower == u"shift") modifier = &keys.shift;
        else if (lower == u"super" || lower == u"win" || lower == u"meta" || lower == u"cmd" || lower == u"command")
            modifier = &keys.super;
        if (!last) {
            if (!modifier) return Error::text(QStringLiteral("\"%1\" is not a modifier key").arg(part));
            // Aliases share one flag, so "Ctrl+Control+A" is refused as a repeat too.
            if (*modifier) return Error::text(QStringLiteral("\"%1\" appears twice").arg(part));
            *modifier = true;
            continue;
        }
        // The last part must be a real key, so "Ctrl+Shift" fails here. A key with no modifier,
        // such as "F5", is accepted.
        if (modifier) return Error::text(QStringLiteral("the shortcut needs a key after its modifiers"));
        keys.key = canonicalKey(part);
        if (keys.key.isEmpty()) return Error::text(QStringLiteral("\"%1\" is not a key name").arg(part));
    }
    return keys;
}

}  // namespace pelmar
