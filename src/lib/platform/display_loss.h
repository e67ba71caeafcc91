#pragma once
// The display server going away while the program runs. On X11 both Xlib and Qt's platform
// plugin end the process from whichever thread notices first, while the other threads still
// run, and the process crashed on its way out. Instead the program's own X connections outlive
// the loss quietly, and the process ends once, from the exit Qt makes on the main thread: the
// clean-up given here runs (bounded in time; it stops the worker threads and lets the browser
// profile write its storage), one line on standard error says why, and the exit code is 1.
//
// Thread rule: arm and disarm on the main thread; the handlers run on any thread.

#include <functional>

namespace pelmar {

// From now until disarmDisplayLoss(), losing the display ends the process as described.
void armDisplayLoss(std::function<void()> cleanUp);
// The event loop has ended normally: an exit from here on is an ordinary one.
void disarmDisplayLoss();
// True once the display connection was seen lost.
bool displayLost();

}  // namespace pelmar
