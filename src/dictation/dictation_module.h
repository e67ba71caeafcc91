#pragma once
// The native dictation services as one module of the host: the command bodies, the dictation
// switch behind the tray's Dictation item, and the worker threads.

#include "host/application.h"
#include "platform/session_lock.h"

#include <memory>

namespace pelmar::dictation {

class AudioCapture;
class Clipboard;
struct DesktopServices;
class HotkeyService;
class TypingMarks;

// The bodies of dictation_start_audio, dictation_stop_audio and dictation_list_devices.
void registerAudioCommands(CommandRegistry& commands, AudioCapture& audio);
// The bodies of the foreground, pill-target and clipboard commands; `typing` tells the page
// what kind of key the user gave last, for the space between two pastes.
void registerDesktopCommands(CommandRegistry& commands, DesktopServices& desktop, Clipboard& clipboard, const TypingMarks& typing);

class DictationModule {
public:
    DictationModule();
    ~DictationModule();

    HostModules hostModules();

private:
    std::unique_ptr<HotkeyService> m_hotkey;
    std::unique_ptr<AudioCapture> m_audio;
    std::unique_ptr<DesktopServices> m_desktop;
    std::unique_ptr<Clipboard> m_clipboard;
    std::unique_ptr<SessionLockWatch> m_lock;
};

}  // namespace pelmar::dictation
