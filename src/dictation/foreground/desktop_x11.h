#pragma once
// The keyboard and the window in front on X11: the active window from the window manager's
// standard hints (_NET_ACTIVE_WINDOW), its title, its process from _NET_WM_PID and the
// process table, key injection through XTest as one uninterrupted sequence, and the
// physical key state.
//
// Thread rule: any thread may call; each thread uses an X connection of its own.

#include "clipboard/clipboard.h"
#include "hotkey/injected_keys.h"

#include <QRect>

#include <optional>

namespace pelmar::dictation {

class X11Desktop final : public DesktopInput {
public:
    explicit X11Desktop(InjectedKeys& injected) : m_injected(injected) {}

    void sendKeys(const std::vector<KeyStroke>& strokes) override;
    std::vector<Key> modifiersDown() override;
    std::uint64_t foregroundWindow() override;
    // Always false on X11: synthetic input reaches every window of the display.
    bool foregroundIsElevated() override;
    ForegroundApp foregroundApp() override;
    std::uint64_t nowMs() override;
    void sleepMs(int ms) override;

    // The window's frame on the screen in physical pixels.
    std::optional<QRect> windowGeometry(std::uint64_t window);

private:
    InjectedKeys& m_injected;
};

}  // namespace pelmar::dictation
