#pragma once
// Converts a stream of mono float samples at the device rate R to 16000 Hz with a polyphase
// Kaiser-windowed sinc filter of 64 taps per phase, designed once per capture. The output is
// a function of the input stream alone: buffer boundaries leave no trace.
//
// Thread rule: owned by one capture's data callback; no locking. process() allocates only
// when the history or the output outgrow what they held before.

#include <cstdint>
#include <vector>

namespace pelmar::dictation {

class Resampler {
public:
    static constexpr int kTaps = 64;
    static constexpr std::uint32_t kOutputRate = 16000;

    explicit Resampler(std::uint32_t deviceRate);

    // Appends every output sample that `count` new input samples complete.
    void process(const float* input, std::size_t count, std::vector<float>& output);

    std::uint32_t interpolation() const { return m_l; }  // L
    std::uint32_t decimation() const { return m_m; }     // M
    bool passThrough() const { return m_passThrough; }
    // L × 64 coefficients, each phase stored reversed.
    const std::vector<float>& table() const { return m_table; }

private:
    std::uint32_t m_l;
    std::uint32_t m_m;
    bool m_passThrough;
    std::vector<float> m_table;
    std::vector<float> m_history;
    std::int64_t m_base = -(kTaps - 1);
    std::uint64_t m_position = 0;
};

// The zeroth-order modified Bessel function I0(2a) by its power series, as the filter design
// evaluates it (exposed for tests).
double besselI0Series(double a);

}  // namespace pelmar::dictation
