#pragma once
// Quitting without losing a dictation: the main page is told the program is about to end, puts
// away what it has pending (a dictation being written up is kept for a Retry, written-up text
// waiting for its paste goes into the history), and says so; the program then ends, or after a
// short grace at the latest. A second request during the grace ends it at once.

#include <chrono>
#include <functional>

namespace pelmar {

class EventHub;

inline constexpr std::chrono::milliseconds kQuitGrace{3000};

// `exit` ends the event loop. Main thread only.
void quitWhenPagesAreDone(EventHub& events, const std::function<void()>& exit,
                          std::chrono::milliseconds grace = kQuitGrace);

}  // namespace pelmar
