// Windows has no display server to lose: the session's desktop lives as long as the process.

#include "platform/display_loss.h"

namespace pelmar {

void armDisplayLoss(std::function<void()>) {}
void disarmDisplayLoss() {}
bool displayLost() { return false; }
QString displayUnreachable() { return {}; }

}  // namespace pelmar
