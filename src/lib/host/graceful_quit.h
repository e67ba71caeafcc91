#pragma once
// Quitting without losing a dictation: the main page is told the program is about to end, puts
// away what it has pending (a dictation being written up is kept for a Retry, written-up text
// waiting for its paste goes into the history), and says so; the program then ends, or after a
// short grace at the latest. A second request during the grace ends it at once.

#include <chrono>

namespace pelmar {

class EventHub;

inline constexpr std::chrono::milliseconds kQuitGrace{3000};
// From the first request on, the process ends within this time whatever holds it up (a
// browser engine that does not let go, a thread that does not stop, a machine under heavy
// load), with code 0: a Quit is never left half done, windows gone and the process still
// holding the lock the next start needs. An ordinary Quit ends well within it.
inline constexpr std::chrono::milliseconds kQuitDeadline{12000};

// Ends the event loop (exit, not quit: quit asks every window to close first, and ours only
// hide, so a visible window would turn the request down). Main thread only.
void quitWhenPagesAreDone(EventHub& events, std::chrono::milliseconds grace = kQuitGrace,
                          std::chrono::milliseconds deadline = kQuitDeadline);

// Ends the process with code 0 once `deadline` has passed, from a thread of its own; the first
// call counts, later ones change nothing.
void endProcessAfter(std::chrono::milliseconds deadline);

}  // namespace pelmar
