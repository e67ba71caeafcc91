// The resampler against a reference written here from the filter's definition: a direct
// computation of every output sample from the whole input, with no history or buffers.

#include "audio/resample/resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numeric>
#include <random>

namespace pelmar::dictation {
namespace {

double i0(double a)  // I0(2a) by its series
{
    double sum = 1, term = 1;
    for (int k = 1; k <= 49; ++k) {
        term = term * (a / k) * (a / k);
        sum = sum + term;
        if (term < sum * 1e-12) break;
    }
    return sum;
}

struct Reference {
    unsigned l, m;
    std::vector<float> phases;  // phase p, tap k (not reversed): coefficient applied to input n - 63 + k... see output()

    explicit Reference(unsigned rate)
    {
        const unsigned g = std::gcd(rate, 16000u);
        l = 16000 / g;
        m = rate / g;
        const int n = 64 * int(l);
        const double c = 2 * 0.44 * std::min(double(rate), 16000.0) / (double(l) * rate);
        std::vector<double> h(n);
        for (int i = 0; i < n; ++i) {
            const double t = i - 0.5 * (n - 1);
            const double r = 2 * t / (n - 1);
            const double w = i0(3.5 * std::sqrt(std::max(0.0, 1 - r * r))) / i0(3.5);
            const double u = t * c;
            const double s = std::fabs(u) < 1e-9 ? 1 : std::sin(M_PI * u) / (M_PI * u);
            h[i] = s * c * w;
        }
        phases.resize(size_t(n));
        for (unsigned p = 0; p < l; ++p) {
            double sum = 0;
            for (int k = 0; k < 64; ++k) sum += h[p + l * k];
            const double scale = std::fabs(sum) > 1e-12 ? 1 / sum : 1;
            for (int k = 0; k < 64; ++k) phases[p * 64 + k] = float(h[p + l * k] * scale);
        }
    }

