#pragma once
// The display server going away while the program runs. On X11 both Xlib and Qt's platform
// plugin end the process from whichever thread notices first, while the other threads still
// run, and the process crashed on its way out. Instead the program's own X connections outlive
// the loss quietly, and the process ends once, from the exit Qt makes on the main thread: the
// clean-up given here runs (bounded in time; it stops the worker threads and lets the browser
// profile write its storage), one line on standard error says why, and the exit code is 1.
//
// Thread rule: arm and disarm on the main thread; the handlers run on any thread.

#include <QString>

#include <functional>

namespace pelmar {

// From now until disarmDisplayLoss(), losing the display ends the process as described.
void armDisplayLoss(std::function<void()> cleanUp);
// The event loop has ended normally: an exit from here on is an ordinary one.
void disarmDisplayLoss();
// True once the display connection was seen lost.
bool displayLost();

// Why the windows have no display to go to, in the user's words (none is named, or the one
// named cannot be reached), naming the variable that says which; empty when they have one, or
// when Qt is told to use a platform other than X11. Asked before Qt connects: Qt's own failure
// there is an abort that advises reinstalling the program.
QString displayUnreachable();

}  // namespace pelmar
