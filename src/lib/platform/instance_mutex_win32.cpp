/*
 * Creates a named mutex and counts it as held only when the name was new; the handle stays open
 * until destruction, so the name remains visible to later instances.
 */
#include "platform/instance_mutex_win32.h"

#include <windows.h>

namespace pelmar {

InstanceMutex::InstanceMutex(const std::wstring& key)
{
    const std::wstring name = L"Local\\" + key;
    HANDLE handle = ::CreateMutexW(nullptr, FALSE, name.c_str());
    if (!handle) {
        m_error = ::GetLastError();
        return;
    }
    if (::GetLastError() == ERROR_ALREADY_EXISTS) {
        ::CloseHandle(handle);  // another instance's
        return;
    }
    m_handle = handle;
    m_held = true;
}

InstanceMutex::~InstanceMutex()
{
    if (m_handle) ::CloseHandle(m_handle);
}

}  // namespace pelmar
