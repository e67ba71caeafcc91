#include "dictation_module.h"

#include "hotkey/hotkey_service.h"

namespace pelmar::dictation {

DictationModule::DictationModule() = default;
DictationModule::~DictationModule() = default;

HostModules DictationModule::hostModules()
{
    HostModules modules;
    modules.registerCommands = [this](CommandRegistry& commands, HostServices& services) {
        m_hotkey = std::make_unique<HotkeyService>(services, createKeyboardHook);
        m_hotkey->registerCommands(commands);
    };
    modules.setDictationEnabled = [this](bool enabled) { m_hotkey->setDictationEnabled(enabled); };
    modules.startThreads = [this](HostServices&) {
        // The clipboard helper thread comes first once it exists; its failure is not fatal.
        return m_hotkey->startThreads();
    };
    modules.shutdown = [this] { m_hotkey->stop(); };
    return modules;
}

}  // namespace pelmar::dictation
