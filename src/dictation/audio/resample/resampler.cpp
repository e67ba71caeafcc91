#include "audio/resample/resampler.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#define PELMAR_RESAMPLER_X86 1
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#define PELMAR_AVX2  // MSVC compiles AVX2 intrinsics in any function
#else
#define PELMAR_AVX2 __attribute__((target("avx2")))
#endif
#endif

namespace pelmar::dictation {
namespace {

constexpr double kCutoffFraction = 0.44;
constexpr double kBeta = 7.0;

// Outputs computed side by side, each in its own vector lane. Every output's sum still runs
// over its 64 taps in order, a product then a sum each (no fused multiply-add), in single
// precision, so the result is exactly that of one output at a time.
constexpr std::size_t kLanes = 8;
// Phase tables for side-by-side outputs take L × 2 KiB; past this many phases (odd device
// rates) outputs are computed one at a time.
constexpr std::uint32_t kMaxVectorPhases = 1024;

#if PELMAR_RESAMPLER_X86
bool hasAvx2()
{
#if defined(_MSC_VER) && !defined(__clang__)
    // AVX2 in the processor (leaf 7, EBX bit 5) and its registers saved by the system (XCR0).
    static const bool avx2 = [] {
        int info[4] = {};
        __cpuid(info, 1);
        const bool saved = (info[2] & (1 << 27)) && (_xgetbv(0) & 0x6) == 0x6;
        __cpuidex(info, 7, 0);
        return saved && (info[1] & (1 << 5));
    }();
    return avx2;
#else
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
#endif
}
#endif

}  // namespace

double besselI0Series(double a)
{
    double sum = 1.0;
    double term = 1.0;
    for (int k = 1; k <= 49; ++k) {
        const double ratio = a / double(k);
        term *= ratio * ratio;
        sum += term;
        if (term < sum * 1e-12) break;
    }
    return sum;
}

Resampler::Resampler(std::uint32_t deviceRate)
{
    const std::uint32_t g = std::gcd(deviceRate, kOutputRate);
    m_l = kOutputRate / g;
    m_m = deviceRate / g;
    m_passThrough = m_l == 1 && m_m == 1;

    const std::size_t n = std::size_t(kTaps) * m_l;
    const double r = double(deviceRate);
    const double cutoff = 2.0 * kCutoffFraction * std::min(r, double(kOutputRate)) / (double(m_l) * r);
    const double normaliser = besselI0Series(kBeta / 2.0);
    std::vector<double> h(n);
    for (std::size_t m = 0; m < n; ++m) {
        const double t = double(m) - 0.5 * double(n - 1);
        const double ratio = 2.0 * t / double(n - 1);
        const double root = std::sqrt(std::max(0.0, 1.0 - ratio * ratio));
        const double window = besselI0Series(kBeta / 2.0 * root) / normaliser;
        const double u = t * cutoff;
        const double sinc = std::abs(u) < 1e-9 ? 1.0 : std::sin(std::numbers::pi * u) / (std::numbers::pi * u);
        h[m] = sinc * cutoff * window;
    }
    m_table.resize(n);
    for (std::uint32_t p = 0; p < m_l; ++p) {
        double sum = 0.0;
        for (int k = 0; k < kTaps; ++k) sum += h[p + std::size_t(m_l) * std::size_t(k)];
        const double scale = std::abs(sum) > 1e-12 ? 1.0 / sum : 1.0;
        for (int k = 0; k < kTaps; ++k) {
            m_table[std::size_t(p) * kTaps + std::size_t(kTaps - 1 - k)] =
                float(h[p + std::size_t(m_l) * std::size_t(k)] * scale);
        }
    }
    m_history.assign(kTaps - 1, 0.0f);

    if (!m_passThrough && m_l <= kMaxVectorPhases) {
        m_laneStarts.resize(std::size_t(m_l) * kLanes);
        m_laneTable.resize(std::size_t(m_l) * kTaps * kLanes);
        for (std::uint32_t phase = 0; phase < m_l; ++phase) {
            for (std::size_t lane = 0; lane < kLanes; ++lane) {
                const std::uint64_t position = phase + std::uint64_t(m_m) * lane;
                m_laneStarts[phase * kLanes + lane] = std::int32_t(position / m_l);
                const float* c = m_table.data() + std::size_t(position % m_l) * kTaps;
                for (int j = 0; j < kTaps; ++j) m_laneTable[(std::size_t(phase) * kTaps + std::size_t(j)) * kLanes + lane] = c[j];
            }
        }
    }
}

Resampler::Kernel Resampler::kernel() const
{
    if (m_laneTable.empty() || m_forced == Path::Scalar) return Kernel::Scalar;
#if PELMAR_RESAMPLER_X86
    if (m_forced == Path::Best && hasAvx2()) return Kernel::Avx2;
    return Kernel::Sse2;
#else
    return Kernel::Scalar;
#endif
}

const char* Resampler::vectorPath() const
{
    switch (kernel()) {
    case Kernel::Avx2: return "avx2";
    case Kernel::Sse2: return "sse2";
    case Kernel::Scalar: break;
    }
    return "none";
}

#if PELMAR_RESAMPLER_X86

// Eight outputs per block: each output's 64 inputs are read eight at a time as a row, the 8 × 8
// rows are turned into columns (one tap of all eight outputs), and each column is multiplied by
// that tap's eight coefficients and added to the eight sums, tap after tap.
PELMAR_AVX2 void Resampler::blocksAvx2(const float* history, float* out, std::size_t count)
{
    std::uint64_t position = m_position;
    for (std::size_t block = 0; block < count; ++block, position += std::uint64_t(m_m) * kLanes) {
        const std::uint32_t r = std::uint32_t(position % m_l);
        const std::int32_t* starts = m_laneStarts.data() + std::size_t(r) * kLanes;
        const float* coefficients = m_laneTable.data() + std::size_t(r) * kTaps * kLanes;
        const float* first = history + newestInput(position) - (kTaps - 1);  // lane 0's; starts[0] is 0
        __m256 acc = _mm256_setzero_ps();
        for (int j0 = 0; j0 < kTaps; j0 += 8) {
            const __m256 r0 = _mm256_loadu_ps(first + starts[0] + j0), r1 = _mm256_loadu_ps(first + starts[1] + j0);
            const __m256 r2 = _mm256_loadu_ps(first + starts[2] + j0), r3 = _mm256_loadu_ps(first + starts[3] + j0);
            const __m256 r4 = _mm256_loadu_ps(first + starts[4] + j0), r5 = _mm256_loadu_ps(first + starts[5] + j0);
            const __m256 r6 = _mm256_loadu_ps(first + starts[6] + j0), r7 = _mm256_loadu_ps(first + starts[7] + j0);
            const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
            const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
            const __m256 t4 = _mm256_unpacklo_ps(r4, r5), t5 = _mm256_unpackhi_ps(r4, r5);
            const __m256 t6 = _mm256_unpacklo_ps(r6, r7), t7 = _mm256_unpackhi_ps(r6, r7);
            const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
            const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
            const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
            const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
            const __m256 column[8] = {
                _mm256_permute2f128_ps(u0, u4, 0x20), _mm256_permute2f128_ps(u1, u5, 0x20),
                _mm256_permute2f128_ps(u2, u6, 0x20), _mm256_permute2f128_ps(u3, u7, 0x20),
                _mm256_permute2f128_ps(u0, u4, 0x31), _mm256_permute2f128_ps(u1, u5, 0x31),
                _mm256_permute2f128_ps(u2, u6, 0x31), _mm256_permute2f128_ps(u3, u7, 0x31),
            };
            for (int t = 0; t < 8; ++t) {
                const __m256 c = _mm256_loadu_ps(coefficients + std::size_t(j0 + t) * kLanes);
                acc = _mm256_add_ps(acc, _mm256_mul_ps(column[t], c));
            }
        }
        _mm256_storeu_ps(out + block * kLanes, acc);
    }
}

// M known when compiled (the common rates 32, 48 and 96 kHz) lets the taps walk the strands
// without a table; 0: any M, through the offsets table.
template <std::size_t kM>
PELMAR_AVX2 void Resampler::stridedBlocks(const float* strands, std::size_t strandLength, const float* coefficients,
                                          float* out, std::size_t count)
{
    const std::size_t m = kM ? kM : m_m;
    if constexpr (kM != 0) {
        // Four blocks side by side: four independent chains of sums keep the adder busy.
        // Tap j = g·M + i of a block whose first input is q·M + r reads strand (r + i) mod M,
        // at q + g + (r + i) div M.
        constexpr std::size_t kChains = 4;
        std::size_t block = 0;
        for (; block < count; block += kChains) {
            const std::size_t chains = std::min(kChains, count - block);
            const float* lane[kChains][kM];
            for (std::size_t b = 0; b < kChains; ++b) {
                const std::size_t used = b < chains ? block + b : block;  // a missing chain repeats the first
                const std::size_t first = std::size_t(newestInput(m_position + std::uint64_t(m_m) * kLanes * used) - (kTaps - 1));
                const std::size_t q = first / kM, r = first % kM;
                for (std::size_t i = 0; i < kM; ++i) lane[b][i] = strands + ((r + i) % kM) * strandLength + q + (r + i) / kM;
            }
            __m256 acc[kChains];
            for (std::size_t b = 0; b < kChains; ++b) acc[b] = _mm256_setzero_ps();
            std::size_t g = 0;
            int j = 0;
            for (; j < kTaps; ++g) {
                for (std::size_t i = 0; i < kM && j < kTaps; ++i, ++j) {
                    const __m256 c = _mm256_loadu_ps(coefficients + std::size_t(j) * kLanes);
                    for (std::size_t b = 0; b < kChains; ++b) acc[b] = _mm256_add_ps(acc[b], _mm256_mul_ps(_mm256_loadu_ps(lane[b][i] + g), c));
                }
            }
            for (std::size_t b = 0; b < chains; ++b) _mm256_storeu_ps(out + (block + b) * kLanes, acc[b]);
        }
        return;
    }
    for (std::size_t block = 0; block < count; ++block) {
        const std::size_t first = std::size_t(newestInput(m_position + std::uint64_t(m_m) * kLanes * block) - (kTaps - 1));
        const float* x = strands + first / m;
        const std::int32_t* o = m_strandOffsets.data() + (first % m) * kTaps;
        __m256 acc = _mm256_setzero_ps();
        for (int j = 0; j < kTaps; ++j) {
            acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_loadu_ps(x + o[j]), _mm256_loadu_ps(coefficients + std::size_t(j) * kLanes)));
        }
        _mm256_storeu_ps(out + block * kLanes, acc);
    }
}

