#include "platform/quit_signals.h"

namespace pelmar {

// Windows ends a tray program through its windows' messages, which Qt already turns into a
// clean quit; there is nothing to install.
void quitOnTerminationSignals(QObject*, std::function<void()>) {}

}  // namespace pelmar
