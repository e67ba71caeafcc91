#include "foreground/app_classifier.h"

#include <QRegularExpression>
#include <QStringList>

#include <array>

namespace pelmar::dictation {
namespace {

enum class Group { Terminal, Code, Browser, Fixed };

struct KnownApp {
    const char* process;
    const char* display;
    Group group;
    AppCategory category;  // for the fixed group
};

// The known applications by process name. Linux process names of the same applications
// stand beside the Windows ones where they differ.
constexpr KnownApp kKnownApps[] = {
    // terminals
    {"windowsterminal", "Windows Terminal", Group::Terminal, AppCategory::Terminal},
    {"openconsole", "Console", Group::Terminal, AppCategory::Terminal},
    {"conhost", "Console", Group::Terminal, AppCategory::Terminal},
    {"powershell", "PowerShell", Group::Terminal, AppCategory::Terminal},
    {"powershell_ise", "PowerShell ISE", Group::Terminal, AppCategory::Terminal},
    {"pwsh", "PowerShell", Group::Terminal, AppCategory::Terminal},
    {"cmd", "Command Prompt", Group::Terminal, AppCategory::Terminal},
    {"mintty", "Git Bash", Group::Terminal, AppCategory::Terminal},
    {"alacritty", "Alacritty", Group::Terminal, AppCategory::Terminal},
    {"wezterm-gui", "WezTerm", Group::Terminal, AppCategory::Terminal},
    {"wezterm", "WezTerm", Group::Terminal, AppCategory::Terminal},
    {"warp", "Warp", Group::Terminal, AppCategory::Terminal},
    {"hyper", "Hyper", Group::Terminal, AppCategory::Terminal},
    {"tabby", "Tabby", Group::Terminal, AppCategory::Terminal},
    {"gnome-terminal-server", "GNOME Terminal", Group::Terminal, AppCategory::Terminal},
    {"gnome-terminal", "GNOME Terminal", Group::Terminal, AppCategory::Terminal},
    {"kgx", "Console", Group::Terminal, AppCategory::Terminal},
    {"konsole", "Konsole", Group::Terminal, AppCategory::Terminal},
    {"xfce4-terminal", "Xfce Terminal", Group::Terminal, AppCategory::Terminal},
    {"xterm", "XTerm", Group::Terminal, AppCategory::Terminal},
    {"uxterm", "XTerm", Group::Terminal, AppCategory::Terminal},
    {"urxvt", "rxvt-unicode", Group::Terminal, AppCategory::Terminal},
    {"kitty", "kitty", Group::Terminal, AppCategory::Terminal},
    {"tilix", "Tilix", Group::Terminal, AppCategory::Terminal},
    {"terminator", "Terminator", Group::Terminal, AppCategory::Terminal},
    {"foot", "foot", Group::Terminal, AppCategory::Terminal},
    {"ghostty", "Ghostty", Group::Terminal, AppCategory::Terminal},
    {"mate-terminal", "MATE Terminal", Group::Terminal, AppCategory::Terminal},
    {"lxterminal", "LXTerminal", Group::Terminal, AppCategory::Terminal},
    {"qterminal", "QTerminal", Group::Terminal, AppCategory::Terminal},
    {"ptyxis", "Ptyxis", Group::Terminal, AppCategory::Terminal},
    {"ptyxis-agent", "Ptyxis", Group::Terminal, AppCategory::Terminal},
    {"guake", "Guake", Group::Terminal, AppCategory::Terminal},
    {"terminology", "Terminology", Group::Terminal, AppCategory::Terminal},
    {"st", "st", Group::Terminal, AppCategory::Terminal},
    {"rxvt", "rxvt", Group::Terminal, AppCategory::Terminal},
    {"tilda", "Tilda", Group::Terminal, AppCategory::Terminal},
    {"yakuake", "Yakuake", Group::Terminal, AppCategory::Terminal},
    {"sakura", "Sakura", Group::Terminal, AppCategory::Terminal},
    // code editors
    {"code", "Visual Studio Code", Group::Code, AppCategory::Code},
    {"code - insiders", "Visual Studio Code", Group::Code, AppCategory::Code},
    {"code-insiders", "Visual Studio Code", Group::Code, AppCategory::Code},
    {"codium", "VSCodium", Group::Code, AppCategory::Code},
    {"cursor", "Cursor", Group::Code, AppCategory::Code},
    {"windsurf", "Windsurf", Group::Code, AppCategory::Code},
    {"zed", "Zed", Group::Code, AppCategory::Code},
    {"zed-editor", "Zed", Group::Code, AppCategory::Code},
    {"idea64", "IntelliJ IDEA", Group::Code, AppCategory::Code},
    {"idea", "IntelliJ IDEA", Group::Code, AppCategory::Code},
    {"pycharm64", "PyCharm", Group::Code, AppCategory::Code},
    {"pycharm", "PyCharm", Group::Code, AppCategory::Code},
    {"webstorm64", "WebStorm", Group::Code, AppCategory::Code},
    {"webstorm", "WebStorm", Group::Code, AppCategory::Code},
    {"clion64", "CLion", Group::Code, AppCategory::Code},
    {"clion", "CLion", Group::Code, AppCategory::Code},
    {"goland64", "GoLand", Group::Code, AppCategory::Code},
    {"goland", "GoLand", Group::Code, AppCategory::Code},
    {"rider64", "Rider", Group::Code, AppCategory::Code},
    {"rider", "Rider", Group::Code, AppCategory::Code},
    {"phpstorm64", "PhpStorm", Group::Code, AppCategory::Code},
    {"phpstorm", "PhpStorm", Group::Code, AppCategory::Code},
    {"rubymine64", "RubyMine", Group::Code, AppCategory::Code},
    {"rubymine", "RubyMine", Group::Code, AppCategory::Code},
    {"datagrip64", "DataGrip", Group::Code, AppCategory::Code},
    {"datagrip", "DataGrip", Group::Code, AppCategory::Code},
    {"rustrover64", "RustRover", Group::Code, AppCategory::Code},
    {"rustrover", "RustRover", Group::Code, AppCategory::Code},
    {"sublime_text", "Sublime Text", Group::Code, AppCategory::Code},
    {"notepad++", "Notepad++", Group::Code, AppCategory::Code},
    // browsers
    {"chrome", "Chrome", Group::Browser, AppCategory::Browser},
    {"google-chrome", "Chrome", Group::Browser, AppCategory::Browser},
    {"msedge", "Edge", Group::Browser, AppCategory::Browser},
    {"microsoft-edge", "Edge", Group::Browser, AppCategory::Browser},
    {"firefox", "Firefox", Group::Browser, AppCategory::Browser},
    {"firefox-esr", "Firefox", Group::Browser, AppCategory::Browser},
    {"brave", "Brave", Group::Browser, AppCategory::Browser},
    {"brave-browser", "Brave", Group::Browser, AppCategory::Browser},
    {"opera", "Opera", Group::Browser, AppCategory::Browser},
    {"vivaldi", "Vivaldi", Group::Browser, AppCategory::Browser},
    {"vivaldi-bin", "Vivaldi", Group::Browser, AppCategory::Browser},
    {"arc", "Arc", Group::Browser, AppCategory::Browser},
    {"zen", "Zen", Group::Browser, AppCategory::Browser},
    {"zen-bin", "Zen", Group::Browser, AppCategory::Browser},
    {"chromium", "Chromium", Group::Browser, AppCategory::Browser},
    {"thorium", "Thorium", Group::Browser, AppCategory::Browser},
    {"librewolf", "LibreWolf", Group::Browser, AppCategory::Browser},
    {"waterfox", "Waterfox", Group::Browser, AppCategory::Browser},
    // fixed categories
    {"claude", "Claude", Group::Fixed, AppCategory::Agent},
    {"chatgpt", "ChatGPT", Group::Fixed, AppCategory::Agent},
    {"codex", "Codex", Group::Fixed, AppCategory::Agent},
    {"slack", "Slack", Group::Fixed, AppCategory::Chat},
    {"discord", "Discord", Group::Fixed, AppCategory::Chat},
    {"ms-teams", "Microsoft Teams", Group::Fixed, AppCategory::Chat},
    {"teams", "Microsoft Teams", Group::Fixed, AppCategory::Chat},
    {"teams-for-linux", "Microsoft Teams", Group::Fixed, AppCategory::Chat},
    {"whatsapp", "WhatsApp", Group::Fixed, AppCategory::Chat},
    {"telegram", "Telegram", Group::Fixed, AppCategory::Chat},
    {"telegram-desktop", "Telegram", Group::Fixed, AppCategory::Chat},
    {"signal", "Signal", Group::Fixed, AppCategory::Chat},
    {"signal-desktop", "Signal", Group::Fixed, AppCategory::Chat},
    {"outlook", "Outlook", Group::Fixed, AppCategory::Email},
    {"olk", "Outlook", Group::Fixed, AppCategory::Email},
    {"thunderbird", "Thunderbird", Group::Fixed, AppCategory::Email},
    {"thunderbird-bin", "Thunderbird", Group::Fixed, AppCategory::Email},
    {"winword", "Word", Group::Fixed, AppCategory::Docs},
    {"notion", "Notion", Group::Fixed, AppCategory::Docs},
    {"obsidian", "Obsidian", Group::Fixed, AppCategory::Docs},
};

struct Pattern {
    const char* pattern;
    const char* display;
};

constexpr Pattern kCodingAgents[] = {{"claude", "Claude Code"}, {"codex", "Codex"}, {"gemini", "Gemini CLI"},
                                     {"aider", "Aider"}, {"opencode", "OpenCode"}, {"cursor-agent", "Cursor Agent"}};
constexpr Pattern kWebAgents[] = {{"claude", "Claude"}, {"chatgpt", "ChatGPT"}, {"gemini", "Gemini"},
                                  {"perplexity", "Perplexity"}, {"lovable", "Lovable"}, {"bolt", "Bolt"},
                                  {"v0", "v0"}, {"replit", "Replit"}};
constexpr Pattern kWebChats[] = {{"slack", "Slack"}, {"discord", "Discord"}, {"teams", "Microsoft Teams"},
                                 {"whatsapp", "WhatsApp"}, {"telegram", "Telegram"}};
constexpr Pattern kWebMail[] = {{"gmail", "Gmail"}, {"outlook", "Outlook"}};
constexpr Pattern kWebDocs[] = {{"docs", "Google Docs"}};

bool isTokenCharacter(char32_t c)
{
    return QChar::isLetter(c) || QChar::isDigit(c) || c == U'+' || c == U'-' || c == U'.' || c == U'_';
}

bool tokenMatches(const QString& token, QLatin1StringView pattern)
{
    if (token == pattern) return true;
    // pattern, ".", then one or more ASCII letters and nothing else ("claude.ai")
    if (token.size() <= pattern.size() + 1 || !token.startsWith(pattern) || token[pattern.size()] != u'.') return false;
    for (qsizetype i = pattern.size() + 1; i < token.size(); ++i) {
        const char16_t c = token[i].unicode();
        if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'))) return false;
    }
    return true;
}

template <std::size_t N>
std::optional<QString> searchTitle(const Pattern (&list)[N], const QStringList& tokens)
{
    for (const Pattern& entry : list) {
        for (const QString& token : tokens) {
            if (tokenMatches(token, QLatin1StringView(entry.pattern))) return QString::fromUtf8(entry.display);
        }
    }
    return std::nullopt;
}

}  // namespace

QString categoryName(AppCategory category)
{
    static const std::array<const char*, 8> names{"agent", "code", "terminal", "chat", "email", "docs", "browser", "other"};
    return QString::fromLatin1(names[std::size_t(category)]);
}

Json ForegroundApp::toJson() const
{
    const Json kind = QJsonValue(categoryName(category));
    const Json handle = Json::raw(QString::number(window));
    if (name && window) return Json::object({{"name", QJsonValue(*name)}, {"category", kind}, {"window", handle}});
    if (name) return Json::object({{"name", QJsonValue(*name)}, {"category", kind}});
    if (window) return Json::object({{"category", kind}, {"window", handle}});
    return Json::object({{"category", kind}});
}

QString processNameFromImage(const QString& imagePath)
{
    const qsizetype slash = std::max(imagePath.lastIndexOf(u'\\'), imagePath.lastIndexOf(u'/'));
    QString name = imagePath.mid(slash + 1).toLower();
    while (name.endsWith(QLatin1StringView(".exe"))) name.chop(4);
    return name;
}

std::optional<QString> flatpakIdFromInfo(const QString& flatpakInfo)
{
    bool inApplication = false;
    for (const QString& raw : flatpakInfo.split(u'\n')) {
        const QString line = raw.trimmed();
        if (line.startsWith(u'[')) {
            inApplication = line == u"[Application]";
        } else if (inApplication && line.startsWith(QLatin1StringView("name="))) {
            const QString id = line.mid(5).trimmed();
            if (!id.isEmpty()) return id;
        }
    }
    return std::nullopt;
}

std::optional<QString> flatpakIdFromCgroup(const QString& cgroup)
{
    // .../app.slice/app-flatpak-com.slack.Slack-123456.scope
    static const QRegularExpression scope(QStringLiteral(R"(app-flatpak-([A-Za-z0-9_.-]+?)-\d+\.scope)"));
    const QRegularExpressionMatch match = scope.match(cgroup);
    if (!match.hasMatch()) return std::nullopt;
    return match.captured(1);
}

std::optional<QString> processNameForFlatpak(const QString& appId)
{
    static const std::pair<const char*, const char*> kIds[] = {
        {"com.slack.slack", "slack"},
        {"com.discordapp.discord", "discord"},
        {"org.signal.signal", "signal-desktop"},
        {"org.telegram.desktop", "telegram-desktop"},
        {"io.github.mimbrero.whatsappdesktop", "whatsapp"},
        {"com.github.ismaelmartinez.teams_for_linux", "teams-for-linux"},
        {"org.mozilla.firefox", "firefox"},
        {"org.mozilla.thunderbird", "thunderbird"},
        {"com.google.chrome", "chrome"},
        {"org.chromium.chromium", "chromium"},
        {"com.brave.browser", "brave"},
        {"com.vivaldi.vivaldi", "vivaldi"},
        {"com.opera.opera", "opera"},
        {"io.gitlab.librewolf-community", "librewolf"},
        {"app.zen_browser.zen", "zen"},
        {"com.visualstudio.code", "code"},
        {"com.vscodium.codium", "codium"},
        {"dev.zed.zed", "zed"},
        {"com.sublimetext.three", "sublime_text"},
        {"com.jetbrains.intellij-idea-community", "idea"},
        {"com.jetbrains.intellij-idea-ultimate", "idea"},
        {"com.jetbrains.pycharm-community", "pycharm"},
        {"com.jetbrains.pycharm-professional", "pycharm"},
        {"com.jetbrains.webstorm", "webstorm"},
        {"com.jetbrains.goland", "goland"},
        {"com.jetbrains.rider", "rider"},
        {"com.jetbrains.clion", "clion"},
        {"org.gnome.ptyxis", "ptyxis"},
        {"org.wezfurlong.wezterm", "wezterm"},
        {"com.mitchellh.ghostty", "ghostty"},
        {"org.kde.konsole", "konsole"},
    };
    const QString id = appId.toLower();
    for (const auto& [flatpak, process] : kIds) {
        if (id == QLatin1StringView(flatpak)) return QString::fromLatin1(process);
    }
    return std::nullopt;
}

QStringList titleTokens(const QString& title)
{
    const QString lower = title.toLower();
    QStringList tokens;
    QString current;
    auto flush = [&] {
        qsizetype start = 0;
        qsizetype end = current.size();
        auto strip = [](QChar c) { return c == u'-' || c == u'.' || c == u'_'; };
        while (start < end && strip(current[start])) ++start;
        while (end > start && strip(current[end - 1])) --end;
        if (end > start) tokens.append(current.mid(start, end - start));
        current.clear();
    };
    for (char32_t c : lower.toUcs4()) {
        if (isTokenCharacter(c)) {
            current += QString::fromUcs4(&c, 1);
        } else {
            flush();
        }
    }
    flush();
    return tokens;
}

ForegroundApp classifyApp(const QString& processName, const QString& title)
{
    ForegroundApp app{processName, std::nullopt, AppCategory::Other};
    const KnownApp* known = nullptr;
    for (const KnownApp& entry : kKnownApps) {
        if (processName == QLatin1StringView(entry.process)) {
            known = &entry;
            break;
        }
    }
    if (!known) return app;
    const QString display = QString::fromUtf8(known->display);
    switch (known->group) {
    case Group::Terminal:
    case Group::Code: {
        if (std::optional<QString> agent = searchTitle(kCodingAgents, titleTokens(title))) {
            app.name = agent;
            app.category = AppCategory::Agent;
        } else {
            app.name = display;
            app.category = known->category;
        }
        return app;
    }
    case Group::Browser: {
        const QStringList tokens = titleTokens(title);
        if (auto match = searchTitle(kWebAgents, tokens)) {
            app.name = match;
            app.category = AppCategory::Agent;
        } else if (auto chat = searchTitle(kWebChats, tokens)) {
            app.name = chat;
            app.category = AppCategory::Chat;
        } else if (auto mail = searchTitle(kWebMail, tokens)) {
            app.name = mail;
            app.category = AppCategory::Email;
        } else if (searchTitle(kWebDocs, tokens) && title.toLower().contains(QLatin1StringView("google docs"))) {
            app.name = QStringLiteral("Google Docs");
            app.category = AppCategory::Docs;
        } else {
            app.name = display;
            app.category = AppCategory::Browser;
        }
        return app;
    }
    case Group::Fixed:
        app.name = display;
        app.category = known->category;
        return app;
    }
    return app;
}

}  // namespace pelmar::dictation
