// Presses and releases keys by keycode through XTest, for the tests that need a particular
// key rather than the first one that carries a symbol (xdotool picks by symbol).
//
//   pelmar-test-xkeys down 66 up 66 ...
//
// Each word pair is a press or a release of one keycode, sent in order.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc < 3 || argc % 2 == 0) {
        std::fprintf(stderr, "usage: %s down|up KEYCODE [down|up KEYCODE ...]\n", argv[0]);
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        const bool down = std::strcmp(argv[i], "down") == 0;
        if (!down && std::strcmp(argv[i], "up") != 0) {
            std::fprintf(stderr, "not down or up: %s\n", argv[i]);
            return 2;
        }
        const int code = std::atoi(argv[i + 1]);
        if (code < 8 || code > 255) {
            std::fprintf(stderr, "not a keycode: %s\n", argv[i + 1]);
            return 2;
        }
        XTestFakeKeyEvent(display, unsigned(code), down ? True : False, CurrentTime);
    }
    XSync(display, False);
    XCloseDisplay(display);
    return 0;
}