PELMAR_AVX2 void Resampler::blocksStridedAvx2(const float* history, std::size_t length, float* out, std::size_t count)
{
    const std::size_t m = m_m;
    const std::size_t strandLength = (length + m - 1) / m;
    if (m_strands.size() < strandLength * m) m_strands.resize(strandLength * m);
    float* strands = m_strands.data();
    for (std::size_t r = 0; r < m; ++r) {
        float* strand = strands + r * strandLength;
        const std::size_t n = (length - r + m - 1) / m;
        for (std::size_t k = 0; k < n; ++k) strand[k] = history[k * m + r];
    }
    const float* coefficients = m_laneTable.data();  // one phase: every lane's coefficients alike
    switch (m) {
    case 2: stridedBlocks<2>(strands, strandLength, coefficients, out, count); return;
    case 3: stridedBlocks<3>(strands, strandLength, coefficients, out, count); return;
    case 6: stridedBlocks<6>(strands, strandLength, coefficients, out, count); return;
    default: break;
    }
    // Any other M: where tap j of a block whose first input is q·M + r lies, less q: its
    // strand, (r + j) mod M, and its place there, (r + j) div M.
    if (m_strandOffsets.size() != m * kTaps || m_strandLength != strandLength) {
        m_strandOffsets.resize(m * kTaps);
        m_strandLength = strandLength;
        for (std::size_t r = 0; r < m; ++r) {
            for (std::size_t j = 0; j < std::size_t(kTaps); ++j) {
                m_strandOffsets[r * kTaps + j] = std::int32_t(((r + j) % m) * strandLength + (r + j) / m);
            }
        }
    }
    stridedBlocks<0>(strands, strandLength, coefficients, out, count);
}

