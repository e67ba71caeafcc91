// Presses and releases keys for the latency benchmark with no start-up cost per press: it reads
// lines "down KEY..." or "up KEY..." (key names as X knows them, e.g. Control_L Super_L), sends
// them through XTest, waits until the server has taken them, and answers each line with the
// wall-clock time in milliseconds right after.
//   pelmar-bench-chord-keys        (DISPLAY names the server)

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

int main()
{
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 2;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string action;
        words >> action;
        const bool down = action == "down";
        for (std::string key; words >> key;) {
            const KeySym symbol = XStringToKeysym(key.c_str());
            const KeyCode code = symbol == NoSymbol ? 0 : XKeysymToKeycode(display, symbol);
            if (code != 0) XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime);
        }
        XSync(display, False);
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        std::printf("%lld\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));
        std::fflush(stdout);
    }
    XCloseDisplay(display);
    return 0;
}
