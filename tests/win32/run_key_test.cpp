// Launch at login's Run key value through Wine's real Registry: written, read back (also by
// Windows' own reg.exe), and removed.

#include "platform/run_key_win32.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace pelmar::run_key {
namespace {

// What `reg query` prints for the value, or empty when it fails.
std::string regQuery(const std::wstring& name)
{
    // The pipe's handles are made inheritable so that reg.exe can write to it. The read end is
    // then taken out of inheritance, as only this process reads.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return {};
    ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    // The name goes in without quotes, so it must hold no spaces.
    std::wstring command = L"reg.exe query \"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\" /v " + name;
    PROCESS_INFORMATION process{};
    // CreateProcessW may write into the command line, hence the modifiable string. Handles must be
    // inherited (TRUE) for the redirected output to work.
    const bool started = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
    ::CloseHandle(writeEnd);
    // With this process's write end closed, reg.exe holds the last one, and ReadFile fails once it
    // exits. Were it still open here, the loop below would wait forever.
    std::string out;
    if (started) {
        char buffer[512];
        DWORD got = 0;
        while (::ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0) out.append(buffer, got);
        ::WaitForSingleObject(process.hProcess, 10000);
        ::CloseHandle(process.hProcess);
        ::CloseHandle(process.hThread);
    }
    ::CloseHandle(readEnd);
    return out;
}

TEST(RunKey, TheValueIsWrittenReadBackAndRemoved)
{
    // The process id keeps the value's name apart from those of other test processes running at
    // the same time.
    const std::wstring name = L"PelmarCompanionTest" + std::to_wstring(::GetCurrentProcessId());
    // Forward slashes become backslashes, and quotes keep the space in "Program Files" from
    // splitting the path.
    const std::wstring command = commandFor(L"C:/Program Files/Pelmar Companion/pelmar-companion.exe");
    EXPECT_EQ(command, L"\"C:\\Program Files\\Pelmar Companion\\pelmar-companion.exe\"");

    EXPECT_EQ(read(name), std::nullopt);
    ASSERT_TRUE(write(name, command));
    EXPECT_EQ(read(name), command);
    const std::string listed = regQuery(name);
    EXPECT_NE(listed.find("\"C:\\Program Files\\Pelmar Companion\\pelmar-companion.exe\""), std::string::npos) << listed;

    EXPECT_TRUE(remove(name));
    EXPECT_EQ(read(name), std::nullopt);
    EXPECT_TRUE(remove(name)) << "removing a value that is not there is not a failure";
    // Standard error shares the pipe, so reg.exe's complaint about the missing value lands in this
    // text. The test therefore looks for the command rather than for empty output; the value's own
    // name does not contain it.
    EXPECT_EQ(regQuery(name).find("pelmar-companion.exe"), std::string::npos);
}

}  // namespace
}  // namespace pelmar::run_key
