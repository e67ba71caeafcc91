#pragma once
// The errors with which starting the microphone fails, worded for the user, and the
// classification of audio library errors into them.

#include "audio/audio_input.h"

#include <string>

namespace pelmar::dictation {

struct MicError {
    std::string code;     // "no-mic", "mic-denied", "mic-failed"
    std::string message;  // shown as is

    static MicError noMic();
    // The system refuses this program the microphone; worded for the platform (mic_texts_*).
    static MicError denied();
    // No sound server (or audio service) to ask for a microphone: "no-mic", worded for the platform.
    static MicError noSoundServer();
    static MicError failed(const std::string& detail);
    bool operator==(const MicError&) const = default;
};

// The platform's own words for the two failures only it can explain.
const char* micDeniedText();
const char* soundServerDownText();

// Device not available → no-mic; permission denied, "0x80070005" or "access" in any case →
// mic-denied; anything else → mic-failed with the error's text.
MicError classifyAudioError(const AudioError& error);

}  // namespace pelmar::dictation
