// The capture's resampler beside libsamplerate, speexdsp and soxr, at 48 000 → 16 000 and
// 44 100 → 16 000 Hz in 10 ms buffers, and the whole data callback on 48 kHz stereo.
// Run: build/dev/bench/resampler_bench
//
// Each benchmark converts one second of audio per iteration; "x_realtime" is seconds of audio
// converted per second of one core. Before the runs the program prints the filter's own
// passband ripple and stopband attenuation, computed from its coefficients.

#include "audio/capture_pipeline.h"
#include "audio/resample/resampler.h"

#include <benchmark/benchmark.h>
#include <samplerate.h>
#include <soxr.h>
#include <speex/speex_resampler.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <numbers>
#include <random>
#include <vector>

namespace pelmar::dictation {
namespace {

// The generator starts from a constant seed, so the converters compared at one rate all work on
// the same samples. Values stay between -0.5 and 0.5, half of full scale.
std::vector<float> noise(std::size_t n)
{
    std::mt19937 random(5);
    std::uniform_real_distribution<float> value(-0.5f, 0.5f);
    std::vector<float> samples(n);
    for (float& s : samples) s = value(random);
    return samples;
}

// One iteration covers rate input samples, which is one second of audio, so iterations per second
// of CPU time is already the real-time factor: 2000 iterations in one second read as 2000. This
// holds only while the calling loop converts exactly one second per iteration.
void report(benchmark::State& state, unsigned rate)
{
    state.counters["x_realtime"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.SetItemsProcessed(std::int64_t(state.iterations()) * rate);
}

void Ours(benchmark::State& state)
{
    const unsigned rate = unsigned(state.range(0));
    const std::vector<float> input = noise(rate);
    // Both registered rates divide evenly: 480 samples at 48000 and 441 at 44100. A hundred
    // buffers therefore use up the input with no tail left over, which the real-time figure
    // depends on.
    const std::size_t buffer = rate / 100;
    std::vector<float> out;
    // A 10 ms buffer yields about 160 samples at 16 kHz, so this reservation leaves ample room and
    // keeps vector growth out of the timed loop.
    out.reserve(2000);
    Resampler resampler(rate);
    // The second benchmark argument is cast straight to the enum, so the numbers registered below
    // must keep matching its values. The label is read after the path is forced, so it describes
    // the path being timed.
    resampler.forcePath(Resampler::Path(state.range(1)));
    state.SetLabel(resampler.vectorPath());
    for (auto _ : state) {
        for (std::size_t at = 0; at + buffer <= input.size(); at += buffer) {
            // Clearing keeps the capacity, so each buffer starts with an empty vector without
            // asking for memory again.
            out.clear();
            resampler.process(input.data() + at, buffer, out);
            // Nothing else reads the output, so this keeps the compiler from treating the
            // conversion as dead work.
            benchmark::DoNotOptimize(out.data());
        }
    }
    report(state, rate);
}

void LibSamplerate(benchmark::State& state)
{
    const unsigned rate = unsigned(state.range(0));
    const std::vector<float> input = noise(rate);
    const std::size_t buffer = rate / 100;
    std::vector<float> out(2000);
    int error = 0;
    SRC_STATE* src = src_new(int(state.range(1)), 1, &error);
    for (auto _ : state) {
        for (std::size_t at = 0; at + buffer <= input.size(); at += buffer) {
            // Zero initialisation leaves end_of_input at 0, which tells the library that more
            // audio follows. It then carries its filter history from one buffer to the next, as in
            // a live capture.
            SRC_DATA data{};
            data.data_in = input.data() + at;
            data.input_frames = long(buffer);
            data.data_out = out.data();
            data.output_frames = long(out.size());
            // The ratio is output over input, so 48000 Hz gives 0.3333 and 44100 Hz about 0.3628.
            data.src_ratio = 16000.0 / rate;
            src_process(src, &data);
            benchmark::DoNotOptimize(out.data());
        }
    }
    src_delete(src);
    report(state, rate);
}

void Speex(benchmark::State& state)
{
    const unsigned rate = unsigned(state.range(0));
    const std::vector<float> input = noise(rate);
    const std::size_t buffer = rate / 100;
    std::vector<float> out(2000);
    int error = 0;
    SpeexResamplerState* speex = speex_resampler_init(1, rate, 16000, int(state.range(1)), &error);
    for (auto _ : state) {
        for (std::size_t at = 0; at + buffer <= input.size(); at += buffer) {
            // Both lengths are read and written by the call: they go in as available input and
            // output room and come back as samples consumed and produced. They have to be set
            // afresh for each buffer, or the next call would see the previous result as its
            // limits.
            spx_uint32_t inLength = spx_uint32_t(buffer);
            spx_uint32_t outLength = spx_uint32_t(out.size());
            speex_resampler_process_float(speex, 0, input.data() + at, &inLength, out.data(), &outLength);
            benchmark::DoNotOptimize(out.data());
        }
    }
    speex_resampler_destroy(speex);
    report(state, rate);
}

void Soxr(benchmark::State& state)
{
    const unsigned rate = unsigned(state.range(0));
    const std::vector<float> input = noise(rate);
    const std::size_t buffer = rate / 100;
    std::vector<float> out(2000);
    const soxr_quality_spec_t quality = soxr_quality_spec(unsigned(state.range(1)), 0);
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_error_t error = nullptr;
    // The null runtime specification selects soxr's default of one thread, which keeps the figure
    // comparable with the other converters on one core.
    soxr_t soxr = soxr_create(rate, 16000, 1, &error, &io, &quality, nullptr);
    for (auto _ : state) {
        for (std::size_t at = 0; at + buffer <= input.size(); at += buffer) {
            std::size_t done = 0;
            std::size_t produced = 0;
            // soxr may hold samples back and deliver them in a later call, so the produced count
            // can differ between buffers of equal length.
            soxr_process(soxr, input.data() + at, buffer, &done, out.data(), out.size(), &produced);
            benchmark::DoNotOptimize(out.data());
        }
    }
    soxr_delete(soxr);
    report(state, rate);
}

// The whole data callback: 48 kHz stereo 16-bit in 10 ms buffers, one second an iteration.
void WholeCallback48kStereo(benchmark::State& state)
{
    std::vector<std::int16_t> input(48000 * 2);
    std::mt19937 random(3);
    // The subtraction may wrap in unsigned arithmetic, and narrowing to 16 bits brings the value
    // back into -10000 to 9999. A draw whose remainder is 0, for example, ends up as -10000.
    for (auto& s : input) s = std::int16_t(random() % 20000 - 10000);
    std::size_t frames = 0;
    CaptureContext context({48000, 2, SampleFormat::I16}, [&frames](const FrameAssembler::Frame& frame) {
        benchmark::DoNotOptimize(frame.data());
        ++frames;
    });
    // The time of this loop feeds core_percent below: the inverted rate of iterations / 100 is 100
    // times the CPU seconds per iteration. An iteration of 459 µs gives 100 × 0.000459 = 0.0459.
    // Each call passes 960 interleaved values, which is 480 stereo frames or 10 ms, so 100 calls
    // consume the 96000 values.
    for (auto _ : state) {
        for (std::size_t at = 0; at < input.size(); at += 960) context.onData(input.data() + at, 960);
    }
    // Seconds of one core per second of audio, in percent ("45.9m" reads 0.0459 %).
    state.counters["core_percent"] = benchmark::Counter(double(state.iterations()) / 100.0,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // Averaged over the iterations, this is how many assembled frames reached the callback per
    // second of audio, which shows that the whole path delivered output.
    state.counters["frames"] = double(frames) / double(state.iterations());
}

// Path 0: the best this processor has; 1: SSE2 (every x86-64); 2: one output at a time.
BENCHMARK(Ours)->ArgNames({"rate", "path"})->ArgsProduct({{48000, 44100}, {0, 1, 2}})->Unit(benchmark::kMicrosecond);
// Comparable settings: libsamplerate's fastest sinc, speex quality 3 and 5, soxr quick/low/medium.
BENCHMARK(LibSamplerate)->ArgNames({"rate", "converter"})->Args({48000, SRC_SINC_FASTEST})->Args({44100, SRC_SINC_FASTEST})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(Speex)->ArgNames({"rate", "quality"})->Args({48000, 3})->Args({44100, 3})->Args({48000, 5})->Args({44100, 5})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(Soxr)->ArgNames({"rate", "recipe"})->Args({48000, SOXR_QQ})->Args({44100, SOXR_QQ})->Args({48000, SOXR_LQ})
    ->Args({44100, SOXR_LQ})->Args({48000, SOXR_MQ})->Args({44100, SOXR_MQ})->Unit(benchmark::kMicrosecond);
BENCHMARK(WholeCallback48kStereo)->Unit(benchmark::kMicrosecond);

// Frequency response of the design for a device rate, from its table: phases side by side
// make the prototype filter at the up-sampled rate.
void printFilterFigures(unsigned rate)
{
    Resampler resampler(rate);
    const unsigned l = resampler.interpolation();
    const std::vector<float>& table = resampler.table();
    std::vector<double> h(table.size());
    for (unsigned p = 0; p < l; ++p) {
        // Each phase holds 64 coefficients stored back to front, and coefficient k of phase p
        // belongs at position p + l * k of the prototype. With l = 160, p = 2 and k = 3, h[482]
        // comes from table[188]. The 64 must stay equal to the phase length of the resampler's
        // table.
        for (unsigned k = 0; k < 64; ++k) h[p + l * k] = table[p * 64 + 63 - k] / double(l);  // undo each phase's unit gain
    }
    const double upRate = double(rate) * l;
    // This sums the Fourier transform directly at one frequency, with coefficient n placed n /
    // upRate seconds in. Only the magnitude is returned, so the filter's delay plays no part.
    auto response = [&](double hz) {
        std::complex<double> sum = 0;
        for (std::size_t n = 0; n < h.size(); ++n) sum += h[n] * std::polar(1.0, -2 * std::numbers::pi * hz * double(n) / upRate);
        return std::abs(sum);
    };
    double passMin = 1e9, passMax = 0, stopMax = 0;
    for (double hz = 0; hz <= 6000; hz += 25) {
        passMin = std::min(passMin, response(hz));
        passMax = std::max(passMax, response(hz));
    }
    // After conversion to 16 kHz, a tone at 9 kHz would fold back to 7 kHz, so what leaks through
    // here turns into audible aliasing. The scan ends at half the device rate, the highest
    // frequency the input can hold.
    for (double hz = 9000; hz <= rate / 2.0; hz += 25) stopMax = std::max(stopMax, response(hz));
    // Ripple is the ratio of the largest to the smallest passband gain. The stopband is measured
    // against the gain at 0 Hz, so an overall scale factor cancels out; a peak of 0.001 against a
    // gain of 1 prints as -60 dB.
    std::printf("filter at %u Hz: passband 0-6 kHz ripple %.3f dB, stopband from 9 kHz %.1f dB\n", rate,
                20 * std::log10(passMax / passMin), 20 * std::log10(stopMax / response(0)));
}

// Ours (its best path) and soxr's low-quality recipe, timed in turns in the same run: seconds
// of audio per second of one core, best of 30 rounds each, and their ratio.
void printSideBySide(unsigned rate)
{
    const std::vector<float> input = noise(rate);
    const std::size_t buffer = rate / 100;
    std::vector<float> out(2000);
    // No path is forced here, so the resampler runs on the one it picks for itself, and
    // vectorPath() names it in the printed line.
    Resampler resampler(rate);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_LQ, 0);
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_error_t error = nullptr;
    soxr_t soxr = soxr_create(rate, 16000, 1, &error, &io, &quality, nullptr);
    // This measures elapsed time on the steady clock, not CPU time as the registered benchmarks
    // do, so other load on the machine can lengthen a round. Taking the minimum over the rounds
    // filters such disturbances out.
    auto seconds = [](auto&& run) {
        const auto start = std::chrono::steady_clock::now();
        run();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    double ours = 1e9, theirs = 1e9;
    for (int round = 0; round < 30; ++round) {
        ours = std::min(ours, seconds([&] {
            for (std::size_t at = 0; at + buffer <= input.size(); at += buffer) {
                out.clear();
                resampler.process(input.data() + at, buffer, out);
                benchmark::DoNotOptimize(out.data());
            }
        }));
        // Our pass leaves the vector holding just its last buffer's output, while soxr is given
        // out.size() as its room, so the full length must be restored. Resizing writes zeros,
        // which is why it stays outside the timed call.
        out.resize(2000);
        theirs = std::min(theirs, seconds([&] {
            for (std::size_t at = 0; at + buffer <= input.size(); at += buffer) {
                std::size_t done = 0, produced = 0;
                soxr_process(soxr, input.data() + at, buffer, &done, out.data(), out.size(), &produced);
                benchmark::DoNotOptimize(out.data());
            }
        }));
    }
    soxr_delete(soxr);
    // The ratio divides soxr's time by ours, so above 1 means ours is faster: 0.0005 s against
    // 0.001 s prints 2000x, 1000x and 2.00.
    std::printf("%u Hz: ours (%s) %.0fx real time, soxr low quality %.0fx, ratio %.2f\n", rate, resampler.vectorPath(), 1 / ours,
                1 / theirs, theirs / ours);
}

}  // namespace
}  // namespace pelmar::dictation

// The filter figures and the side-by-side timing run outside the benchmark library, so a benchmark
// filter on the command line does not affect them. The side-by-side part comes last, once the
// library has shut down.
int main(int argc, char** argv)
{
    pelmar::dictation::printFilterFigures(48000);
    pelmar::dictation::printFilterFigures(44100);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    pelmar::dictation::printSideBySide(48000);
    pelmar::dictation::printSideBySide(44100);
    return 0;
}
