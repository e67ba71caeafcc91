#include "platform/display_loss.h"

#include "platform/x11_errors.h"

#include <QAccessible>
#include <QString>
#include <QtGlobal>

#include <X11/Xlib.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unistd.h>

namespace pelmar {
namespace {

// How long the clean-up may take before the process ends anyway.
constexpr unsigned kCleanUpSeconds = 4;

std::atomic<bool> g_armed{false};
std::atomic<bool> g_lost{false};
std::atomic<bool> g_ending{false};
std::thread::id g_mainThread;
std::function<void()> g_cleanUp;
QtMessageHandler g_previousHandler = nullptr;

void endNow(int) { ::_exit(1); }

// Ends the process for the lost display, once; the clean-up runs only on the main thread and
// only while everything it touches is still alive (not from inside exit()).
[[noreturn]] void endForLostDisplay(bool cleanUp)
{
    if (g_ending.exchange(true)) {
        // Another thread is already ending the process: wait for it.
        for (;;) ::pause();
    }
    std::fputs("Pelmar Companion: the connection to the display was lost; quitting.\n", stderr);
    std::fflush(stderr);
    std::signal(SIGALRM, endNow);
    ::alarm(kCleanUpSeconds);
    if (cleanUp && g_cleanUp) {
        // Widgets tell the accessibility bridge of every change as they go, and it talks to
        // the display that is gone.
        QAccessible::installUpdateHandler([](QAccessibleEvent*) {});
        QAccessible::setActive(false);
        g_cleanUp();
    }
    // Not exit(): threads of the browser engine still run, and the static destructors would
    // pull their objects away under them.
    ::_exit(1);
}

// Qt's X11 plugin says so on the main thread just before it calls exit(): the last moment at
// which the program is whole, so the clean-up runs here.
void filterMessages(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (message.startsWith(QLatin1StringView("The X11 connection broke")) && !g_ending) {
        g_lost = true;
        if (g_armed && std::this_thread::get_id() == g_mainThread) endForLostDisplay(true);
        return;
    }
    if (g_previousHandler) g_previousHandler(type, context, message);
}

// Any other exit while the display is lost (Xlib's own, for a connection that is not ours):
// the line, and an end without the static destructors.
void onProcessExit()
{
    if (g_armed && g_lost) endForLostDisplay(false);
}

}  // namespace

void armDisplayLoss(std::function<void()> cleanUp)
{
    static const bool registered = [] {
        std::atexit(onProcessExit);
        x11::onConnectionLoss([](bool ours) {
            g_lost = true;
            if (ours || !g_armed || g_ending) return;
            // Another connection's loss, which Xlib ends with exit() from this thread: on the
            // main thread the end runs here, whole; elsewhere this thread waits for the main
            // thread's end (Qt's X11 plugin notices as well), bounded by the alarm.
            if (std::this_thread::get_id() == g_mainThread) endForLostDisplay(true);
            std::signal(SIGALRM, endNow);
            ::alarm(kCleanUpSeconds + 2);
            for (;;) ::pause();
        });
        g_previousHandler = qInstallMessageHandler(filterMessages);
        return true;
    }();
    (void)registered;
    g_mainThread = std::this_thread::get_id();
    g_cleanUp = std::move(cleanUp);
    g_armed = true;
}

void disarmDisplayLoss() { g_armed = false; }

bool displayLost() { return g_lost; }

QString displayUnreachable()
{
    const QString platform = qEnvironmentVariable("QT_QPA_PLATFORM");
    if (!platform.isEmpty() && !platform.startsWith(QLatin1StringView("xcb"))) return {};
    const QByteArray name = qgetenv("DISPLAY");
    if (name.isEmpty()) {
        return QStringLiteral("no display to show its windows on: the DISPLAY environment variable is not set. "
                              "Start it from a desktop session, or set DISPLAY to a running X server (such as :0).");
    }
    Display* display = ::XOpenDisplay(name.constData());
    if (!display) {
        return QStringLiteral("cannot reach the display DISPLAY names (%1): is its X server running, and may this "
                              "user connect to it?")
            .arg(QString::fromLocal8Bit(name));
    }
    ::XCloseDisplay(display);
    return {};
}

}  // namespace pelmar
