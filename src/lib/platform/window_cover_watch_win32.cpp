// Windows composes every window offscreen and tells no application that one is covered: the
// window never counts as covered (the pet still pauses while hidden or the session is locked).

#include "platform/window_cover_watch.h"

namespace pelmar {
namespace {

class NeverCovered final : public WindowCoverWatch {};

}  // namespace

std::unique_ptr<WindowCoverWatch> WindowCoverWatch::create(WId, Changed) { return std::make_unique<NeverCovered>(); }

}  // namespace pelmar
