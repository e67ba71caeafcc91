#pragma once
// A connection of our own to the X server whose events are read on the main thread whenever
// its socket has something, so nothing polls and Qt's own connection and event masks are left
// alone. Made through openDisplay() (x11_errors.h), so it survives the display going away; a
// socket that then stays readable with nothing to read stops being listened to.
//
// Thread rule: created, used and destroyed on the main thread.

#include <functional>
#include <memory>

struct _XDisplay;
union _XEvent;

class QSocketNotifier;

namespace pelmar::x11 {

class EventConnection {
public:
    using OnEvent = std::function<void(const _XEvent& event)>;

    // Null when the display cannot be reached.
    static std::unique_ptr<EventConnection> open();
    ~EventConnection();

    _XDisplay* display() const { return m_display; }

    // Flushes what was asked so far and hands every event from now on to `onEvent`.
    void listen(OnEvent onEvent);

    // Hands the events already read to `onEvent` now; answers how many. For after a call that
    // waits for the server (XSync), which may read events the socket will not announce again.
    int readEvents();

private:
    explicit EventConnection(_XDisplay* display);

    _XDisplay* m_display;
    OnEvent m_onEvent;
    int m_emptyReads = 0;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

}  // namespace pelmar::x11
