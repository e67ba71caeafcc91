#include "platform/instance_pipe_win32.h"

#include "platform/thread_name.h"

#include <windows.h>
#include <sddl.h>

#include <memory>
#include <string>

namespace pelmar {
namespace {

constexpr char kShowRequest[] = "show\n";
constexpr char kAcknowledgement[] = "ok\n";
constexpr DWORD kRequestLimit = 64;
// How long one connection may take to send its request or to take the answer.
constexpr DWORD kExchangeMs = 2000;

std::wstring pipePath(const std::wstring& name)
{
    return L"\\\\.\\pipe\\" + name;
}

struct LocalMemoryFree {
    void operator()(void* memory) const { ::LocalFree(memory); }
};

// A security descriptor that lets only this process's user (and the system) open the pipe.
std::unique_ptr<void, LocalMemoryFree> userOnlyDescriptor()
{
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
    char buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    const bool got = ::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
    ::CloseHandle(token);
    if (!got) return nullptr;
    wchar_t* sid = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid)) return nullptr;
    // Protected DACL: full access for the user and for the system, nobody else.
    const std::wstring text = L"D:P(A;;GA;;;" + std::wstring(sid) + L")(A;;GA;;;SY)";
    ::LocalFree(sid);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
        return nullptr;
    }
    return std::unique_ptr<void, LocalMemoryFree>(descriptor);
}

// One overlapped read or write on `handle`, waited for up to `limitMs`; the bytes moved, or
// -1 when it failed or took too long (the operation is then cancelled).
long transfer(HANDLE handle, HANDLE io, bool write, void* data, DWORD size, DWORD limitMs)
{
    OVERLAPPED overlapped{};
    overlapped.hEvent = io;
    ::ResetEvent(io);
    const BOOL done = write ? ::WriteFile(handle, data, size, nullptr, &overlapped)
                            : ::ReadFile(handle, data, size, nullptr, &overlapped);
    if (!done && ::GetLastError() != ERROR_IO_PENDING) return -1;
    if (!done && ::WaitForSingleObject(io, limitMs) != WAIT_OBJECT_0) {
        ::CancelIo(handle);
        DWORD ignored = 0;
        ::GetOverlappedResult(handle, &overlapped, &ignored, TRUE);
        return -1;
    }
    DWORD moved = 0;
    if (!::GetOverlappedResult(handle, &overlapped, &moved, FALSE)) return -1;
    return long(moved);
}

}  // namespace

InstancePipeServer::InstancePipeServer(const std::wstring& name, std::function<void()> onShow)
    : m_onShow(std::move(onShow))
{
    const auto descriptor = userOnlyDescriptor();
    if (!descriptor) {
        m_error = ::GetLastError();
        return;
    }
    // The name must be free. FILE_FLAG_FIRST_PIPE_INSTANCE below refuses a taken one on
    // Windows; this look first also catches it where that flag is not honoured (Wine).
    const std::wstring path = pipePath(name);
    HANDLE existing = ::CreateFileW(path.c_str(), 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (existing != INVALID_HANDLE_VALUE || ::GetLastError() == ERROR_PIPE_BUSY) {
        if (existing != INVALID_HANDLE_VALUE) ::CloseHandle(existing);
        m_error = ERROR_ALREADY_EXISTS;
        return;
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
    // The first instance of the name or nothing: a process that made the pipe before us (to
    // hear the hand-overs meant for us) makes this fail rather than share the name.
    HANDLE pipe = ::CreateNamedPipeW(path.c_str(),
                                     PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                     1, 64, 64, 0, &attributes);
    if (pipe == INVALID_HANDLE_VALUE) {
        m_error = ::GetLastError();
        return;
    }
    m_stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_io = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!m_stop || !m_io) {
        m_error = ::GetLastError();
        ::CloseHandle(pipe);
        return;
    }
    m_pipe = pipe;
    m_thread = std::thread([this] { serve(); });
}

InstancePipeServer::~InstancePipeServer()
{
    if (m_thread.joinable()) {
        ::SetEvent(m_stop);
        m_thread.join();
    }
    for (void* handle : {m_pipe, m_stop, m_io}) {
        if (handle) ::CloseHandle(handle);
    }
}

void InstancePipeServer::serve()
{
    setCurrentThreadName("instance-pipe");
    for (;;) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = m_io;
        ::ResetEvent(m_io);
        bool connected = ::ConnectNamedPipe(m_pipe, &overlapped) != 0;
        if (!connected) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_PIPE_CONNECTED) {
                connected = true;
            } else if (error == ERROR_IO_PENDING) {
                const HANDLE waits[2] = {m_stop, m_io};
                if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) {
                    ::CancelIo(m_pipe);
                    DWORD ignored = 0;
                    ::GetOverlappedResult(m_pipe, &overlapped, &ignored, TRUE);
                    return;
                }
                DWORD ignored = 0;
                connected = ::GetOverlappedResult(m_pipe, &overlapped, &ignored, FALSE) != 0;
            }
        }
        if (::WaitForSingleObject(m_stop, 0) == WAIT_OBJECT_0) return;
        if (connected) answer();
        ::DisconnectNamedPipe(m_pipe);
    }
}

void InstancePipeServer::answer()
{
    // The request, a line of at most 64 bytes; anything else ends the connection unanswered.
    std::string request;
    char buffer[kRequestLimit];
    while (request.size() < kRequestLimit && request.find('\n') == std::string::npos) {
        const long got = transfer(m_pipe, m_io, false, buffer, DWORD(kRequestLimit - request.size()), kExchangeMs);
        if (got <= 0) return;
        request.append(buffer, std::size_t(got));
    }
    if (request != kShowRequest) return;
    if (m_onShow) m_onShow();
    std::string answer = kAcknowledgement;
    if (transfer(m_pipe, m_io, true, answer.data(), DWORD(answer.size()), kExchangeMs) > 0) ::FlushFileBuffers(m_pipe);
}

bool handOverToInstance(const std::wstring& name, unsigned long limitMs)
{
    const std::wstring path = pipePath(name);
    const ULONGLONG deadline = ::GetTickCount64() + limitMs;
    HANDLE io = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!io) return false;
    bool acknowledged = false;
    while (!acknowledged && ::GetTickCount64() < deadline) {
        HANDLE pipe = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (pipe == INVALID_HANDLE_VALUE) {
            // Busy with another start: wait for it; not there yet: the instance may be starting.
            if (::GetLastError() == ERROR_PIPE_BUSY) {
                ::WaitNamedPipeW(path.c_str(), 500);
            } else {
                ::Sleep(100);
            }
            continue;
        }
        // The running instance brings its window to the front; Windows lets it do that only
        // when the process the user just started (this one) hands it the right.
        ULONG server = 0;
        if (::GetNamedPipeServerProcessId(pipe, &server)) ::AllowSetForegroundWindow(server);
        std::string request = kShowRequest;
        if (transfer(pipe, io, true, request.data(), DWORD(request.size()), kExchangeMs) == long(request.size())) {
            std::string reply;
            char buffer[8];
            while (reply.size() < sizeof kAcknowledgement - 1) {
                const long got = transfer(pipe, io, false, buffer, DWORD(sizeof buffer), kExchangeMs);
                if (got <= 0) break;
                reply.append(buffer, std::size_t(got));
            }
            acknowledged = reply == kAcknowledgement;
        }
        ::CloseHandle(pipe);
        if (!acknowledged) ::Sleep(100);
    }
    ::CloseHandle(io);
    return acknowledged;
}

}  // namespace pelmar
