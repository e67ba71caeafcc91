#pragma once
// The entry routine of the program and the pieces of start-up other modules plug into.

#include "core/result.h"

#include <functional>

namespace pelmar {

class HostWindow;
struct HostServices;

class CommandRegistry;

// What the services outside the host library plug into start-up.
struct HostModules {
    // Fills in command bodies once the host's services exist.
    std::function<void(CommandRegistry&, HostServices&)> registerCommands;
    // The tray's Dictation item switches dictation through this.
    std::function<void(bool enabled)> setDictationEnabled;
    // The second part of the setup step, after the tray: starts the worker threads. A failure
    // aborts start-up with its text as the message.
    std::function<Status(HostServices&)> startThreads;
    // After the event loop has ended: stops and joins the worker threads.
    std::function<void()> shutdown;
};

// Builds and runs the application; answers the process exit code.
int runPelmarCompanion(int argc, char** argv, const HostModules& modules);

// Looks up the window labelled `main`, shows it and gives it the keyboard focus.
void showMainWindow();

// The extra browser arguments of the pet window's web view, passed verbatim to the engine.
inline constexpr const char* kExtraBrowserArguments[] = {
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection",
    "--disable-background-timer-throttling",
    "--disable-renderer-backgrounding",
};

}  // namespace pelmar
