#include "platform/x11_connection.h"

#include "platform/x11_errors.h"

#include <QSocketNotifier>

#include <X11/Xlib.h>

namespace pelmar::x11 {
namespace {

// Wake-ups in a row with no event before the connection counts as gone.
constexpr int kMaxEmptyReads = 100;

}  // namespace

std::unique_ptr<EventConnection> EventConnection::open()
{
    Display* display = openDisplay();
    if (!display) return nullptr;
    return std::unique_ptr<EventConnection>(new EventConnection(display));
}

EventConnection::EventConnection(Display* display) : m_display(display) {}

EventConnection::~EventConnection()
{
    m_notifier.reset();
    closeDisplay(m_display);
}

void EventConnection::listen(OnEvent onEvent)
{
    m_onEvent = std::move(onEvent);
    XFlush(m_display);
    m_notifier = std::make_unique<QSocketNotifier>(ConnectionNumber(m_display), QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] {
        // A connection whose display went away stays readable with nothing to read: stop
        // listening rather than spin (the program ends for the lost display anyway).
        m_emptyReads = readEvents() > 0 ? 0 : m_emptyReads + 1;
        if (m_emptyReads > kMaxEmptyReads) m_notifier->setEnabled(false);
    });
}

int EventConnection::readEvents()
{
    int read = 0;
    while (XPending(m_display) > 0) {
        XEvent event;
        XNextEvent(m_display, &event);
        ++read;
        if (m_onEvent) m_onEvent(event);
    }
    return read;
}

}  // namespace pelmar::x11