// The same with four lanes: each block of eight outputs as two halves.
void Resampler::blocksSse2(const float* history, float* out, std::size_t count)
{
    std::uint64_t position = m_position;
    for (std::size_t block = 0; block < count; ++block, position += std::uint64_t(m_m) * kLanes) {
        const std::uint32_t r = std::uint32_t(position % m_l);
        const std::int32_t* starts = m_laneStarts.data() + std::size_t(r) * kLanes;
        const float* coefficients = m_laneTable.data() + std::size_t(r) * kTaps * kLanes;
        const float* first = history + newestInput(position) - (kTaps - 1);  // lane 0's; starts[0] is 0
        for (std::size_t half = 0; half < kLanes; half += 4) {
            __m128 acc = _mm_setzero_ps();
            for (int j0 = 0; j0 < kTaps; j0 += 4) {
                __m128 r0 = _mm_loadu_ps(first + starts[half + 0] + j0), r1 = _mm_loadu_ps(first + starts[half + 1] + j0);
                __m128 r2 = _mm_loadu_ps(first + starts[half + 2] + j0), r3 = _mm_loadu_ps(first + starts[half + 3] + j0);
                _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
                const __m128 column[4] = {r0, r1, r2, r3};
                for (int t = 0; t < 4; ++t) {
                    const __m128 c = _mm_loadu_ps(coefficients + std::size_t(j0 + t) * kLanes + half);
                    acc = _mm_add_ps(acc, _mm_mul_ps(column[t], c));
                }
            }
            _mm_storeu_ps(out + block * kLanes + half, acc);
        }
    }
}

