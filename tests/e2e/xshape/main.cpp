// Prints a window's bounding shape for the end-to-end tests, as the X server holds it: one
// rectangle "x y width height" per line (a window never shaped answers its whole area).
//   pelmar-test-xshape WINDOW-ID

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: pelmar-test-xshape WINDOW-ID\n", stderr);
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fputs("pelmar-test-xshape: cannot open the display\n", stderr);
        return 1;
    }
    const Window window = std::strtoul(argv[1], nullptr, 0);
    int count = 0;
    int ordering = 0;
    XRectangle* rectangles = XShapeGetRectangles(display, window, ShapeBounding, &count, &ordering);
    if (!rectangles) {
        std::fputs("pelmar-test-xshape: no such window or no SHAPE extension\n", stderr);
        return 1;
    }
    for (int i = 0; i < count; ++i) {
        std::printf("%d %d %u %u\n", rectangles[i].x, rectangles[i].y, rectangles[i].width, rectangles[i].height);
    }
    XFree(rectangles);
    XCloseDisplay(display);
    return 0;
}
