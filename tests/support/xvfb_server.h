#pragma once
// An X server (Xvfb) of a test suite's own on a free display number, which becomes $DISPLAY.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace pelmar::test_support {

class XvfbServer {
public:
    // Starts the server and waits (up to 5 s) for its socket.
    void start()
    {
        int number = 150 + int(getpid() % 300);
        while (access(socketOf(number).c_str(), F_OK) == 0) ++number;
        const std::string display = ":" + std::to_string(number);
        m_pid = fork();
        if (m_pid == 0) {
            // -noreset: the server would otherwise start afresh whenever its last client leaves (between
            // two tests), refusing connections meanwhile.
            execlp("Xvfb", "Xvfb", display.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp", "-noreset", nullptr);
            _exit(127);
        }
        setenv("DISPLAY", display.c_str(), 1);
        for (int i = 0; i < 100 && access(socketOf(number).c_str(), F_OK) != 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    void stop()
    {
        if (m_pid <= 0) return;
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
        m_pid = 0;
    }

private:
    static std::string socketOf(int number) { return "/tmp/.X11-unix/X" + std::to_string(number); }

    pid_t m_pid = 0;
};

}  // namespace pelmar::test_support
