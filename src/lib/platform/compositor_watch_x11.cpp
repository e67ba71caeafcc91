// On X11 a compositing manager owns the selection _NET_WM_CM_S<screen> while it runs. A
// connection of our own asks for XFixes' word on every change of that selection's owner.

#include "platform/compositor_watch.h"

#include "platform/x11_connection.h"

#include <QByteArray>

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace pelmar {
namespace {

class X11CompositorWatch final : public CompositorWatch {
public:
    X11CompositorWatch(std::unique_ptr<x11::EventConnection> connection, Changed changed)
        : m_connection(std::move(connection)), m_changed(std::move(changed))
    {
        Display* display = m_connection->display();
        const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(DefaultScreen(display));
        m_selection = XInternAtom(display, name.constData(), False);
        int fixesEvent = 0;
        int errorBase = 0;
        const bool fixes = XFixesQueryExtension(display, &fixesEvent, &errorBase);
        if (fixes) {
            XFixesSelectSelectionInput(display, DefaultRootWindow(display), m_selection,
                                       XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask
                                           | XFixesSelectionClientCloseNotifyMask);
        }
        m_composited = XGetSelectionOwner(display, m_selection) != None;
        if (!fixes) return;  // the first state only
        m_connection->listen([this, fixesEvent](const XEvent& event) {
            if (event.type == fixesEvent + XFixesSelectionNotify) update();
        });
    }

    bool composited() const override { return m_composited; }

private:
    void update()
    {
        // The owner as it is now, not as the (possibly stale) event tells it.
        const bool composited = XGetSelectionOwner(m_connection->display(), m_selection) != None;
        if (composited == m_composited) return;
        m_composited = composited;
        if (m_changed) m_changed(composited);
    }

    std::unique_ptr<x11::EventConnection> m_connection;
    Changed m_changed;
    Atom m_selection = None;
    bool m_composited = true;
};

class NoCompositorWatch final : public CompositorWatch {
public:
    bool composited() const override { return true; }
};

}  // namespace

std::unique_ptr<CompositorWatch> CompositorWatch::create(Changed changed)
{
    std::unique_ptr<x11::EventConnection> connection = x11::EventConnection::open();
    if (!connection) return std::make_unique<NoCompositorWatch>();
    return std::make_unique<X11CompositorWatch>(std::move(connection), std::move(changed));
}

}  // namespace pelmar
