#pragma once
// The platform's clipboard helper, keyboard and foreground window, chosen once.

#include "clipboard/clipboard.h"
#include "foreground/pill_placement.h"
#include "hotkey/injected_keys.h"

#include <functional>
#include <memory>
#include <optional>

namespace pelmar::dictation {

struct DesktopServices {
    std::unique_ptr<ClipboardAccess> clipboard;
    std::function<bool()> startClipboardHelper;  // false when the helper thread cannot start
    std::function<void()> stopClipboardHelper;
    std::unique_ptr<DesktopInput> input;
    // Where the pill goes for the window in front; none without a window or monitor. Main thread.
    std::function<std::optional<PillTarget>()> pillTarget;
    KeyPolicy keyPolicy;
};

DesktopServices createDesktopServices(InjectedKeys& injected);

}  // namespace pelmar::dictation
