#pragma once
// Quitting without losing a dictation: the main page is told the program is about to end, puts
// away what it has pending (a dictation being written up is kept for a Retry, written-up text
// waiting for its paste goes into the history), and says so; the program then ends, or after a
// short grace at the latest. A second request during the grace ends it at once.

#include <chrono>

namespace pelmar {

class EventHub;

inline constexpr std::chrono::milliseconds kQuitGrace{3000};

// Ends the event loop (exit, not quit: quit asks every window to close first, and ours only
// hide, so a visible window would turn the request down). Main thread only.
void quitWhenPagesAreDone(EventHub& events, std::chrono::milliseconds grace = kQuitGrace);

}  // namespace pelmar
