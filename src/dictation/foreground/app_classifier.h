#pragma once
// Which application is in front: a category out of eight and, where the application is
// known, a display name, from the file name of the window's process and, for terminals,
// code editors and browsers, the words of the window title.
//
// Texts are UTF-8. Thread rule: pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar::dictation {

enum class AppCategory { Agent, Code, Terminal, Chat, Email, Docs, Browser, Other };

std::string categoryName(AppCategory category);

struct ForegroundApp {
    std::string processName;  // for native callers only; never serialised
    std::optional<std::string> name;
    AppCategory category = AppCategory::Other;
    // The window in front (as paste results name it), 0 when not known. The page compares it
    // with the window of its last paste; it never reaches the service.
    std::uint64_t window = 0;
    // The window's process, 0 when not known: with the window it tells a window from a later
    // one that was given the same id. Like the window, for the page only.
    std::uint32_t process = 0;
    // How many times the window in front had changed (as the platform counts them from the
    // program's start; 0 where it does not): the same count at a paste and at the next chord
    // means nothing else came in front between them. Like the window, for the page only.
    std::uint64_t front = 0;
    // The character before the caret in the focused field (UTF-8; empty at its start), where
    // the platform lets it be read: whether a paste there needs a space first. For the page only.
    std::optional<std::string> before = std::nullopt;
    // How many keys and clicks the user gave by hand (0 where they are not watched), and the
    // kind of the last ("break" or "text", never a character): a count unlike the one at the
    // last paste means the caret moved or text was typed since. For the page only.
    std::uint64_t typed = 0;
    std::string lastTyped = {};

    // JSON text {"name": ..., "category": ..., "window": ..., "process": ..., "front": ...,
    // "before": ..., "typed": ..., "lastTyped": ...}, without "name" when the application is
    // not known, without "window", "process", "front" or "typed" when that is 0, without
    // "before" when it is not known and without "lastTyped" when empty.
    std::string toJson() const;
    bool operator==(const ForegroundApp&) const = default;
};

// The image file name, lower-cased, with every trailing ".exe" removed.
std::string processNameFromImage(std::string_view imagePath);

ForegroundApp classifyApp(const std::string& processName, std::string_view title);

// Sandboxed applications (Flatpak) run a generic process (an Electron helper, a wrapper); their
// application id names them. The id from the sandbox's /.flatpak-info ("[Application]" name=),
// or from the process's cgroup line ("app-flatpak-ID-NUMBER.scope"); none when not sandboxed.
std::optional<std::string> flatpakIdFromInfo(std::string_view flatpakInfo);
std::optional<std::string> flatpakIdFromCgroup(std::string_view cgroup);
// The process name the classifier knows for a Flatpak application id, or none.
std::optional<std::string> processNameForFlatpak(std::string_view appId);

// The title tokens: lower-cased, cut at every character that is not a letter, a digit or one
// of "+-._", with "-", "." and "_" stripped from both ends (exposed for tests).
std::vector<std::string> titleTokens(std::string_view title);

}  // namespace pelmar::dictation
