// A clipboard manager for the end-to-end tests, as desktop ones behave at an owner's exit: it
// owns CLIPBOARD_MANAGER; asked to SAVE_TARGETS it reads the clipboard's text from its owner,
// answers, then takes the clipboard and serves that text. Each saved text is appended to LOG.
//   pelmar-test-clipboard-manager LOG
// It prints "ready" once it owns CLIPBOARD_MANAGER.

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <string>

namespace {

// Tells a requestor that its conversion is done: in `property`, or None for refused.
void answer(Display* display, const XSelectionRequestEvent& request, Atom property)
{
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = property;
    XSendEvent(display, request.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
    XFlush(display);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) return 2;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 3;
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    const Atom manager = XInternAtom(display, "CLIPBOARD_MANAGER", False);
    const Atom saveTargets = XInternAtom(display, "SAVE_TARGETS", False);
    const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    const Atom targets = XInternAtom(display, "TARGETS", False);
    const Atom saved = XInternAtom(display, "SAVED_TEXT", False);
    XSetSelectionOwner(display, manager, window, CurrentTime);
    XSync(display, False);
    if (XGetSelectionOwner(display, manager) != window) return 4;
    std::puts("ready");
    std::fflush(stdout);

    std::string text;
    XSelectionRequestEvent saving{};
    bool waitingForText = false;
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == SelectionRequest) {
            const XSelectionRequestEvent& request = event.xselectionrequest;
            if (request.selection == manager && request.target == saveTargets) {
                // Answered once the text is read.
                saving = request;
                waitingForText = true;
                XConvertSelection(display, clipboard, utf8, saved, window, CurrentTime);
                XFlush(display);
                continue;
            }
            Atom property = request.property;
            if (request.selection == clipboard && request.target == utf8) {
                XChangeProperty(display, request.requestor, request.property, utf8, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
            } else if (request.selection == clipboard && request.target == targets) {
                const Atom offered[] = {targets, utf8};
                XChangeProperty(display, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(offered), 2);
            } else {
                property = None;
            }
            answer(display, request, property);
        } else if (event.type == SelectionNotify && waitingForText) {
            waitingForText = false;
            Atom type = 0;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            if (event.xselection.property != None
                && XGetWindowProperty(display, window, saved, 0, 1 << 24, True, AnyPropertyType, &type, &format, &count, &after, &data) == Success
                && data) {
                text.assign(reinterpret_cast<const char*>(data), count);
                XFree(data);
                if (FILE* log = std::fopen(argv[1], "a")) {
                    std::fprintf(log, "%s\n", text.c_str());
                    std::fclose(log);
                }
                XSetSelectionOwner(display, clipboard, window, CurrentTime);
            }
            answer(display, saving, saving.property);
        }
    }
}
