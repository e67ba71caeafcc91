#pragma once
// Xlib reports request errors through one process-wide handler. This one records the error
// code for the calling thread instead of ending the process, so each connection can check
// its requests with XSync and a look at the last error.

namespace pelmar::x11 {

// Installs the recording handler (once per process) and clears this thread's last error.
void beginErrorTrap();
// The error code recorded on this thread since beginErrorTrap(), 0 for none.
int endErrorTrap();

}  // namespace pelmar::x11
