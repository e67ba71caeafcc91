/*
 * Turns errors of the audio layer into a code and a message for the user. An error's own text
 * takes precedence over the general sentence for its kind, and classifyAudioError() searches the
 * same text that a "mic-failed" message then quotes. The classification yields noMic(), denied()
 * or failed(); it does not pick noSoundServer().
 */
#include "audio/mic_error.h"

#include <algorithm>
#include <cctype>

namespace pelmar::dictation {

std::string audioErrorDescription(AudioErrorKind kind)
{
    switch (kind) {
    case AudioErrorKind::DeviceBusy:
        return "The requested device is temporarily busy. Another application or stream may be using it.";
    case AudioErrorKind::RouteChanged:
        return "The audio route changed. The stream was automatically rerouted to a different device.";
    case AudioErrorKind::DeviceNotAvailable:
        return "The requested audio device is not available. It may have been disconnected.";
    case AudioErrorKind::HostUnavailable:
        return "The requested audio host is not available. The subsystem or daemon may not be installed or running.";
    case AudioErrorKind::InvalidArgument: return "Invalid input or argument.";
    case AudioErrorKind::PermissionDenied: return "Permission denied. Grant the required access and retry.";
    case AudioErrorKind::RealtimeDenied:
        return "Real-time scheduling was refused for the audio thread. Audio may be subject to increased latency or "
               "glitches under load.";
    case AudioErrorKind::ResourceLimit: return "An OS resource limit was reached. Freeing resources and retrying may succeed.";
    case AudioErrorKind::StreamInvalidated: return "The stream configuration is no longer valid and must be rebuilt.";
    case AudioErrorKind::UnsupportedConfig: return "The requested stream configuration is not supported by the device.";
    case AudioErrorKind::UnsupportedOperation: return "The requested operation is not supported.";
    case AudioErrorKind::Xrun: return "A buffer underrun or overrun occurred.";
    case AudioErrorKind::BackendError: return "The audio backend returned an unclassified error.";
    case AudioErrorKind::Other: return "An error occurred.";
    }
    // Reached only by a value outside the listed kinds; without a default case, compilers can warn
    // when a new kind is not handled.
    return "An error occurred.";
}

std::string AudioError::describe() const { return text.empty() ? audioErrorDescription(kind) : text; }

MicError MicError::noMic() { return {"no-mic", "No microphone found. Plug one in, or pick one in Settings."}; }

MicError MicError::denied() { return {"mic-denied", micDeniedText()}; }

// Shares its code with noMic(), so only the message tells the two apart.
MicError MicError::noSoundServer() { return {"no-mic", soundServerDownText()}; }

MicError MicError::failed(const std::string& detail) { return {"mic-failed", "The microphone couldn't start (" + detail + ")."}; }

MicError classifyAudioError(const AudioError& error)
{
    // Tested before the text, so a missing device stays "no-mic" even if its text contains
    // "access".
    if (error.kind == AudioErrorKind::DeviceNotAvailable) return MicError::noMic();
    const std::string text = error.describe();
    std::string lower = text;
    // Only ASCII letters are lowered; bytes from 0x80 up, such as parts of UTF-8 characters, stay
    // as they are. Taking unsigned char keeps negative values away from std::tolower, which is
    // undefined for them.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
        return c < 0x80 ? char(std::tolower(c)) : char(c);
    });
    // The text counts as well as the kind: a BackendError reading "opening the microphone failed
    // (0x80070005)" is also a denial, as that code is Windows' E_ACCESSDENIED.
    if (error.kind == AudioErrorKind::PermissionDenied || text.find("0x80070005") != std::string::npos
        || lower.find("access") != std::string::npos) {
        return MicError::denied();
    }
    // Passes on the original text, not the lowered copy made for searching.
    return MicError::failed(text);
}

}  // namespace pelmar::dictation
