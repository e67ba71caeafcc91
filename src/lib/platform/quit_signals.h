#pragma once
// Quits cleanly when the session asks the program to stop (SIGTERM on logout, SIGINT, SIGHUP),
// so the web profile writes its storage out like at any quit: `quit` runs on the main thread.
// A no-op where the platform has no such signals.

#include <functional>

class QObject;

namespace pelmar {

void quitOnTerminationSignals(QObject* owner, std::function<void()> quit);

}  // namespace pelmar
