// Global shortcuts on X11: passive key grabs on the root window of a connection of our own
// (x11_connection.h), read on the main thread. Grabs are taken with and without Caps
// Lock and Num Lock so those locks do not hide the shortcut.

#include "core/shortcut_text.h"
#include "platform/global_shortcuts.h"
#include "platform/x11_connection.h"
#include "platform/x11_errors.h"

#include <QHash>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
// Xlib's Status macro would hide our Status type below.
#undef Status

#include <array>

namespace pelmar {
namespace {

// Returns NoSymbol for a name it does not know, which resolve() turns into an error. Letters map
// to the lower-case keysym, so "C" gives XK_a + 2; Shift travels in the modifier mask instead.
KeySym keysymFor(const QString& key)
{
    if (key.size() == 1) {
        const QChar c = key[0];
        if (c >= u'A' && c <= u'Z') return XK_a + (c.unicode() - u'A');
        if (c >= u'0' && c <= u'9') return XK_0 + (c.unicode() - u'0');
        switch (c.unicode()) {
        case u'-': return XK_minus;
        case u'=': return XK_equal;
        case u'[': return XK_bracketleft;
        case u']': return XK_bracketright;
        case u';': return XK_semicolon;
        case u'\'': return XK_apostrophe;
        case u',': return XK_comma;
        case u'.': return XK_period;
        case u'/': return XK_slash;
        case u'\\': return XK_backslash;
        case u'`': return XK_grave;
        default: return NoSymbol;
        }
    }
    // The letter F alone has already returned above. Function keysyms are consecutive, so "F12"
    // gives XK_F1 + 11.
    if (key.startsWith(u'F') && key.size() <= 3) return XK_F1 + (key.mid(1).toInt() - 1);
    static const QHash<QString, KeySym> named{
        {QStringLiteral("Space"), XK_space},       {QStringLiteral("Enter"), XK_Return},
        {QStringLiteral("Tab"), XK_Tab},           {QStringLiteral("Escape"), XK_Escape},
        {QStringLiteral("Backspace"), XK_BackSpace}, {QStringLiteral("Delete"), XK_Delete},
        {QStringLiteral("Insert"), XK_Insert},     {QStringLiteral("Home"), XK_Home},
        {QStringLiteral("End"), XK_End},           {QStringLiteral("PageUp"), XK_Prior},
        {QStringLiteral("PageDown"), XK_Next},     {QStringLiteral("Up"), XK_Up},
        {QStringLiteral("Down"), XK_Down},         {QStringLiteral("Left"), XK_Left},
        {QStringLiteral("Right"), XK_Right},
    };
    return named.value(key, NoSymbol);
}

// The server matches a grab's modifiers exactly, so each shortcut needs four grabs. Ctrl+Alt (4 |
// 8 = 12) is grabbed as 12, 14, 28 and 30. Grabbing and ungrabbing must walk the same list.
constexpr std::array<unsigned, 4> kLockVariants{0, LockMask, Mod2Mask, LockMask | Mod2Mask};
// Must cover every modifier resolve() can set, or the masked state of an event would not match the
// stored key.
constexpr unsigned kRelevantModifiers = ControlMask | ShiftMask | Mod1Mask | Mod4Mask;

// A registered shortcut is four server grabs plus one m_grabs entry. Events come in through the
// connection's listener to handle(), which strips the lock bits, finds the entry and calls its
// handler.
class X11GlobalShortcuts final : public GlobalShortcuts {
public:
    X11GlobalShortcuts()
    {
        m_connection = x11::EventConnection::open();
        // m_display stays null here, and both public methods test it before they touch Xlib.
        if (!m_connection) return;
        m_display = m_connection->display();
        m_root = DefaultRootWindow(m_display);
        // Report a held key once, not as a stream of presses and releases.
        Bool supported = False;
        // The server then repeats only the presses of a held key, without releases in between, and
        // handle() drops them because the entry is already down.
        XkbSetDetectableAutoRepeat(m_display, True, &supported);
        m_connection->listen([this](const XEvent& event) { handle(event); });
    }

