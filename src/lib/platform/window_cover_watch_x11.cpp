// On X11 the server tells a client that asks for it (VisibilityChangeMask) whenever one of its
// windows becomes fully obscured, partly obscured or unobscured. A connection of our own asks
// for our window, so Qt's own event mask is left alone.

#include "platform/window_cover_watch.h"

#include "platform/x11_connection.h"

#include <X11/Xlib.h>

namespace pelmar {
namespace {

class X11WindowCoverWatch final : public WindowCoverWatch {
public:
    X11WindowCoverWatch(std::unique_ptr<x11::EventConnection> connection, Window window, Changed changed)
        : m_connection(std::move(connection)), m_changed(std::move(changed))
    {
        XSelectInput(m_connection->display(), window, VisibilityChangeMask);
        m_connection->listen([this](const XEvent& event) {
            if (event.type != VisibilityNotify) return;
            const bool covered = event.xvisibility.state == VisibilityFullyObscured;
            if (covered == m_covered) return;
            m_covered = covered;
            if (m_changed) m_changed(covered);
        });
    }

private:
    std::unique_ptr<x11::EventConnection> m_connection;
    Changed m_changed;
    bool m_covered = false;
};

class NeverCovered final : public WindowCoverWatch {};

}  // namespace

std::unique_ptr<WindowCoverWatch> WindowCoverWatch::create(WId window, Changed changed)
{
    std::unique_ptr<x11::EventConnection> connection = window ? x11::EventConnection::open() : nullptr;
    if (!connection) return std::make_unique<NeverCovered>();
    return std::make_unique<X11WindowCoverWatch>(std::move(connection), Window(window), std::move(changed));
}

}  // namespace pelmar
