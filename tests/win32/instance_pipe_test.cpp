// The one-instance hand-over on Windows, between two processes: a later start hands over to the
// listening instance and ends, the listening instance hears it once per start; no one listening,
// a wrong request and a name already taken are told apart.

#include "platform/instance_pipe_win32.h"
#include "wine_desktop.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

namespace pelmar {
namespace {

// Runs this program's "--hand-over NAME" as another process: its exit code, or -1 when it did
// not end in time.
int handOverFromAnotherProcess(const std::wstring& name)
{
    HANDLE process = wine::startThisProgram(L"--hand-over " + name);
    if (!process) return -1;
    DWORD code = DWORD(-1);
    if (::WaitForSingleObject(process, 10000) == WAIT_OBJECT_0) ::GetExitCodeProcess(process, &code);
    ::CloseHandle(process);
    return int(code);
}

TEST(InstancePipe, ALaterStartHandsOverAndEndsEachTime)
{
    std::atomic<int> shown{0};
    InstancePipeServer server(L"pelmar-test-pipe-a", [&shown] { ++shown; });
    ASSERT_TRUE(server.listening()) << server.error();
    EXPECT_EQ(handOverFromAnotherProcess(L"pelmar-test-pipe-a"), 0);
    EXPECT_EQ(shown.load(), 1);
    EXPECT_EQ(handOverFromAnotherProcess(L"pelmar-test-pipe-a"), 0) << "the pipe serves the next start too";
    EXPECT_EQ(shown.load(), 2);
}

TEST(InstancePipe, NobodyListeningIsNoHandOver)
{
    const ULONGLONG started = ::GetTickCount64();
    EXPECT_FALSE(handOverToInstance(L"pelmar-test-pipe-nobody", 600));
    EXPECT_LT(::GetTickCount64() - started, 5000u) << "gave up within its limit";
}

TEST(InstancePipe, AnotherRequestIsNotAHandOverAndTheServerGoesOn)
{
    std::atomic<int> shown{0};
    InstancePipeServer server(L"pelmar-test-pipe-b", [&shown] { ++shown; });
    ASSERT_TRUE(server.listening());
    for (const char* request : {"quit\n", "showshowshow\n", "show"}) {
        HANDLE pipe = ::CreateFileW(L"\\\\.\\pipe\\pelmar-test-pipe-b", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << request;
        DWORD written = 0;
        ::WriteFile(pipe, request, DWORD(std::strlen(request)), &written, nullptr);
        if (std::strchr(request, '\n') == nullptr) ::Sleep(2500);  // a request never finished
        char reply[8] = {};
        DWORD read = 0;
        EXPECT_FALSE(::ReadFile(pipe, reply, sizeof reply, &read, nullptr) && read > 0) << request << " was answered";
        ::CloseHandle(pipe);
        ::WaitNamedPipeW(L"\\\\.\\pipe\\pelmar-test-pipe-b", 3000);
    }
    EXPECT_EQ(shown.load(), 0);
    EXPECT_TRUE(handOverToInstance(L"pelmar-test-pipe-b", 3000));
    EXPECT_EQ(shown.load(), 1);
}

TEST(InstancePipe, ANameAlreadyTakenIsRefusedNotShared)
{
    // Another program that made the pipe first, open to more instances, to hear the hand-overs.
    HANDLE squatter = ::CreateNamedPipeW(L"\\\\.\\pipe\\pelmar-test-pipe-c", PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE,
                                         PIPE_UNLIMITED_INSTANCES, 64, 64, 0, nullptr);
    ASSERT_NE(squatter, INVALID_HANDLE_VALUE);
    InstancePipeServer server(L"pelmar-test-pipe-c", nullptr);
    EXPECT_FALSE(server.listening());
    EXPECT_NE(server.error(), 0u);
    ::CloseHandle(squatter);
}

}  // namespace
}  // namespace pelmar
