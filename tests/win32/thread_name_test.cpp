// Thread names as debuggers and the Task Manager read them back.

#include "platform/thread_name.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace pelmar::dictation {
namespace {

std::wstring currentThreadName()
{
    using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    const FARPROC proc = ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription");
    const auto get = reinterpret_cast<GetDescription>(reinterpret_cast<void (*)()>(proc));
    if (!get) return L"(no GetThreadDescription)";
    PWSTR name = nullptr;
    if (FAILED(get(::GetCurrentThread(), &name))) return L"(failed)";
    std::wstring copy = name ? name : L"";
    ::LocalFree(name);
    return copy;
}

TEST(ThreadName, IsWhatDebuggersReadBack)
{
    std::wstring seen;
    std::thread([&] {
        setCurrentThreadName("dictation-hotkey");
        seen = currentThreadName();
    }).join();
    // Windows keeps the whole name, unlike Linux's 15 characters.
    EXPECT_EQ(seen, L"dictation-hotkey");
}

}  // namespace
}  // namespace pelmar::dictation
