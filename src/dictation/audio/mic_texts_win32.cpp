// How Windows words the microphone failures only the platform can explain.

#include "audio/mic_error.h"

namespace pelmar::dictation {

const char* micDeniedText()
{
    return "Windows is blocking the microphone. Allow desktop apps to use it under Settings \u203A Privacy & "
           "security \u203A Microphone.";
}

const char* soundServerDownText()
{
    return "The Windows Audio service isn't running, so there is no microphone to record from. Start it, then try again.";
}

}  // namespace pelmar::dictation
