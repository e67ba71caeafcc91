#pragma once
// Ends the event loop cleanly when the session asks the program to stop (SIGTERM on logout,
// SIGINT, SIGHUP), so the web profile writes its storage out like at any quit. A no-op where
// the platform has no such signals.

class QObject;

namespace pelmar {

void quitOnTerminationSignals(QObject* owner);

}  // namespace pelmar
