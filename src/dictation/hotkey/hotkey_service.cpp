/*
 * Joins the keyboard hook to the host: key events pass from the hook thread through the hook logic
 * and a queue to the hotkey machine on a second thread, whose actions come back through emitAction
 * and leave as JSON events. A user-chosen extra shortcut bypasses that path and emits its own
 * actions from a toggle. Both routes and the commands share the atomic switches in m_flags; code
 * here that changes one then calls refreshGrabs so the hook can adapt. startThreads sets the key
 * path going, and stop must finish before the members are destroyed.
 */
#include "hotkey/hotkey_service.h"
#include "core/url_policy.h"

#include "bridge/command_registry.h"
#include "bridge/event_hub.h"
#include "core/json_text.h"
#include "host/host_services.h"
#include "host/host_state.h"
#include "platform/global_shortcuts.h"
#include "platform/thread_name.h"

#include <QAction>

#include <chrono>
#include <system_error>

namespace pelmar::dictation {
namespace {

const QString kHotkeyEvent = QString(host_events::kHotkey);
// The chord as the platform names its keys: the Windows key is Super on Linux desktops.
#ifdef Q_OS_WIN
constexpr const char* kChordName = "Ctrl+Win";
#else
constexpr const char* kChordName = "Ctrl+Super";
#endif

}  // namespace

std::uint64_t monotonicMs()
{
    using namespace std::chrono;
    // A steady clock never jumps when the wall time is set, so differences between key times stay
    // meaningful.
    return std::uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

QString hotkeyPayload(ActionKind action, DictationMode mode, bool handsFree, const QString& key)
{
    QString text = Json::object({{"action", QJsonValue(QString::fromLatin1(actionName(action)))},
                                 {"mode", QJsonValue(mode == DictationMode::Command ? QStringLiteral("command")
                                                                                    : QStringLiteral("talk"))},
                                 {"handsFree", QJsonValue(handsFree)}})
                       .text;
    // The object's text ends in its closing brace, so inserting at size - 1 puts the key last
    // inside it: {...,"handsFree":true} becomes {...,"handsFree":true,"key":"F9"}. Passing the
    // chord through Json quotes and escapes it.
    if (!key.isEmpty()) text.insert(text.size() - 1, QStringLiteral(",\"key\":") + Json(QJsonValue(key)).text);
    return text;
}

// Members are initialised in the order the class declares them, so the flags, injected keys,
// typing marks and queue must stay declared ahead of the hook, logic and machine that receive
// them. The factory must return a hook, since later calls use m_hook unchecked.
HotkeyService::HotkeyService(HostServices& services, const HookFactory& makeHook)
    : m_services(services),
      m_hook(makeHook(m_flags, m_injected)),
      m_hookLogic(m_flags, m_queue, monotonicMs, &m_typing),
      m_machine(m_flags, *this, monotonicMs, &m_hookLogic)
{
}

// Destroying a std::thread that is still joinable ends the process, and both threads use members
// of this object, so they are joined first.
HotkeyService::~HotkeyService() { stop(); }

void HotkeyService::emitAction(ActionKind action, DictationMode mode, bool handsFree)
{
    (void)m_services.events->emitAll(kHotkeyEvent, Json::raw(hotkeyPayload(action, mode, handsFree)));
}

void HotkeyService::setDictationEnabled(bool enabled)
{
    // The switch is stored before the refresh, because a hook that updates its grabs rereads the
    // flag and would otherwise act on the old value.
    m_flags.enabled = enabled;
    m_hook->refreshGrabs();
    m_services.state->tray.with([enabled](TrayState& tray) {
        if (tray.dictationItem) tray.dictationItem->setChecked(enabled);
    });
    (void)m_services.events->emitAll(QString(host_events::kEnabled), QJsonValue(enabled));
}

void HotkeyService::onExtraShortcut(const std::shared_ptr<std::atomic<bool>>& toggle, bool pressed, const QString& chord)
{
    // Only presses count, so letting go of the shortcut does not end the dictation.
    if (!pressed || !m_flags.enabled.load()) return;
    if (m_flags.sessionLocked.load() && !toggle->load()) return;  // locked: nothing starts, a running one may end
    bool wasOn = toggle->load();
    // A failed exchange reloads wasOn, so each press flips the toggle exactly once and wasOn ends
    // as the value before the flip. From false, the first press sends Arm and Start, and the
    // second sends Finish.
    while (!toggle->compare_exchange_weak(wasOn, !wasOn)) {
    }
    // The pill names this shortcut as the key that finishes, not the chord.
    auto sendAction = [&](ActionKind action) {
        (void)m_services.events->emitAll(kHotkeyEvent, Json::raw(hotkeyPayload(action, DictationMode::Talk, true, chord)));
    };
    if (!wasOn) {
        sendAction(ActionKind::Arm);
        sendAction(ActionKind::Start);
    } else {
        sendAction(ActionKind::Finish);
    }
}

Status HotkeyService::setShortcut(const std::optional<QString>& chord)
{
    GlobalShortcuts* shortcuts = m_services.shortcuts;
    return m_services.state->shortcut.with([&](ShortcutState& state) -> Status {
        // The stored chord is cleared before anything can fail, so a refused new chord leaves no
        // shortcut set rather than the earlier one.
        if (const std::optional<QString> earlier = std::exchange(state.shortcut, std::nullopt); earlier && shortcuts) {
            (void)shortcuts->unregisterShortcut(*earlier);
        }
        if (!chord || chord->trimmed().isEmpty()) return success();
        // Each registration gets its own toggle, kept alive by the callback, so a new shortcut
        // starts in the off state whatever the previous one was doing.
        auto toggle = std::make_shared<std::atomic<bool>>(false);
        const Status registered =
            shortcuts ? shortcuts->registerShortcut(*chord, [this, toggle, key = *chord](bool pressed) { onExtraShortcut(toggle, pressed, key); })
                      : failure(QStringLiteral("global shortcuts are not available"));
        if (!registered) return failure(QStringLiteral("That shortcut can't be used: ") + registered.error().message());
        state.shortcut = *chord;
        return success();
    });
}

void HotkeyService::registerCommands(CommandRegistry& commands)
{
    commands.setBody("dictation_status", [this](const CommandContext&, const DecodedArgs&) -> Result<Json> {
        const std::optional<QString> shortcut =
            m_services.state->shortcut.with([](ShortcutState& state) { return state.shortcut; });
        return Json::object({{"enabled", QJsonValue(m_flags.enabled.load())},
                             {"hotkey", Json::object({{"kind", QJsonValue(QStringLiteral("hook"))},
                                                      {"chord", QJsonValue(QLatin1StringView(kChordName))}})},
                             {"locked", QJsonValue(m_flags.sessionLocked.load())},
                             {"shortcut", shortcut ? QJsonValue(*shortcut) : QJsonValue(QJsonValue::Null)}});
    });
    commands.setBody("dictation_set_enabled", [this](const CommandContext&, const DecodedArgs& args) -> Result<Json> {
        setDictationEnabled(args.boolean("enabled"));
        return QJsonValue(QJsonValue::Null);
    });
    commands.setBody("dictation_watch_escape", [this](const CommandContext&, const DecodedArgs& args) -> Result<Json> {
        // Stored before the refresh for the same reason as the dictation switch.
        m_flags.escapeWatch = args.boolean("watch");
        m_hook->refreshGrabs();
        return QJsonValue(QJsonValue::Null);
    });
    commands.setBody("dictation_set_shortcut", [this](const CommandContext&, const DecodedArgs& args) -> Result<Json> {
        const Status status = setShortcut(args.optionalText("chord"));
        if (!status) return status.error();
        return QJsonValue(QJsonValue::Null);
    });
}

Status HotkeyService::startThreads()
{
    if (m_started) return success();  // once per process
    m_started = true;
    try {
        m_hookThread = std::thread([this] {
            setCurrentThreadName("dictation-hook");
            m_hook->run(m_hookLogic);
        });
    } catch (const std::system_error&) {
        return failure(QStringLiteral("hook thread"));
    }
    // If this second thread cannot be created, the hook thread keeps running until stop() joins
    // it.
    try {
        m_hotkeyThread = std::thread([this] {
            setCurrentThreadName("dictation-hotkey");
            m_machine.run(m_queue);
        });
    } catch (const std::system_error&) {
        return failure(QStringLiteral("hotkey thread"));
    }
    return success();
}

void HotkeyService::stop()
{
    // Both threads are told to end before either is joined: closing the queue wakes a waiting
    // receive, and stopping the hook ends its loop. Signals sent after the close are dropped. The
    // joinable checks cover threads that never started and a repeated call, such as the
    // destructor's after an explicit stop.
    m_queue.close();
    m_hook->stop();
    if (m_hotkeyThread.joinable()) m_hotkeyThread.join();
    if (m_hookThread.joinable()) m_hookThread.join();
}

}  // namespace pelmar::dictation
