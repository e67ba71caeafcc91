#pragma once
// The native dictation services as one module of the host: the command bodies, the dictation
// switch behind the tray's Dictation item, and the worker threads.

#include "host/application.h"

#include <memory>

namespace pelmar::dictation {

class HotkeyService;

class DictationModule {
public:
    DictationModule();
    ~DictationModule();

    HostModules hostModules();

private:
    std::unique_ptr<HotkeyService> m_hotkey;
};

}  // namespace pelmar::dictation
