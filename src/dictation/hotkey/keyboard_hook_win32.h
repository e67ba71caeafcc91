#pragma once
// The translation of one low-level keyboard event into the hook's own terms, exposed for
// tests: which key it is, whether it is a press, and whether it was injected (by anyone: the
// system's flag, or our marker where a system forgets the flag).

#include "hotkey/hook_logic.h"

#include <windows.h>

namespace pelmar::dictation {

HookEvent hookEventFromWin32(UINT message, const KBDLLHOOKSTRUCT& key);

}  // namespace pelmar::dictation
