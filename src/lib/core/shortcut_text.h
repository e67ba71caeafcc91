#pragma once
// Shortcut texts such as "Ctrl+Alt+Space": modifier names and one key name joined by "+".
// Names are matched without regard to case; surrounding spaces are ignored.
//
// Modifiers: Ctrl (Control), Alt (Option), Shift, Super (Win, Meta, Cmd, Command).
// Keys: A-Z, 0-9, F1-F24, Space, Enter (Return), Tab, Escape (Esc), Backspace, Delete (Del),
// Insert, Home, End, PageUp, PageDown, Up, Down, Left, Right, and the punctuation keys
// - = [ ] ; ' , . / \ `.

#include "core/result.h"

#include <QString>

namespace pelmar {

struct ShortcutKeys {
    bool ctrl = false;
    bool alt = false;
    bool shift = false;
    bool super = false;
    QString key;  // canonical name: "A", "7", "F5", "Space", "PageUp", "-", ...

    bool operator==(const ShortcutKeys&) const = default;
};

Result<ShortcutKeys> parseShortcutText(const QString& text);

}  // namespace pelmar
