/*
 * Collects samples until a whole frame is there, then encodes it and hands it to the sink within
 * the same push(). m_start marks the first unsent sample in m_samples; sent ones stay in front of
 * it until a later push() erases them. The level is computed from the unclamped floats, while the
 * samples themselves go through quantise().
 */
#include "audio/frame_assembler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace pelmar::dictation {
namespace {

// Shifting gives the same byte order on any host: 0x1234 in two bytes is stored as 0x34, 0x12.
void putLittleEndian(std::uint8_t* at, std::uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) at[i] = std::uint8_t(value >> (8 * i));
}

}  // namespace

FrameAssembler::FrameAssembler(Sink sink) : m_sink(std::move(sink)) { m_samples.reserve(2 * kFrameSamples); }

std::int16_t FrameAssembler::quantise(float sample)
{
    // 0.5 scales to 16383.5 and becomes 16384; -1.0 becomes -32767, so -32768 is not produced.
    const float clamped = std::clamp(sample, -1.0f, 1.0f);
    const float scaled = std::round(clamped * 32767.0f);  // std::round: halves away from zero
    return std::int16_t(std::clamp(scaled, -32768.0f, 32767.0f));
}

FrameAssembler::Frame FrameAssembler::encodeFrame(const float* samples)
{
    float sum = 0.0f;
    for (std::size_t i = 0; i < kFrameSamples; ++i) sum += samples[i] * samples[i];
    const float level = std::min(1.0f, std::sqrt(sum / float(kFrameSamples)));

    Frame frame;
    std::uint32_t levelBits;
    std::memcpy(&levelBits, &level, sizeof levelBits);
    putLittleEndian(frame.data(), levelBits, 4);
    for (std::size_t i = 0; i < kFrameSamples; ++i) {
        putLittleEndian(frame.data() + 4 + 2 * i, std::uint16_t(quantise(samples[i])), 2);
    }
    return frame;
}

void FrameAssembler::push(const float* samples, std::size_t count)
{
    // Keep the unsent tail at the front so the list does not grow without end.
    if (m_start > 0 && m_start >= kFrameSamples) {
        m_samples.erase(m_samples.begin(), m_samples.begin() + std::ptrdiff_t(m_start));
        m_start = 0;
    }
    m_samples.insert(m_samples.end(), samples, samples + count);
    // With 2000 samples waiting, one frame goes out and 400 stay for the next call.
    while (m_samples.size() - m_start >= kFrameSamples) {
        m_sink(encodeFrame(m_samples.data() + m_start));
        m_start += kFrameSamples;
    }
}

}  // namespace pelmar::dictation
