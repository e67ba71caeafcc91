// The hotkey room's commands and switch with a fake keyboard hook and a fake shortcut
// facility, through the real command registry and event hub.

#include "bridge/command_registry.h"
#include "bridge/event_hub.h"
#include "core/json_text.h"
#include "host/host_services.h"
#include "host/host_state.h"
#include "hotkey/hotkey_service.h"
#include "core/shortcut_text.h"
#include "platform/global_shortcuts.h"

#include <QAction>
#include <QCoreApplication>

#include <gtest/gtest.h>

namespace pelmar::dictation {
namespace {

// Runs the real HotkeyService on a fake hook and a fake shortcut facility and checks what its
// commands change. The fixture gives the service pointers to its own state, hub, registry and
// shortcuts, then lets it register its commands. A test calls a command by name; the arguments are
// decoded against the command's spec and the registered body runs. Results are read back from the
// status text, from the shortcuts left in the fake, from the service's flags and from the events
// gathered in m_seen. The last test needs none of this and checks the payload text alone.
class FakeHook : public KeyboardHook {
public:
    int refreshes = 0;
    // Returns at once without touching the logic, so no key signal enters through this hook.
    void run(HookLogic&) override {}
    void stop() override {}
    void refreshGrabs() override { ++refreshes; }
    bool physicalChordHeld() override { return false; }
    void injectStartMenuGuard() override {}
};

class FakeShortcuts : public GlobalShortcuts {
public:
    // The handlers are kept by text so that a test can take one out and press the shortcut itself.
    // Registering the same text twice replaces the handler.
    QMap<QString, Handler> registered;
    QString refuse;  // a text to refuse as taken

    Status registerShortcut(const QString& text, Handler handler) override
    {
        // The real parser goes first, so a malformed text fails with the parser's own message and
        // is never stored.
        if (!parseShortcutText(text)) return parseShortcutText(text).error();
        if (text == refuse) return failure(QStringLiteral("%1 is taken by another program").arg(text));
        registered.insert(text, std::move(handler));
        return success();
    }
    Status unregisterShortcut(const QString& text) override
    {
        // remove gives the number of entries taken out: 0 for an unknown text becomes the failure.
        return registered.remove(text) ? success() : failure(QStringLiteral("not registered"));
    }
};

class HotkeyServiceTest : public ::testing::Test {
protected:
    // The pointers are filled in before the service is built from them, and the commands are
    // registered before a test can call one. The listeners are added last, ahead of any change a
    // test makes.
    HotkeyServiceTest()
    {
        m_services.state = &m_state;
        m_services.events = &m_events;
        m_services.commands = &m_commands;
        m_services.shortcuts = &m_shortcuts;
        m_service = std::make_unique<HotkeyService>(m_services, [this](const DictationFlags&, InjectedKeys&) {
            auto hook = std::make_unique<FakeHook>();
            // The caller owns the hook; this plain pointer only lets tests read its counter, and
            // it stays null until the service calls the factory.
            m_hook = hook.get();
            return hook;
        });
        m_service->registerCommands(m_commands);
        for (const char* name : {"dictation:hotkey", "dictation:enabled"}) {
            m_events.listen(QString::fromLatin1(name), [this, name](const QJsonValue& payload) {
                // One entry per event, name and payload with a space between, such as
                // "dictation:enabled false".
                m_seen << QString::fromLatin1(name) + u' ' + toJsonText(payload);
            });
        }
    }

    // The name must be one that findCommand knows, since the spec is used right away. Arguments
    // are expected to decode, so input such as "Ctrl+Bogus" gets through here and is refused by
    // the command's body.
    Result<Json> call(std::string_view name, const char* args)
    {
        const CommandSpec* spec = findCommand(QString::fromUtf8(name.data(), qsizetype(name.size())));
        const auto decoded = decodeArguments(*spec, parseJsonValue(QString::fromUtf8(args)).value());
        EXPECT_TRUE(decoded.ok());
        const CommandContext context{m_state, m_events, nullptr};
        return m_commands.body(*spec)(context, decoded.value());
    }

    QString status() { return call("dictation_status", "{}").value().text; }

