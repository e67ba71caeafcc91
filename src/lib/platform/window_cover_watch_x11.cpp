// On X11 the server tells a client that asks for it (VisibilityChangeMask) whenever one of its
// windows becomes fully obscured, partly obscured or unobscured. A connection of our own asks
// for our window, so Qt's own event mask is left alone, and is read on the main thread when its
// socket has something.

#include "platform/window_cover_watch.h"

#include "platform/x11_errors.h"

#include <QSocketNotifier>

#include <optional>

#include <X11/Xlib.h>

namespace pelmar {
namespace {

// Wake-ups in a row with no event before the connection counts as gone.
constexpr int kMaxEmptyReads = 100;

class X11WindowCoverWatch final : public WindowCoverWatch {
public:
    X11WindowCoverWatch(Display* display, Window window, Changed changed)
        : m_display(display), m_changed(std::move(changed))
    {
        XSelectInput(display, window, VisibilityChangeMask);
        XFlush(display);
        m_notifier = std::make_unique<QSocketNotifier>(ConnectionNumber(display), QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { readEvents(); });
    }

    ~X11WindowCoverWatch() override
    {
        m_notifier.reset();
        x11::closeDisplay(m_display);
    }

private:
    void readEvents()
    {
        int read = 0;
        std::optional<bool> covered;
        while (XPending(m_display) > 0) {
            XEvent event;
            XNextEvent(m_display, &event);
            ++read;
            if (event.type == VisibilityNotify) covered = event.xvisibility.state == VisibilityFullyObscured;
        }
        // A connection whose display went away stays readable with nothing to read.
        m_emptyReads = read > 0 ? 0 : m_emptyReads + 1;
        if (m_emptyReads > kMaxEmptyReads) m_notifier->setEnabled(false);
        if (!covered || *covered == m_covered) return;
        m_covered = *covered;
        if (m_changed) m_changed(m_covered);
    }

    Display* m_display;
    Changed m_changed;
    bool m_covered = false;
    int m_emptyReads = 0;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

class NeverCovered final : public WindowCoverWatch {};

}  // namespace

std::unique_ptr<WindowCoverWatch> WindowCoverWatch::create(WId window, Changed changed)
{
    Display* display = window ? x11::openDisplay() : nullptr;
    if (!display) return std::make_unique<NeverCovered>();
    return std::make_unique<X11WindowCoverWatch>(display, Window(window), std::move(changed));
}

}  // namespace pelmar
