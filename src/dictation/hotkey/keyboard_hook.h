#pragma once
// The operating system's side of the dictation hotkey: a system-wide view of every key
// press and release, the swallowing of Space and Escape while they belong to dictation, the
// keyboard's physical state, and the Start-menu guard.
//
// Thread rule: run() is the body of the `dictation-hook` thread and returns after stop() (or
// at once when the hook cannot be installed). stop() and refreshGrabs() may be called from
// any thread; physicalChordHeld() and injectStartMenuGuard() from the hotkey thread.

#include "hotkey/dictation_flags.h"
#include "hotkey/hook_logic.h"
#include "hotkey/injected_keys.h"

#include <memory>

namespace pelmar::dictation {

class KeyboardHook {
public:
    virtual ~KeyboardHook() = default;

    virtual void run(HookLogic& logic) = 0;
    virtual void stop() = 0;
    // SessionActive, EscapeWatch or DictationEnabled changed: keys to swallow may differ.
    virtual void refreshGrabs() = 0;
    // The keyboard physically holds a Ctrl key together with a Windows (Super) key.
    virtual bool physicalChordHeld() = 0;
    virtual void injectStartMenuGuard() = 0;
};

std::unique_ptr<KeyboardHook> createKeyboardHook(const DictationFlags& flags, InjectedKeys& injected);

}  // namespace pelmar::dictation
