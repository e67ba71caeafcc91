#pragma once
// Whether another window covers one of ours completely, followed as it changes: a pet nobody
// can see need not move. Where it cannot be told (a compositing desktop draws every window
// offscreen, other platforms) the window never counts as covered.
//
// Thread rule: created and destroyed on the main thread; `changed` runs there.

#include <QtGui/qwindowdefs.h>

#include <functional>
#include <memory>

namespace pelmar {

class WindowCoverWatch {
public:
    using Changed = std::function<void(bool covered)>;
    virtual ~WindowCoverWatch() = default;

    // Watches the native window `window`; `changed` is called on every change, the window
    // counting as uncovered at first.
    static std::unique_ptr<WindowCoverWatch> create(WId window, Changed changed);
};

}  // namespace pelmar
