/*
 * Turns one raw sample of a device buffer into a float, and supplies the name and byte size of
 * each format. The size table alone decides which formats count as supported, and the conversion
 * switch covers the same set. Nothing is kept between calls.
 */
#include "audio/sample_format.h"

#include <cstring>

namespace pelmar::dictation {
namespace {

template <class T>
T load(const void* data, std::size_t index)
{
    // Copying the bytes avoids an unaligned or wrongly typed read, so the buffer needs no
    // particular alignment.
    T value;
    std::memcpy(&value, static_cast<const unsigned char*>(data) + index * sizeof(T), sizeof(T));
    return value;
}

}  // namespace

std::string_view sampleFormatName(SampleFormat format)
{
    switch (format) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::U8: return "U8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::U16: return "U16";
    case SampleFormat::I24: return "I24";
    case SampleFormat::U24: return "U24";
    case SampleFormat::I32: return "I32";
    case SampleFormat::U32: return "U32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
    case SampleFormat::DsdU8: return "DsdU8";
    case SampleFormat::DsdU16: return "DsdU16";
    case SampleFormat::DsdU32: return "DsdU32";
    }
    return "unknown";
}

std::size_t sampleFormatBytes(SampleFormat format)
{
    switch (format) {
    case SampleFormat::I8:
    case SampleFormat::U8: return 1;
    case SampleFormat::I16:
    case SampleFormat::U16: return 2;
    case SampleFormat::I32:
    case SampleFormat::F32: return 4;
    case SampleFormat::F64: return 8;
    // A size given here makes a format supported at once; without a matching case in sampleToFloat
    // it would read as silence.
    default: return 0;
    }
}

bool isSupportedSampleFormat(SampleFormat format) { return sampleFormatBytes(format) != 0; }

float sampleToFloat(SampleFormat format, const void* data, std::size_t index)
{
    switch (format) {
    case SampleFormat::I8: return float(load<std::int8_t>(data, index)) / 128.0f;
    // Unsigned formats rest at mid-scale: 128 gives 0.0, 0 gives -1.0 and 255 gives 0.9921875.
    case SampleFormat::U8: return (float(load<std::uint8_t>(data, index)) - 128.0f) / 128.0f;
    case SampleFormat::I16: return float(load<std::int16_t>(data, index)) / 32768.0f;
    case SampleFormat::U16: return (float(load<std::uint16_t>(data, index)) - 32768.0f) / 32768.0f;
    // Float rounding takes the largest input, 2147483647, to exactly 1.0.
    case SampleFormat::I32: return float(load<std::int32_t>(data, index)) / 2147483648.0f;
    // Float input is not clamped, so values beyond 1.0 pass through.
    case SampleFormat::F32: return load<float>(data, index);
    case SampleFormat::F64: return float(load<double>(data, index));
    default: return 0.0f;
    }
}

}  // namespace pelmar::dictation
