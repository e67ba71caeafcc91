#pragma once
// The one-instance rule's lock on Windows: a named mutex in the session's namespace. The
// system closes a process's handles when it ends, however it ends, so a crashed instance never
// leaves a stale lock behind.
//
// Thread rule: any thread; one object per lock.

#include <string>

namespace pelmar {

class InstanceMutex {
public:
    // `key`: the application identifier; the mutex is "Local\<key>".
    explicit InstanceMutex(const std::wstring& key);
    ~InstanceMutex();
    InstanceMutex(const InstanceMutex&) = delete;
    InstanceMutex& operator=(const InstanceMutex&) = delete;

    // True when this object holds the lock: no other live holder had it.
    bool held() const { return m_held; }
    // When the mutex could not be made at all, the system's error code (0 otherwise).
    unsigned long error() const { return m_error; }

private:
    void* m_handle = nullptr;
    bool m_held = false;
    unsigned long m_error = 0;
};

}  // namespace pelmar
