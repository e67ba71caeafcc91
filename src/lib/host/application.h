#pragma once
// The entry routine of the program and the pieces of start-up other modules plug into.

#include "core/result.h"

#include <functional>

namespace pelmar {

class HostWindow;
struct HostServices;

// Builds and runs the application; answers the process exit code.
int runPelmarCompanion(int argc, char** argv);

// Looks up the window labelled `main`, shows it and gives it the keyboard focus.
void showMainWindow();

// A step of the setup that runs after both windows exist (the tray, the dictation threads).
// A failing step aborts start-up.
using SetupStep = std::function<Status(HostServices&)>;
void addSetupStep(SetupStep step);

// The extra browser arguments of the pet window's web view, passed verbatim to the engine.
inline constexpr const char* kExtraBrowserArguments[] = {
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection",
    "--disable-background-timer-throttling",
    "--disable-renderer-backgrounding",
};

}  // namespace pelmar