#endif

void Resampler::process(const float* input, std::size_t count, std::vector<float>& output)
{
    if (m_passThrough) {
        output.insert(output.end(), input, input + count);
        return;
    }
    m_history.insert(m_history.end(), input, input + count);
    const std::int64_t length = std::int64_t(m_history.size());
    const float* history = m_history.data();
    const float* table = m_table.data();

    // Several outputs at once while all of them are complete.
    std::size_t blocks = 0;
    while (newestInput(m_position + std::uint64_t(m_m) * (std::uint64_t(blocks) * kLanes + kLanes - 1)) < length) ++blocks;
    const Kernel vector = kernel();
    if (blocks > 0 && vector != Kernel::Scalar) {
        const std::size_t at = output.size();
        output.resize(at + blocks * kLanes);
#if PELMAR_RESAMPLER_X86
        if (vector == Kernel::Avx2 && m_l == 1) blocksStridedAvx2(history, std::size_t(length), output.data() + at, blocks);
        else if (vector == Kernel::Avx2) blocksAvx2(history, output.data() + at, blocks);
        else blocksSse2(history, output.data() + at, blocks);
#endif
        m_position += std::uint64_t(m_m) * kLanes * blocks;
    }
    // Elsewhere, eight interleaved sums.
    for (;;) {
        const std::uint64_t last = m_position + std::uint64_t(m_m) * (kLanes - 1);
        if (newestInput(last) >= length) break;
        const float* x[kLanes];
        const float* c[kLanes];
        for (std::size_t lane = 0; lane < kLanes; ++lane) {
            const std::uint64_t position = m_position + std::uint64_t(m_m) * lane;
            x[lane] = history + (newestInput(position) - (kTaps - 1));
            c[lane] = table + std::size_t(position % m_l) * kTaps;
        }
        float acc[kLanes] = {};
        for (int j = 0; j < kTaps; ++j) {
            for (std::size_t lane = 0; lane < kLanes; ++lane) acc[lane] += x[lane][j] * c[lane][j];
        }
        output.insert(output.end(), acc, acc + kLanes);
        m_position += std::uint64_t(m_m) * kLanes;
    }
    // Then one at a time.
    while (newestInput(m_position) < length) {
        const float* x = history + (newestInput(m_position) - (kTaps - 1));
        const float* c = table + std::size_t(m_position % m_l) * kTaps;
        float acc = 0.0f;
        for (int j = 0; j < kTaps; ++j) acc += x[j] * c[j];
        output.push_back(acc);
        m_position += m_m;
    }

    const std::int64_t consumed = std::clamp<std::int64_t>(newestInput(m_position) - (kTaps - 1), 0, length);
    if (consumed > 0) {
        m_history.erase(m_history.begin(), m_history.begin() + consumed);
        m_base += consumed;
    }
}

}  // namespace pelmar::dictation
