#include "audio/resample/resampler.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

namespace pelmar::dictation {
namespace {

constexpr double kCutoffFraction = 0.44;
constexpr double kBeta = 7.0;

// Outputs computed side by side. Each output's sum still runs over its 64 taps in order, in
// single precision, so the result is exactly that of one output at a time; interleaving only
// lets independent sums overlap in the processor.
constexpr std::size_t kLanes = 8;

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
}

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

    // The index of the newest input an output needs, for the output at `position`.
    auto newest = [this](std::uint64_t position) { return std::int64_t(position / m_l) - m_base; };

    // Several outputs at once while all of them are complete.
    for (;;) {
        const std::uint64_t last = m_position + std::uint64_t(m_m) * (kLanes - 1);
        if (newest(last) >= length) break;
        const float* x[kLanes];
        const float* c[kLanes];
        for (std::size_t lane = 0; lane < kLanes; ++lane) {
            const std::uint64_t position = m_position + std::uint64_t(m_m) * lane;
            x[lane] = history + (newest(position) - (kTaps - 1));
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
    while (newest(m_position) < length) {
        const float* x = history + (newest(m_position) - (kTaps - 1));
        const float* c = table + std::size_t(m_position % m_l) * kTaps;
        float acc = 0.0f;
        for (int j = 0; j < kTaps; ++j) acc += x[j] * c[j];
        output.push_back(acc);
        m_position += m_m;
    }

    const std::int64_t consumed = std::clamp<std::int64_t>(newest(m_position) - (kTaps - 1), 0, length);
    if (consumed > 0) {
        m_history.erase(m_history.begin(), m_history.begin() + consumed);
        m_base += consumed;
    }
}

}  // namespace pelmar::dictation
