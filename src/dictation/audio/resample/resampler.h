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

    // Which instructions compute several outputs at once on this processor: "avx2", "sse2",
    // or "none" (one output at a time: other processors, and rates whose tables would be large).
    const char* vectorPath() const;
    // Tests and benchmarks compare the paths: each gives every output bit for bit the same.
    enum class Path { Best, Sse2, Scalar };
    void forcePath(Path path) { m_forced = path; }

private:
    enum class Kernel { Scalar, Sse2, Avx2 };
    Kernel kernel() const;
    // The index in m_history of the newest input the output at `position` needs.
    std::int64_t newestInput(std::uint64_t position) const { return std::int64_t(position / m_l) - m_base; }
    // The outputs [m_position, ...) that `count` blocks of 8 complete, written to `out`.
    void blocksAvx2(const float* history, float* out, std::size_t count);
    void blocksSse2(const float* history, float* out, std::size_t count);
    // When every output has the same phase (L = 1): the inputs dealt into M strands, so that one
    // tap of eight outputs lies side by side in one strand.
    void blocksStridedAvx2(const float* history, std::size_t length, float* out, std::size_t count);
    template <std::size_t kM>
    void stridedBlocks(const float* strands, std::size_t strandLength, const float* coefficients, float* out, std::size_t count);

    std::uint32_t m_l;
    std::uint32_t m_m;
    bool m_passThrough;
    std::vector<float> m_table;
    // For 8 outputs side by side, per phase of the first (the position modulo L): where each
    // output's 64 inputs start, counted from the first's, and the 64 × 8 coefficients with the
    // eight outputs' coefficients of one tap next to each other.
    std::vector<std::int32_t> m_laneStarts;    // L × 8
    std::vector<float> m_laneTable;            // L × 64 × 8
    std::vector<float> m_strands;              // M strands of the history (L = 1)
    std::vector<std::int32_t> m_strandOffsets;  // M × 64, for strands of m_strandLength (M not compiled in)
    std::size_t m_strandLength = 0;
    Path m_forced = Path::Best;
    std::vector<float> m_history;
    std::int64_t m_base = -(kTaps - 1);
    std::uint64_t m_position = 0;
};

// The zeroth-order modified Bessel function I0(2a) by its power series, as the filter design
// evaluates it (exposed for tests).
double besselI0Series(double a);

}  // namespace pelmar::dictation
