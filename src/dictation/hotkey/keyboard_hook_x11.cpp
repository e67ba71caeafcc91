// The dictation hotkey on X11.
//
// Every key press and release is observed through XInput2 raw events on the root window,
// which reach us whatever window has the focus and whoever holds a grab. X11 cannot take
// back an event once it is on its way, so the keys dictation swallows are taken with passive
// grabs made beforehand, matching the hook's decisions:
// - Space with Ctrl and Super held (with or without Alt, Shift and the lock keys), while
//   dictation is on;
// - Escape with any modifiers another client does not hold already, while dictation is on and
//   a dictation runs or the Escape watch is on.
// A grabbed press, its repeats and its release go to our window and no further.
//
// Keys this program injects arrive from the XTEST device like anybody's synthetic keys; they
// are told apart through `InjectedKeys`. Keys that other programs synthesise (xdotool) count
// as the user's.

#include "platform/x11_errors.h"
#include "platform/x11_keys.h"
#include "hotkey/keyboard_hook.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
// Xlib's Status macro would hide our Status type below.
#undef Status

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <unistd.h>

namespace pelmar::dictation {
namespace {

constexpr std::array<unsigned, 4> kLockVariants{0, LockMask, Mod2Mask, LockMask | Mod2Mask};

class X11KeyboardHook final : public KeyboardHook {
public:
    X11KeyboardHook(const DictationFlags& flags, InjectedKeys& injected) : m_flags(flags), m_injected(injected)
    {
        if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) m_wake[0] = m_wake[1] = -1;
    }

    ~X11KeyboardHook() override
    {
        for (int fd : m_wake) {
            if (fd >= 0) ::close(fd);
        }
        if (m_keysDisplay) x11::closeDisplay(m_keysDisplay);
    }

    void run(HookLogic& logic) override
    {
        Display* display = x11::openDisplay();
        if (!display || m_wake[0] < 0) return;  // no hook: no chord is ever seen
        if (!selectRawKeys(display)) {
            x11::closeDisplay(display);
            return;
        }
        m_space = XKeysymToKeycode(display, XK_space);
        m_escape = XKeysymToKeycode(display, XK_Escape);
        const Window root = DefaultRootWindow(display);
        updateGrabs(display, root);

        while (!m_stop.load()) {
            pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            if (XPending(display) == 0 && ::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents & POLLIN) {
                char buffer[64];
                while (::read(m_wake[0], buffer, sizeof buffer) > 0) {
                }
            }
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                handle(display, event, logic);
            }
            updateGrabs(display, root);
        }
        setGrab(display, root, m_space, m_spaceGrabbed, false, spaceModifiers());
        setGrab(display, root, m_escape, m_escapeGrabbed, false, {AnyModifier});  // ours, every combination
        x11::closeDisplay(display);
    }

    void stop() override
    {
        m_stop = true;
        wake();
    }

    void refreshGrabs() override { wake(); }

    bool physicalChordHeld() override
    {
        // A connection of the hotkey thread's own: Xlib connections are not shared between threads.
        if (!m_keysDisplay) m_keysDisplay = x11::openDisplay();
        if (!m_keysDisplay) return false;  // cannot tell: keep the dictation running
        const std::vector<unsigned long> held = x11::heldKeySymbols(m_keysDisplay);
        auto down = [&](KeySym left, KeySym right) {
            return std::find_if(held.begin(), held.end(), [&](unsigned long s) { return s == left || s == right; }) != held.end();
        };
        const bool ctrl = down(XK_Control_L, XK_Control_R);
        const bool super = down(XK_Super_L, XK_Super_R);
        return ctrl && super;
    }

    // On X11 no Start menu opens on the Super key's release; there is nothing to guard.
    void injectStartMenuGuard() override {}

private:
    void wake()
    {
        const char byte = 1;
        if (m_wake[1] >= 0) [[maybe_unused]] const ssize_t written = ::write(m_wake[1], &byte, 1);
    }

