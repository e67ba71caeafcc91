// On X11 a compositing manager owns the selection _NET_WM_CM_S<screen> while it runs. A
// connection of our own asks for XFixes' word on every change of that selection's owner, read
// on the main thread when its socket has something, so nothing polls.

#include "platform/compositor_watch.h"

#include "platform/x11_errors.h"

#include <QByteArray>
#include <QSocketNotifier>

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace pelmar {
namespace {

// Wake-ups in a row with no event before the connection counts as gone.
constexpr int kMaxEmptyReads = 100;

class X11CompositorWatch final : public CompositorWatch {
public:
    X11CompositorWatch(Display* display, Changed changed) : m_display(display), m_changed(std::move(changed))
    {
        const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(DefaultScreen(display));
        m_selection = XInternAtom(display, name.constData(), False);
        int errorBase = 0;
        if (XFixesQueryExtension(display, &m_fixesEvent, &errorBase)) {
            XFixesSelectSelectionInput(display, DefaultRootWindow(display), m_selection,
                                       XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask
                                           | XFixesSelectionClientCloseNotifyMask);
        } else {
            m_fixesEvent = -1;  // the first state only
        }
        m_composited = XGetSelectionOwner(display, m_selection) != None;
        XFlush(display);
        if (m_fixesEvent >= 0) {
            m_notifier = std::make_unique<QSocketNotifier>(ConnectionNumber(display), QSocketNotifier::Read);
            QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { readEvents(); });
        }
    }

    ~X11CompositorWatch() override
    {
        m_notifier.reset();
        x11::closeDisplay(m_display);
    }

    bool composited() const override { return m_composited; }

private:
    void readEvents()
    {
        bool seen = false;
        int read = 0;
        while (XPending(m_display) > 0) {
            XEvent event;
            XNextEvent(m_display, &event);
            ++read;
            if (event.type == m_fixesEvent + XFixesSelectionNotify) seen = true;
        }
        // A connection whose display went away stays readable with nothing to read: stop
        // listening rather than spin (the program ends for the lost display anyway).
        m_emptyReads = read > 0 ? 0 : m_emptyReads + 1;
        if (m_emptyReads > kMaxEmptyReads) m_notifier->setEnabled(false);
        if (!seen) return;
        // The owner as it is now, not as the (possibly stale) event tells it.
        const bool composited = XGetSelectionOwner(m_display, m_selection) != None;
        if (composited == m_composited) return;
        m_composited = composited;
        if (m_changed) m_changed(composited);
    }

    Display* m_display;
    Changed m_changed;
    Atom m_selection = None;
    int m_fixesEvent = -1;
    bool m_composited = true;
    int m_emptyReads = 0;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

class NoCompositorWatch final : public CompositorWatch {
public:
    bool composited() const override { return true; }
};

}  // namespace

std::unique_ptr<CompositorWatch> CompositorWatch::create(Changed changed)
{
    Display* display = x11::openDisplay();
    if (!display) return std::make_unique<NoCompositorWatch>();
    return std::make_unique<X11CompositorWatch>(display, std::move(changed));
}

}  // namespace pelmar
