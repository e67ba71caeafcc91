#pragma once
// Cuts 16 kHz mono samples into 100 ms frames and sends each as one `AudioFrame` message:
// a little-endian 32-bit float level (the root mean square of the frame, capped at 1.0),
// then 1600 little-endian signed 16-bit samples.
//
// Thread rule: owned by one capture's data callback. It allocates nothing per frame; the sink
// copies what it keeps.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace pelmar::dictation {

inline constexpr std::size_t kFrameSamples = 1600;
inline constexpr std::size_t kFrameBytes = 4 + 2 * kFrameSamples;  // 3204

class FrameAssembler {
public:
    using Frame = std::array<std::uint8_t, kFrameBytes>;
    using Sink = std::function<void(const Frame& frame)>;

    explicit FrameAssembler(Sink sink);

    void push(const float* samples, std::size_t count);
    std::size_t pending() const { return m_samples.size() - m_start; }

    // The frame for exactly 1600 samples (exposed for tests).
    static Frame encodeFrame(const float* samples);
    // Clamp to ±1, scale by 32767, round half away from zero, clamp to the 16-bit range.
    static std::int16_t quantise(float sample);

private:
    Sink m_sink;
    std::vector<float> m_samples;
    std::size_t m_start = 0;
};

}  // namespace pelmar::dictation
