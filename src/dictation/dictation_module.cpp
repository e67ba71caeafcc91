#include "dictation_module.h"

#include "audio/audio_capture.h"
#include "bridge/command_registry.h"
#include "bridge/frames_channel.h"
#include "host/host_services.h"
#include "hotkey/hotkey_service.h"

namespace pelmar::dictation {

DictationModule::DictationModule() = default;
DictationModule::~DictationModule() = default;

void registerAudioCommands(CommandRegistry& commands, AudioCapture& audio)
{
    commands.setBody("dictation_start_audio", [&audio](const CommandContext& context, const DecodedArgs& args) {
        FramesChannel channel = *context.frames;
        return audio.start(args.optionalText("device"), [channel](QByteArray frame) { channel.send(std::move(frame)); });
    });
    commands.setBody("dictation_stop_audio", [&audio](const CommandContext&, const DecodedArgs&) -> Result<Json> {
        audio.stop();
        return QJsonValue(QJsonValue::Null);
    });
    commands.setBody("dictation_list_devices", [&audio](const CommandContext&, const DecodedArgs&) -> Result<Json> {
        return audio.listDevices();
    });
}

HostModules DictationModule::hostModules()
{
    HostModules modules;
    modules.registerCommands = [this](CommandRegistry& commands, HostServices& services) {
        m_hotkey = std::make_unique<HotkeyService>(services, createKeyboardHook);
        m_hotkey->registerCommands(commands);
        m_audio = std::make_unique<AudioCapture>(createAudioHost(), services.state->capture);
        registerAudioCommands(commands, *m_audio);
    };
    modules.setDictationEnabled = [this](bool enabled) { m_hotkey->setDictationEnabled(enabled); };
    modules.startThreads = [this](HostServices&) {
        // The clipboard helper thread comes first once it exists; its failure is not fatal.
        return m_hotkey->startThreads();
    };
    modules.shutdown = [this] {
        m_hotkey->stop();
        m_audio.reset();  // stops a running capture and joins its thread
    };
    return modules;
}

}  // namespace pelmar::dictation
