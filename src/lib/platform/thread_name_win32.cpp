#include "platform/thread_name.h"

#include <windows.h>

#include <iterator>

namespace pelmar {

void setCurrentThreadName(const char* name)
{
    // SetThreadDescription came with Windows 10 1607 and is missing from some SDK headers:
    // looked up at run time, and skipped where the system lacks it.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto setDescription = [] {
        const FARPROC proc = ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription");
        return reinterpret_cast<SetDescription>(reinterpret_cast<void (*)()>(proc));
    }();
    if (!setDescription) return;
    wchar_t wide[64] = {};
    if (::MultiByteToWideChar(CP_UTF8, 0, name, -1, wide, int(std::size(wide)) - 1) == 0) return;
    setDescription(::GetCurrentThread(), wide);
}

}  // namespace pelmar
