// Windows composes every desktop itself (the Desktop Window Manager cannot be turned off from
// Windows 8 on): transparent windows always show what lies beneath.

#include "platform/compositor_watch.h"

namespace pelmar {
namespace {

class AlwaysComposited final : public CompositorWatch {
public:
    bool composited() const override { return true; }
};

}  // namespace

std::unique_ptr<CompositorWatch> CompositorWatch::create(Changed) { return std::make_unique<AlwaysComposited>(); }

}  // namespace pelmar