    // Output j sits at up-sampled position j·M: input n = floor(j·M / L) is its newest sample,
    // and tap k (k = 0 the newest) meets input n − k. Missing inputs before the start are zero.
    // The sum runs from the oldest input to the newest, in single precision.
    std::vector<float> outputs(const std::vector<float>& input) const
    {
        std::vector<float> out;
        for (std::uint64_t j = 0;; ++j) {
            const std::uint64_t position = j * m;
            const std::int64_t n = std::int64_t(position / l);
            if (n >= std::int64_t(input.size())) break;
            const unsigned p = unsigned(position % l);
            float acc = 0;
            for (int k = 63; k >= 0; --k) {
                const std::int64_t index = n - k;
                const float x = index >= 0 ? input[size_t(index)] : 0.0f;
                acc = acc + x * phases[p * 64 + unsigned(k)];
            }
            out.push_back(acc);
        }
        return out;
    }
};

std::vector<float> noise(std::size_t n, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> samples(n);
    for (float& s : samples) s = value(random);
    return samples;
}

std::vector<float> runInPieces(Resampler& resampler, const std::vector<float>& input, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::size_t> piece(0, 1500);
    std::vector<float> all;
    for (std::size_t at = 0; at < input.size();) {
        const std::size_t n = std::min(piece(random), input.size() - at);
        std::vector<float> out;  // the caller empties the output before each call
        resampler.process(input.data() + at, n, out);
        all.insert(all.end(), out.begin(), out.end());
        at += n;
    }
    return all;
}

bool bitEqual(const std::vector<float>& a, const std::vector<float>& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(Resampler, MatchesTheReferenceBitForBitAtCommonRatesOnEveryPath)
{
    // 48, 32 and 96 kHz take the strands with M known when compiled, 192 kHz the strands with
    // any M, the others eight phases side by side; 47 999 Hz has too many phases for tables.
    for (unsigned rate : {48000u, 44100u, 96000u, 192000u, 22050u, 32000u, 8000u, 11025u, 47999u}) {
        const Reference reference(rate);
        const std::vector<float> input = noise(rate / 5, rate);  // 200 ms
        const std::vector<float> expected = reference.outputs(input);
        for (Resampler::Path path : {Resampler::Path::Best, Resampler::Path::Sse2, Resampler::Path::Scalar}) {
            Resampler resampler(rate);
            resampler.forcePath(path);
            SCOPED_TRACE(std::to_string(rate) + " " + resampler.vectorPath());
            ASSERT_EQ(resampler.interpolation(), reference.l);
            ASSERT_EQ(resampler.decimation(), reference.m);
            for (unsigned p = 0; p < reference.l; ++p) {
                for (unsigned k = 0; k < 64; ++k) {
                    ASSERT_EQ(resampler.table()[p * 64 + 63 - k], reference.phases[p * 64 + k]) << p << " " << k;
                }
            }
            EXPECT_TRUE(bitEqual(runInPieces(resampler, input, 7), expected));
        }
    }
}

TEST(Resampler, BufferSizesLeaveNoTrace)
{
    const std::vector<float> input = noise(48000, 3);
    Resampler whole(44100);
    std::vector<float> once;
    whole.process(input.data(), input.size(), once);
    for (unsigned seed : {1u, 2u, 3u}) {
        Resampler pieces(44100);
        EXPECT_TRUE(bitEqual(runInPieces(pieces, input, seed), once)) << seed;
    }
}

TEST(Resampler, SixteenKilohertzPassesThroughUntouched)
{
    Resampler resampler(16000);
    EXPECT_TRUE(resampler.passThrough());
    const std::vector<float> input = noise(1000, 9);
    std::vector<float> out;
    resampler.process(input.data(), input.size(), out);
    EXPECT_TRUE(bitEqual(out, input));
}

TEST(Resampler, RatiosAndPhaseCounts)
{
    Resampler r48(48000);
    EXPECT_EQ(r48.interpolation(), 1u);
    EXPECT_EQ(r48.decimation(), 3u);
    EXPECT_EQ(r48.table().size(), 64u);
    const std::vector<float> input = noise(4800, 1);
    std::vector<float> out;
    r48.process(input.data(), input.size(), out);
    EXPECT_EQ(out.size(), 1600u);  // the first 4800 input samples make exactly one frame

    Resampler r44(44100);
    EXPECT_EQ(r44.interpolation(), 160u);
    EXPECT_EQ(r44.decimation(), 441u);
    EXPECT_EQ(r44.table().size(), 10240u);
    const std::vector<float> warm = noise(4410, 2);
    std::vector<float> ignored;
    r44.process(warm.data(), warm.size(), ignored);
    for (int block = 0; block < 5; ++block) {  // steady state: 441 in, 160 out
        const std::vector<float> chunk = noise(441, unsigned(block));
        std::vector<float> produced;
        r44.process(chunk.data(), chunk.size(), produced);
        EXPECT_EQ(produced.size(), 160u);
    }
}

TEST(Resampler, UnitGainAtZeroFrequency)
{
    for (unsigned rate : {48000u, 44100u, 22050u}) {
        Resampler resampler(rate);
        const std::vector<float> constant(rate / 10, 0.25f);
        std::vector<float> out;
        resampler.process(constant.data(), constant.size(), out);
        const std::size_t settled = 64 * 16000 / rate + 2;  // once 63 real samples are in the history
        for (std::size_t i = settled; i < out.size(); ++i) EXPECT_NEAR(out[i], 0.25f, 1e-6f) << rate << " " << i;
    }
}

TEST(Resampler, TheFirstOutputIsTheFirstInputTimesTheFirstCoefficient)
{
    Resampler resampler(48000);
    const float x = 0.75f;
    std::vector<float> out;
    resampler.process(&x, 1, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], x * resampler.table()[63]);  // phase 0's h[0], stored last
}

}  // namespace
}  // namespace pelmar::dictation
