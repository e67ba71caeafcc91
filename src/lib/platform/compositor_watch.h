#pragma once
// Whether a compositing manager draws the desktop, followed as it changes. Only then do the
// transparent parts of a window show what lies beneath; without one they come out black, and
// the windows take an opaque, rounded shape instead.
//
// Thread rule: created and destroyed on the main thread; `changed` runs there.

#include <functional>
#include <memory>

namespace pelmar {

class CompositorWatch {
public:
    using Changed = std::function<void(bool composited)>;
    virtual ~CompositorWatch() = default;

    // The state now.
    virtual bool composited() const = 0;

    // Watches the desktop; `changed` is called on every change after the first state, which
    // composited() answers at once. Where nothing can be watched the desktop counts as
    // composited and `changed` is never called.
    static std::unique_ptr<CompositorWatch> create(Changed changed);
};

}  // namespace pelmar