    Status registerShortcut(const QString& text, Handler handler) override
    {
        if (!m_display) return failure(QStringLiteral("global shortcuts need an X11 display"));
        const Result<Grab> grab = resolve(text);
        if (!grab) return grab.error();
        // The server raises no error when a client repeats its own grab, so a duplicate has to be
        // caught here. The test compares resolved keys, not the text.
        if (m_grabs.contains(key(grab.value()))) return failure(QStringLiteral("%1 is already registered").arg(text));
        x11::beginErrorTrap();
        for (unsigned locks : kLockVariants) {
            // The asynchronous modes keep keyboard and pointer events flowing while the key is
            // held; a synchronous grab would freeze them until released explicitly.
            XGrabKey(m_display, grab.value().keycode, grab.value().modifiers | locks, m_root, True, GrabModeAsync,
                     GrabModeAsync);
        }
        // Grab requests are buffered and their errors arrive later. Waiting for the server here
        // brings them in while the trap is still set.
        XSync(m_display, False);
        if (const int error = x11::endErrorTrap(); error != 0) {
            // Some of the four variants may have succeeded before one was refused, so all are
            // released.
            ungrab(grab.value());
            return failure(error == BadAccess ? QStringLiteral("%1 is taken by another program").arg(text)
                                              : QStringLiteral("the X server refused %1").arg(text));
        }
        m_grabs.insert(key(grab.value()), Registered{grab.value(), std::move(handler), false});
        m_connection->readEvents();  // XSync may have read events the socket will not announce again
        return success();
    }

    Status unregisterShortcut(const QString& text) override
    {
        if (!m_display) return failure(QStringLiteral("global shortcuts need an X11 display"));
        const Result<Grab> grab = resolve(text);
        if (!grab) return grab.error();
        if (!m_grabs.remove(key(grab.value()))) return failure(QStringLiteral("%1 is not registered").arg(text));
        ungrab(grab.value());
        m_connection->readEvents();
        return success();
    }

private:
    struct Grab {
        unsigned keycode;
        unsigned modifiers;
    };
    struct Registered {
        Grab grab;
        Handler handler;
        // True between a reported press and its release; it keeps the handler's calls alternating.
        bool down;
    };

    // Keycode in the high half, modifiers in the low: keycode 65 with Ctrl+Alt (12) gives
    // 0x410000000C. Lock bits must not be in it.
    static quint64 key(const Grab& grab) { return (quint64(grab.keycode) << 32) | grab.modifiers; }

    // Looks the key up in the display's keyboard mapping, so callers must have checked m_display
    // first.
    Result<Grab> resolve(const QString& text) const
    {
        const Result<ShortcutKeys> parsed = parseShortcutText(text);
        if (!parsed) return parsed.error();
        const ShortcutKeys& keys = parsed.value();
        const KeySym symbol = keysymFor(keys.key);
        // Keycode 0 is Xlib's answer for a keysym that no key produces, so both failures share one
        // test.
        const KeyCode code = symbol == NoSymbol ? 0 : XKeysymToKeycode(m_display, symbol);
        if (code == 0) return Error::text(QStringLiteral("this keyboard has no %1 key").arg(keys.key));
        unsigned modifiers = 0;
        if (keys.ctrl) modifiers |= ControlMask;
        if (keys.shift) modifiers |= ShiftMask;
        if (keys.alt) modifiers |= Mod1Mask;
        if (keys.super) modifiers |= Mod4Mask;
        return Grab{code, modifiers};
    }

    void ungrab(const Grab& grab)
    {
        for (unsigned locks : kLockVariants) XUngrabKey(m_display, grab.keycode, grab.modifiers | locks, m_root);
        // Nothing waits for a reply here, so without the flush the requests could sit in Xlib's
        // buffer and the keys stay grabbed.
        XFlush(m_display);
    }

    void handle(const XEvent& event)
    {
        if (event.type != KeyPress && event.type != KeyRelease) return;
        // With Num Lock on, Ctrl+Alt arrives as 28 and is masked back to 12, the value registered.
        const Grab grab{event.xkey.keycode, event.xkey.state & kRelevantModifiers};
        auto it = m_grabs.find(key(grab));
        if (it == m_grabs.end()) {
            // A release arrives with the key's own modifier state, which may differ;
            // match it by key code to the shortcut that is down.
            for (auto other = m_grabs.begin(); other != m_grabs.end(); ++other) {
                // If Ctrl is let go before the key, a Ctrl+Alt shortcut's release carries 8
                // instead of 12 and the exact lookup misses.
                if (other->down && other->grab.keycode == event.xkey.keycode) it = other;
            }
            if (it == m_grabs.end()) return;
        }
        const bool pressed = event.type == KeyPress;
        if (pressed == it->down) return;  // a repeat
        // Set before the call: the handler may change m_grabs and invalidate the iterator, so
        // nothing uses it afterwards.
        it->down = pressed;
        const Handler handler = it->handler;  // the handler may unregister itself
        handler(pressed);
    }

    std::unique_ptr<x11::EventConnection> m_connection;
    Display* m_display = nullptr;
    Window m_root = 0;
    QHash<quint64, Registered> m_grabs;
};

}  // namespace

std::unique_ptr<GlobalShortcuts> createGlobalShortcuts() { return std::make_unique<X11GlobalShortcuts>(); }

}  // namespace pelmar
