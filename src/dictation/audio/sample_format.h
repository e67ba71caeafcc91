#pragma once
// Sample formats an input device may deliver, with the conversion of one sample to a float
// on a full scale of 1.0. Formats the capture cannot take keep their names for the error.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pelmar::dictation {

enum class SampleFormat { I8, U8, I16, U16, I24, U24, I32, U32, I64, U64, F32, F64, DsdU8, DsdU16, DsdU32 };

// The library's spelling, as used in "unsupported sample format I24".
std::string_view sampleFormatName(SampleFormat format);
bool isSupportedSampleFormat(SampleFormat format);
// Bytes per sample of a supported format; 0 for the others.
std::size_t sampleFormatBytes(SampleFormat format);

// Converts the `index`-th sample of `data` (native byte order) to a float. Supported formats only.
float sampleToFloat(SampleFormat format, const void* data, std::size_t index);

}  // namespace pelmar::dictation
