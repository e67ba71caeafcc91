#pragma once
// The pieces of the WASAPI backend that tests check without a sound device: the sample
// format of a mix format, and the error an HRESULT becomes.

#include "audio/audio_input.h"

#include <windows.h>
#include <mmreg.h>

#include <optional>

namespace pelmar::dictation {

// HRESULT_FROM_WIN32(ERROR_NOT_FOUND): an endpoint id that names no device.
inline constexpr HRESULT kEndpointNotFound = static_cast<HRESULT>(0x80070490u);

// The sub-formats of an extensible mix format this backend reads (the values Windows
// documents for KSDATAFORMAT_SUBTYPE_PCM and KSDATAFORMAT_SUBTYPE_IEEE_FLOAT).
inline constexpr GUID kSubtypePcm = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
inline constexpr GUID kSubtypeFloat = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

// The format of the samples a shared-mode stream delivers in `mix` (a WAVEFORMATEX, or the
// WAVEFORMATEXTENSIBLE it heads); none for a format that is neither integer PCM nor float.
std::optional<SampleFormat> sampleFormatOfMix(const WAVEFORMATEX& mix);

// `what` failed with `result`: its kind, and a text naming both ("opening the microphone
// failed (0x80070005)"), so the code stays visible to the classification and the user.
AudioError audioErrorFromHresult(HRESULT result, const char* what);

}  // namespace pelmar::dictation
