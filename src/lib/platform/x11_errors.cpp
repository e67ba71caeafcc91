#include "platform/x11_errors.h"

#include <X11/Xlib.h>

#include <mutex>

namespace pelmar::x11 {
namespace {

thread_local int t_lastError = 0;

int recordError(Display*, XErrorEvent* event)
{
    t_lastError = event->error_code;
    return 0;
}

}  // namespace

void beginErrorTrap()
{
    static std::once_flag installed;
    std::call_once(installed, [] { XSetErrorHandler(recordError); });
    t_lastError = 0;
}

int endErrorTrap() { return t_lastError; }

}  // namespace pelmar::x11
