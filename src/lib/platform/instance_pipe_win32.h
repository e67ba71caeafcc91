#pragma once
// The one-instance hand-over on Windows: the running instance listens on a named pipe that only
// its own user may open; a later start connects, lets the running instance take the foreground,
// asks it to show itself ("show\n") and waits for its "ok\n".
//
// Thread rule: InstancePipeServer answers on a thread of its own and calls `onShow` there;
// handOverToInstance() blocks the calling thread.

#include <functional>
#include <string>
#include <thread>

namespace pelmar {

// `name` is the pipe's name without the "\\.\pipe\" prefix.
class InstancePipeServer {
public:
    InstancePipeServer(const std::wstring& name, std::function<void()> onShow);
    ~InstancePipeServer();
    InstancePipeServer(const InstancePipeServer&) = delete;
    InstancePipeServer& operator=(const InstancePipeServer&) = delete;

    bool listening() const { return m_pipe != nullptr; }
    // When the pipe could not be made (another process already has its name, for one): the
    // system's error code; 0 otherwise.
    unsigned long error() const { return m_error; }

private:
    void serve();
    void answer();

    std::function<void()> m_onShow;
    void* m_pipe = nullptr;
    void* m_stop = nullptr;
    void* m_io = nullptr;
    unsigned long m_error = 0;
    std::thread m_thread;
};

// Asks the instance listening on `name` to show itself; true once it acknowledged. Tries for
// up to `limitMs` (the running instance may still be starting).
bool handOverToInstance(const std::wstring& name, unsigned long limitMs);

}  // namespace pelmar
