// Waits for a window with the given title to be on screen and prints the wall-clock time in
// milliseconds when it is, for the start-up benchmark: it looks every 2 ms among the windows
// the window manager lists (_NET_CLIENT_LIST), so no process start sits between looks.
//   pelmar-bench-window-appears TITLE [TIMEOUT_MS]

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

long long nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string title(Display* display, Window window)
{
    const Atom name = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string text;
    if (XGetWindowProperty(display, window, name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success && data) {
        text.assign(reinterpret_cast<const char*>(data), count);
        XFree(data);
    }
    return text;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) return 2;
    const std::string wanted = argv[1];
    const long long limit = nowMs() + (argc > 2 ? std::atoll(argv[2]) : 30000);
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 3;
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // windows come and go meanwhile
    const Atom clients = XInternAtom(display, "_NET_CLIENT_LIST", False);
    while (nowMs() < limit) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, DefaultRootWindow(display), clients, 0, 4096, False, XA_WINDOW, &type, &format, &count, &after, &data) == Success && data) {
            const Window* windows = reinterpret_cast<const Window*>(data);
            for (unsigned long i = 0; i < count; ++i) {
                XWindowAttributes attributes{};
                if (title(display, windows[i]) == wanted && XGetWindowAttributes(display, windows[i], &attributes)
                    && attributes.map_state == IsViewable) {
                    std::printf("%lld\n", nowMs());
                    return 0;
                }
            }
            XFree(data);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return 1;
}
