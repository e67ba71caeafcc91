// How a Linux desktop words the microphone failures only the platform can explain: the sound
// server (PulseAudio, or PipeWire speaking its protocol) decides who may record, and a sandbox
// (Flatpak, Snap) may keep its own permission.

#include "audio/mic_error.h"

namespace pelmar::dictation {

const char* micDeniedText()
{
    return "The sound server is refusing Pelmar Companion the microphone. Check its recording permission in your "
           "sound settings, and in your sandbox's permissions if you installed it as a Flatpak or Snap.";
}

const char* soundServerDownText()
{
    return "The sound server isn't running, so there is no microphone to record from. Start PulseAudio or PipeWire, "
           "then try again.";
}

}  // namespace pelmar::dictation
