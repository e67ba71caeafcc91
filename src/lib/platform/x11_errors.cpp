#include "platform/x11_errors.h"

#include <X11/Xlib.h>

#include <functional>
#include <mutex>
#include <set>

namespace pelmar::x11 {
namespace {

thread_local int t_lastError = 0;
std::function<void(bool ours)> g_onLoss;
std::mutex g_oursMutex;
std::set<Display*> g_ours;  // the connections openDisplay() made

int recordError(Display*, XErrorEvent* event)
{
    t_lastError = event->error_code;
    return 0;
}

// Every lost connection comes here first; Xlib's own handler would print and exit.
int noteLostConnection(Display* display)
{
    bool ours = false;
    {
        std::lock_guard lock(g_oursMutex);
        ours = g_ours.count(display) > 0;
    }
    if (g_onLoss) g_onLoss(ours);
    return 0;  // then Xlib calls the connection's exit handler, or exits for one without
}

// The exit handler of our own connections: returning leaves the connection unusable (its
// calls fail at once) and the thread running, so it can be stopped like any other.
void keepRunning(Display*, void*) {}

void installLossHandler()
{
    static std::once_flag installed;
    std::call_once(installed, [] { XSetIOErrorHandler(noteLostConnection); });
}

}  // namespace

void beginErrorTrap()
{
    static std::once_flag installed;
    std::call_once(installed, [] { XSetErrorHandler(recordError); });
    t_lastError = 0;
}

int endErrorTrap() { return t_lastError; }

Display* openDisplay()
{
    installLossHandler();
    Display* display = XOpenDisplay(nullptr);
    if (display) {
        XSetIOErrorExitHandler(display, keepRunning, nullptr);
        std::lock_guard lock(g_oursMutex);
        g_ours.insert(display);
    }
    return display;
}

void closeDisplay(Display* display)
{
    if (!display) return;
    {
        // Forgotten first: a later connection may get the same address.
        std::lock_guard lock(g_oursMutex);
        g_ours.erase(display);
    }
    XCloseDisplay(display);
}

void onConnectionLoss(std::function<void(bool ours)> noticed)
{
    g_onLoss = std::move(noticed);
    installLossHandler();
}

}  // namespace pelmar::x11
