#pragma once
// Which application is in front: a category out of eight and, where the application is
// known, a display name, from the file name of the window's process and, for terminals,
// code editors and browsers, the words of the window title.
//
// Thread rule: pure functions.

#include "core/json_text.h"

#include <QString>

#include <optional>

namespace pelmar::dictation {

enum class AppCategory { Agent, Code, Terminal, Chat, Email, Docs, Browser, Other };

QString categoryName(AppCategory category);

struct ForegroundApp {
    QString processName;  // for native callers only; never serialised
    std::optional<QString> name;
    AppCategory category = AppCategory::Other;
    // The window in front (as paste results name it), 0 when not known. The page compares it
    // with the window of its last paste; it never reaches the service.
    std::uint64_t window = 0;

    // {"name": ..., "category": ..., "window": ...}, without "name" when the application is
    // not known and without "window" when that is 0.
    Json toJson() const;
    bool operator==(const ForegroundApp&) const = default;
};

// The image file name, lower-cased, with every trailing ".exe" removed.
QString processNameFromImage(const QString& imagePath);

ForegroundApp classifyApp(const QString& processName, const QString& title);

// Sandboxed applications (Flatpak) run a generic process (an Electron helper, a wrapper); their
// application id names them. The id from the sandbox's /.flatpak-info ("[Application]" name=),
// or from the process's cgroup line ("app-flatpak-ID-NUMBER.scope"); none when not sandboxed.
std::optional<QString> flatpakIdFromInfo(const QString& flatpakInfo);
std::optional<QString> flatpakIdFromCgroup(const QString& cgroup);
// The process name the classifier knows for a Flatpak application id, or none.
std::optional<QString> processNameForFlatpak(const QString& appId);

// The title tokens: lower-cased, cut at every character that is not a letter, a digit or one
// of "+-._", with "-", "." and "_" stripped from both ends (exposed for tests).
QStringList titleTokens(const QString& title);

}  // namespace pelmar::dictation
