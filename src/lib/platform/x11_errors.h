#pragma once
// Xlib reports request errors through one process-wide handler. This one records the error
// code for the calling thread instead of ending the process, so each connection can check
// its requests with XSync and a look at the last error. A lost connection is reported through
// another handler, which must not end the process either.

#include <functional>

struct _XDisplay;

namespace pelmar::x11 {

// Installs the recording handler (once per process) and clears this thread's last error.
void beginErrorTrap();
// The error code recorded on this thread since beginErrorTrap(), 0 for none.
int endErrorTrap();

// Opens a connection to the display that survives the display going away: its calls then fail
// at once instead of ending the process from this thread (see display_loss.h). Null when the
// display cannot be reached.
_XDisplay* openDisplay();
// Closes a connection openDisplay() made.
void closeDisplay(_XDisplay* display);

// Called on the thread whose connection found the display gone, each time one does; `ours`
// tells a connection of openDisplay() (which then survives) from anyone else's (the browser
// engine's, a library's), after which Xlib would end the process from that thread.
void onConnectionLoss(std::function<void(bool ours)> noticed);

}  // namespace pelmar::x11
