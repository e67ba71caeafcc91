#pragma once
// Whether the desktop session is locked, followed as it changes: while the screen locker is
// up, the dictation chord must not start a recording (nobody at the keyboard sees the pill,
// and the keys may be someone else's).
//
// Thread rule: created and destroyed on the main thread; `changed` runs there.

#include <functional>
#include <memory>

namespace pelmar {

class SessionLockWatch {
public:
    using Changed = std::function<void(bool locked)>;
    virtual ~SessionLockWatch() = default;

    // Watches the platform's lock state; `changed` is told the first state as soon as it is
    // known and every change after. Where nothing can be watched, the session counts as
    // unlocked and `changed` is never called.
    static std::unique_ptr<SessionLockWatch> create(Changed changed);
};

}  // namespace pelmar