    bool selectRawKeys(Display* display)
    {
        int event = 0;
        int error = 0;
        if (!XQueryExtension(display, "XInputExtension", &m_xiOpcode, &event, &error)) return false;
        int major = 2;
        int minor = 2;
        if (XIQueryVersion(display, &major, &minor) != Success) return false;
        int count = 0;
        XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
        for (int i = 0; i < count; ++i) {
            if (std::strcmp(devices[i].name, "Virtual core XTEST keyboard") == 0) m_xtestKeyboard = devices[i].deviceid;
        }
        XIFreeDeviceInfo(devices);
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawKeyPress);
        XISetMask(bits, XI_RawKeyRelease);
        XISetMask(bits, XI_RawButtonPress);  // a click may move the caret
        XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
        XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
        XSync(display, False);
        return true;
    }

    static HookKey keyFor(Display* display, unsigned keycode)
    {
        switch (XkbKeycodeToKeysym(display, KeyCode(keycode), 0, 0)) {
        case XK_Control_L: return HookKey::LeftCtrl;
        case XK_Control_R: return HookKey::RightCtrl;
        case XK_Super_L: return HookKey::LeftWin;
        case XK_Super_R: return HookKey::RightWin;
        case XK_Alt_L: return HookKey::LeftAlt;
        case XK_Alt_R:
        case XK_ISO_Level3_Shift: return HookKey::RightAlt;
        case XK_space: return HookKey::Space;
        case XK_Escape: return HookKey::Escape;
        case XK_Return: case XK_KP_Enter: case XK_Tab: case XK_ISO_Left_Tab:
        case XK_Left: case XK_Right: case XK_Up: case XK_Down: case XK_Home: case XK_End:
        case XK_Page_Up: case XK_Page_Down:
        case XK_KP_Left: case XK_KP_Right: case XK_KP_Up: case XK_KP_Down: case XK_KP_Home: case XK_KP_End:
        case XK_KP_Page_Up: case XK_KP_Page_Down:
            return HookKey::Break;
        default: break;
        }
        // What the key types on the first level of the first group: Latin-1 and Unicode
        // keysyms (letters, digits, punctuation), the keypad's digits and signs.
        const KeySym sym = XkbKeycodeToKeysym(display, KeyCode(keycode), 0, 0);
        const bool printable = (sym > XK_space && sym <= XK_ydiaeresis) || (sym >= 0x01000100 && sym <= 0x0110ffff)
                               || (sym >= XK_KP_Multiply && sym <= XK_KP_9) || (sym >= 0x1a1 && sym <= 0x13be);
        return printable ? HookKey::Printable : HookKey::Other;
    }

    void handle(Display* display, XEvent& event, HookLogic& logic)
    {
        // A key taken by one of our grabs reaches us as a core event too. While a grab of ours
        // is active the server sends us no raw events (it leaves them to the grab, and a core
        // grab carries none), so a key in that time comes only this way: under a window
        // manager an Escape during a hands-free dictation was lost so. The same event seen
        // both ways counts once.
        if (event.type == KeyPress || event.type == KeyRelease) {
            if (event.xkey.window != DefaultRootWindow(display)) return;
            seen(display, event.xkey.keycode, event.type == KeyPress, event.xkey.time, std::nullopt, logic);
            return;
        }
        if (event.type != GenericEvent || event.xcookie.extension != m_xiOpcode) return;
        if (!XGetEventData(display, &event.xcookie)) return;
        const int type = event.xcookie.evtype;
        if (type == XI_RawKeyPress || type == XI_RawKeyRelease) {
            const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
            seen(display, unsigned(raw->detail), type == XI_RawKeyPress, raw->time, raw->sourceid, logic);
        } else if (type == XI_RawButtonPress) {
            // The three buttons that click; the wheel's buttons only scroll.
            const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
            if (raw->detail >= 1 && raw->detail <= 3) logic.handle(HookEvent{HookKey::Button, true, false});
        }
        XFreeEventData(display, &event.xcookie);
    }

    // One key event, from its raw form (with the device it came from) or its core form.
    void seen(Display* display, unsigned keycode, bool pressed, Time time, std::optional<int> source, HookLogic& logic)
    {
        const SeenKey key{keycode, pressed, time};
        if (std::find(m_recent.begin(), m_recent.end(), key) != m_recent.end()) return;
        m_recent[m_nextRecent] = key;
        m_nextRecent = (m_nextRecent + 1) % m_recent.size();
        // Keys we inject are never taken by our grabs, so only a raw event can be one of them.
        const bool injected = source && *source == m_xtestKeyboard && m_injected.consume(keycode, pressed);
        logic.handle(HookEvent{keyFor(display, keycode), pressed, injected});
    }

    static std::vector<unsigned> spaceModifiers()
    {
        std::vector<unsigned> all;
        for (unsigned extra : {0u, unsigned(Mod1Mask), unsigned(ShiftMask), unsigned(Mod1Mask | ShiftMask)}) {
            for (unsigned locks : kLockVariants) all.push_back(ControlMask | Mod4Mask | extra | locks);
        }
        return all;
    }

    // Escape is taken with each combination of the eight modifiers as a grab of its own. One
    // grab for any modifiers fails as a whole when another client holds Escape with some of them
    // (a window manager's binding: openbox has Alt+Escape), and Escape then reached the window
    // in front; this way only the combinations another client holds stay with it.
    static std::vector<unsigned> everyModifierCombination()
    {
        std::vector<unsigned> all;
        constexpr unsigned kModifierBits = ShiftMask | LockMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask;
        for (unsigned mods = 0; mods <= kModifierBits; ++mods) all.push_back(mods);
        return all;
    }

    static void setGrab(Display* display, Window root, KeyCode key, bool& grabbed, bool want,
                        const std::vector<unsigned>& modifiers)
    {
        if (key == 0 || grabbed == want) return;
        for (unsigned mods : modifiers) {
            if (want) XGrabKey(display, key, mods, root, False, GrabModeAsync, GrabModeAsync);
            else XUngrabKey(display, key, mods, root);
        }
        grabbed = want;
        XFlush(display);
    }

    void updateGrabs(Display* display, Window root)
    {
        const bool enabled = m_flags.enabled.load();
        static const std::vector<unsigned> space = spaceModifiers();
        setGrab(display, root, m_space, m_spaceGrabbed, enabled, space);
        const bool escape = enabled && (m_flags.sessionActive.load() || m_flags.escapeWatch.load());
        static const std::vector<unsigned> anyModifiers = everyModifierCombination();
        setGrab(display, root, m_escape, m_escapeGrabbed, escape, anyModifiers);
    }

    const DictationFlags& m_flags;
    InjectedKeys& m_injected;
    std::atomic<bool> m_stop{false};
    int m_wake[2] = {-1, -1};
    int m_xiOpcode = 0;
    int m_xtestKeyboard = -1;
    KeyCode m_space = 0;
    KeyCode m_escape = 0;
    bool m_spaceGrabbed = false;
    bool m_escapeGrabbed = false;
    Display* m_keysDisplay = nullptr;
    // The last few key events handled, so one seen both raw and through a grab counts once.
    struct SeenKey {
        unsigned keycode = 0;
        bool pressed = false;
        Time time = 0;
        bool operator==(const SeenKey&) const = default;
    };
    std::array<SeenKey, 8> m_recent{};
    std::size_t m_nextRecent = 0;
};

}  // namespace

std::unique_ptr<KeyboardHook> createKeyboardHook(const DictationFlags& flags, InjectedKeys& injected)
{
    return std::make_unique<X11KeyboardHook>(flags, injected);
}

}  // namespace pelmar::dictation
