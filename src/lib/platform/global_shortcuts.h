#pragma once
// System-wide shortcuts registered by text ("Ctrl+Alt+Space"). The handler runs on the main
// thread for each press and each release of the shortcut; key repeats are not reported.
//
// Thread rule: main thread only.

#include "core/result.h"

#include <QString>

#include <functional>
#include <memory>

namespace pelmar {

class GlobalShortcuts {
public:
    using Handler = std::function<void(bool pressed)>;

    virtual ~GlobalShortcuts() = default;
    // Fails with a description when the text does not parse or the system refuses the keys.
    virtual Status registerShortcut(const QString& text, Handler handler) = 0;
    virtual Status unregisterShortcut(const QString& text) = 0;
};

// The platform's facility; on a system without one, every registration fails saying so.
std::unique_ptr<GlobalShortcuts> createGlobalShortcuts();

}  // namespace pelmar
