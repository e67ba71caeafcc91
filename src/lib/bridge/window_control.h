#pragma once
// What a bridge may do to the window its page lives in. The host's windows implement it;
// tests use a fake.
//
// Thread rule: main thread only.

#include "core/result.h"

#include <QJsonObject>

namespace pelmar {

class WindowControl {
public:
    virtual ~WindowControl() = default;

    // True while the window shows a document of the page's own origin; calls from anything
    // else get no answer.
    virtual bool pageIsTrusted() const = 0;

    virtual void showFromPage() = 0;
    virtual void hideFromPage() = 0;
    virtual void setAlwaysOnTop(bool onTop) = 0;
    virtual Status setInnerSize(double width, double height) = 0;   // logical pixels
    virtual Status setPhysicalPosition(double x, double y) = 0;     // physical pixels
    virtual Status startDragging() = 0;
    virtual QJsonObject stateJson() const = 0;
};

}  // namespace pelmar
