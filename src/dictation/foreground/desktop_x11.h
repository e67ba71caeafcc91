#pragma once
// The keyboard and the window in front on X11: the active window from the window manager's
// standard hints (_NET_ACTIVE_WINDOW), its title, its process from _NET_WM_PID and the
// process table, key injection through XTest as one uninterrupted sequence, and the
// physical key state; and how many times the active window has changed.
//
// Thread rule: any thread may call; each thread uses an X connection of its own.
// watchFrontChanges and the destructor: the main thread.

#include "clipboard/clipboard.h"
#include "hotkey/injected_keys.h"

#include <QRect>

#include <atomic>
#include <memory>
#include <optional>

#include <string>

struct _XDisplay;

namespace pelmar::x11 {
class EventConnection;
}

namespace pelmar::dictation {

// The name the classifier knows the process of the X client that made `window` by (its
// executable, or a Flatpak application's id), from the server's own record of the client's
// connection; empty when the server cannot tell.
std::string x11ClientProcessName(_XDisplay* display, unsigned long window);

// Who made `window`, as the server knows it (X Resource extension 1.2): the base of its
// client's resource ids, and the client's process (0 where the server cannot tell).
struct X11Client {
    unsigned long base = 0;
    long pid = 0;
    bool operator==(const X11Client&) const = default;
};
std::optional<X11Client> x11ClientOf(_XDisplay* display, unsigned long window);

class X11Desktop final : public DesktopInput {
public:
    explicit X11Desktop(InjectedKeys& injected);
    ~X11Desktop() override;

    // Follows the window manager's active window from now on (a connection of its own, read on
    // the main thread); without a window manager's hint nothing is counted.
    void watchFrontChanges();
    std::uint64_t frontChanges() override { return m_frontChanges.load(); }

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
    std::unique_ptr<x11::EventConnection> m_frontWatch;
    unsigned long m_front = 0;  // the active window last seen (main thread)
    std::atomic<std::uint64_t> m_frontChanges{0};
};

}  // namespace pelmar::dictation
