#pragma once
// The dictation hotkey room put together: the dictation switch, the hook and hotkey threads,
// the extra shortcut, and the bodies of the commands dictation_status, dictation_set_enabled,
// dictation_set_shortcut and dictation_watch_escape.
//
// Thread rule: built, started, commanded and stopped on the main thread; the threads it
// starts emit events through the event hub.

#include "core/result.h"
#include "hotkey/dictation_flags.h"
#include "hotkey/hook_logic.h"
#include "hotkey/hotkey_machine.h"
#include "hotkey/injected_keys.h"
#include "hotkey/key_signal.h"
#include "hotkey/keyboard_hook.h"

#include <QString>

#include <atomic>
#include <functional>
#include <optional>
#include <memory>
#include <thread>

namespace pelmar {
class CommandRegistry;
struct HostServices;
}  // namespace pelmar

namespace pelmar::dictation {

// The HotkeyAction payload, members in the order action, mode, handsFree; then `key`, the
// shortcut that started or finishes the dictation, when it is not the chord.
QString hotkeyPayload(ActionKind action, DictationMode mode, bool handsFree, const QString& key = QString());

class HotkeyService final : private HotkeyEffects {
public:
    using HookFactory = std::function<std::unique_ptr<KeyboardHook>(const DictationFlags&, InjectedKeys&)>;

    HotkeyService(HostServices& services, const HookFactory& makeHook);
    ~HotkeyService() override;

    void registerCommands(CommandRegistry& commands);
    void setDictationEnabled(bool enabled);
    // Starts `dictation-hook` and `dictation-hotkey` once per process. Fails with "hook
    // thread" or "hotkey thread" when a thread cannot be created.
    Status startThreads();
    void stop();

    DictationFlags& flags() { return m_flags; }
    InjectedKeys& injectedKeys() { return m_injected; }
    const TypingMarks& typingMarks() const { return m_typing; }

    // The extra shortcut's handler for one registration (public for tests).
    void onExtraShortcut(const std::shared_ptr<std::atomic<bool>>& toggle, bool pressed, const QString& chord);
    Status setShortcut(const std::optional<QString>& chord);

private:
    void emitAction(ActionKind action, DictationMode mode, bool handsFree) override;
    void injectStartMenuGuard() override { m_hook->injectStartMenuGuard(); }
    bool physicalChordHeld() override { return m_hook->physicalChordHeld(); }
    void flagsChanged() override { m_hook->refreshGrabs(); }

    HostServices& m_services;
    DictationFlags m_flags;
    InjectedKeys m_injected;
    TypingMarks m_typing;
    KeySignalQueue m_queue;
    std::unique_ptr<KeyboardHook> m_hook;
    HookLogic m_hookLogic;
    HotkeyMachine m_machine;
    std::thread m_hookThread;
    std::thread m_hotkeyThread;
    bool m_started = false;
};

// Milliseconds on the monotonic clock, the time base of key signals.
std::uint64_t monotonicMs();

}  // namespace pelmar::dictation