    HostState m_state;
    EventHub m_events;
    CommandRegistry m_commands;
    FakeShortcuts m_shortcuts;
    HostServices m_services;
    FakeHook* m_hook = nullptr;
    // Declared after the members that m_services points to, so it is destroyed before them.
    std::unique_ptr<HotkeyService> m_service;
    QStringList m_seen;
};

TEST_F(HotkeyServiceTest, StatusKeepsItsMemberOrder)
{
    // The whole text is compared, so a reordered member fails here even if the values are right.
    EXPECT_EQ(status(),
              QStringLiteral(R"({"enabled":true,"hotkey":{"kind":"hook","chord":"Ctrl+Super"},"locked":false,"shortcut":null})"));
    ASSERT_TRUE(call("dictation_set_shortcut", R"({"chord":"Ctrl+Alt+D"})").ok());
    m_service->flags().sessionLocked = true;
    EXPECT_EQ(status(), QStringLiteral(
                            R"({"enabled":true,"hotkey":{"kind":"hook","chord":"Ctrl+Super"},"locked":true,"shortcut":"Ctrl+Alt+D"})"));
}

TEST_F(HotkeyServiceTest, TheSwitchUpdatesTheFlagTheTrayAndThePages)
{
    QAction item;
    item.setCheckable(true);
    // Starts checked, so that the unchecked state below can only come from the command.
    item.setChecked(true);
    m_state.tray.with([&](TrayState& tray) { tray.dictationItem = &item; });
    ASSERT_TRUE(call("dictation_set_enabled", R"({"enabled":false})").ok());
    EXPECT_FALSE(m_service->flags().enabled);
    EXPECT_FALSE(item.isChecked());
    EXPECT_GT(m_hook->refreshes, 0);
    // Calls the service directly this time: the tray item and the event must follow without the
    // command too.
    m_service->setDictationEnabled(true);
    EXPECT_TRUE(item.isChecked());
    EXPECT_EQ(m_seen.join(u',').toStdString(), "dictation:enabled false,dictation:enabled true");
    EXPECT_TRUE(status().startsWith(u"{\"enabled\":true"));
}

TEST_F(HotkeyServiceTest, WatchEscapeSetsTheFlag)
{
    ASSERT_TRUE(call("dictation_watch_escape", R"({"watch":true})").ok());
    EXPECT_TRUE(m_service->flags().escapeWatch);
    ASSERT_TRUE(call("dictation_watch_escape", R"({"watch":false})").ok());
    EXPECT_FALSE(m_service->flags().escapeWatch);
}

TEST_F(HotkeyServiceTest, ReplacingAndClearingTheExtraShortcut)
{
    ASSERT_TRUE(call("dictation_set_shortcut", R"({"chord":"Ctrl+Alt+D"})").ok());
    ASSERT_TRUE(call("dictation_set_shortcut", R"({"chord":"Ctrl+Shift+K"})").ok());
    // Only the second text is left: setting a shortcut unregisters the one before it.
    EXPECT_EQ(m_shortcuts.registered.keys(), QStringList{QStringLiteral("Ctrl+Shift+K")});
    // Blanks alone, null and a missing member all mean "no shortcut", and each answers null.
    for (const char* cleared : {R"({"chord":"   "})", R"({"chord":null})", "{}"}) {
        // Registered afresh in every round, so the empty map below is the work of that round's
        // call.
        ASSERT_TRUE(call("dictation_set_shortcut", R"({"chord":"Ctrl+Shift+K"})").ok());
        const auto result = call("dictation_set_shortcut", cleared);
        ASSERT_TRUE(result.ok()) << cleared;
        EXPECT_EQ(result.value().text, QStringLiteral("null"));
        EXPECT_TRUE(m_shortcuts.registered.isEmpty()) << cleared;
        EXPECT_TRUE(status().endsWith(u"\"shortcut\":null}")) << cleared;
    }
}

TEST_F(HotkeyServiceTest, AShortcutThatCannotBeUsedLeavesNone)
{
    struct Case {
        const char* args;
        const char* error;
    };
    m_shortcuts.refuse = QStringLiteral("Ctrl+Alt+T");
    // The first text fails in the parser, the second in the facility; both errors get the same
    // opening words.
    const Case cases[] = {
        {R"({"chord":"Ctrl+Bogus"})", "That shortcut can't be used: \"Bogus\" is not a key name"},
        {R"({"chord":"Ctrl+Alt+T"})", "That shortcut can't be used: Ctrl+Alt+T is taken by another program"},
    };
    for (const Case& c : cases) {
        // A working shortcut is in place before each failing call, to show that the failure costs
        // the earlier one as well.
        ASSERT_TRUE(call("dictation_set_shortcut", R"({"chord":"Ctrl+Alt+D"})").ok());
        const auto result = call("dictation_set_shortcut", c.args);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(), QString::fromUtf8(c.error));
        EXPECT_TRUE(m_shortcuts.registered.isEmpty()) << "the earlier shortcut stays unregistered";
        EXPECT_TRUE(status().endsWith(u"\"shortcut\":null}"));
    }
}

TEST_F(HotkeyServiceTest, TheExtraShortcutTogglesHandsFreeDictation)
{
    ASSERT_TRUE(call("dictation_set_shortcut", R"({"chord":"Ctrl+Alt+D"})").ok());
    // A copy of the handler, used for every press below, before and after the switch.
    const GlobalShortcuts::Handler press = m_shortcuts.registered.value(QStringLiteral("Ctrl+Alt+D"));
    // The first press sends arm and start together, the next one finish. The press while off sends
    // nothing, so the last press starts again instead of finishing.
    press(true);
    press(false);  // releases are ignored
    press(true);
    m_service->setDictationEnabled(false);
    press(true);  // off: nothing, and the toggle does not move
    m_service->setDictationEnabled(true);
    press(true);
    // Lets anything queued on this thread run before the events are compared.
    QCoreApplication::processEvents();
    // (Native listeners get parsed payloads, printed here with sorted keys.)
    EXPECT_EQ(m_seen.join(u'\n').toStdString(),
              QStringList({
                  QStringLiteral(R"(dictation:hotkey {"action":"arm","handsFree":true,"key":"Ctrl+Alt+D","mode":"talk"})"),
                  QStringLiteral(R"(dictation:hotkey {"action":"start","handsFree":true,"key":"Ctrl+Alt+D","mode":"talk"})"),
                  QStringLiteral(R"(dictation:hotkey {"action":"finish","handsFree":true,"key":"Ctrl+Alt+D","mode":"talk"})"),
                  QStringLiteral("dictation:enabled false"),
                  QStringLiteral("dictation:enabled true"),
                  QStringLiteral(R"(dictation:hotkey {"action":"arm","handsFree":true,"key":"Ctrl+Alt+D","mode":"talk"})"),
                  QStringLiteral(R"(dictation:hotkey {"action":"start","handsFree":true,"key":"Ctrl+Alt+D","mode":"talk"})"),
              }).join(u'\n').toStdString());
    EXPECT_FALSE(m_service->flags().sessionActive) << "the shortcut path leaves SessionActive alone";
}

// Raw text is compared, so "mode" must come before "handsFree". Without a fourth argument there is
// no "key" member at all; with one, quotes inside the name must be escaped.
TEST(HotkeyPayload, MembersInOrder)
{
    EXPECT_EQ(hotkeyPayload(ActionKind::Start, DictationMode::Command, true),
              QStringLiteral(R"({"action":"start","mode":"command","handsFree":true})"));
    EXPECT_EQ(hotkeyPayload(ActionKind::HandsFree, DictationMode::Talk, true),
              QStringLiteral(R"({"action":"handsfree","mode":"talk","handsFree":true})"));
    // The extra shortcut names itself.
    EXPECT_EQ(hotkeyPayload(ActionKind::Start, DictationMode::Talk, true, QStringLiteral("Ctrl+Alt+\"D\"")),
              QStringLiteral(R"({"action":"start","mode":"talk","handsFree":true,"key":"Ctrl+Alt+\"D\""})"));
}

}  // namespace
}  // namespace pelmar::dictation
