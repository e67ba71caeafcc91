// How soon audio flows after a capture starts, against a plain recorder on the same source.
//   capture_start_bench [ROUNDS]       (bench/capture-start.sh runs it on a sound server of its own)
// Ours: the capture backend as dictation opens it (small fragments asked of the server), from
// opening the stream to its first samples, and to the first 100 ms of them (one AudioFrame).
// The anchor: a recorder with the server's default buffering (pa_simple without attributes),
// from opening to its first 10 ms read and to its first 100 ms. Medians of ROUNDS (default 20),
// printed side by side as ratios: below 1 means audio reaches dictation sooner.

#include "audio/audio_input.h"

#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

using namespace pelmar::dictation;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Times {
    double first = 0;
    double frame = 0;
};

bool ours(Times& times)
{
    const std::shared_ptr<AudioHost> host = createAudioHost();
    const std::shared_ptr<AudioDevice> device = host->defaultInputDevice();
    if (!device) return false;
    const AudioResult<StreamConfig> found = device->defaultInputConfig();
    const StreamConfig* config = std::get_if<StreamConfig>(&found);
    if (!config) return false;
    const std::size_t frameSamples = std::size_t(config->sampleRate) * config->channels / 10;
    std::atomic<std::size_t> samples{0};
    std::atomic<std::int64_t> firstAt{0}, frameAt{0};
    const Clock::time_point begin = Clock::now();
    auto opened = device->openInputStream(
        *config,
        [&](const void*, std::size_t count) {
            const std::int64_t now = (Clock::now() - begin).count();
            if (samples == 0) firstAt = now;
            samples += count;
            if (samples >= frameSamples && frameAt == 0) frameAt = now;
        },
        [](const AudioError&) {});
    auto* stream = std::get_if<std::unique_ptr<InputStream>>(&opened);
    if (!stream || (*stream)->start()) return false;
    while (frameAt == 0 && Clock::now() - begin < std::chrono::seconds(5)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    times.first = ms(Clock::duration(firstAt.load()));
    times.frame = ms(Clock::duration(frameAt.load()));
    return frameAt != 0;
}

bool plain(Times& times)
{
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
    const Clock::time_point begin = Clock::now();
    int error = 0;
    pa_simple* recorder = pa_simple_new(nullptr, "plain recorder", PA_STREAM_RECORD, nullptr, "bench", &spec, nullptr, nullptr, &error);
    if (!recorder) return false;
    std::vector<char> buffer(pa_usec_to_bytes(10000, &spec));
    bool ok = pa_simple_read(recorder, buffer.data(), buffer.size(), &error) == 0;
    times.first = ms(Clock::now() - begin);
    for (int i = 1; ok && i < 10; ++i) ok = pa_simple_read(recorder, buffer.data(), buffer.size(), &error) == 0;
    times.frame = ms(Clock::now() - begin);
    pa_simple_free(recorder);
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    std::vector<double> ourFirst, ourFrame, plainFirst, plainFrame;
    for (int i = 0; i < rounds; ++i) {
        Times a, b;
        if (!ours(a) || !plain(b)) {
            std::fprintf(stderr, "capture_start_bench: no sound server or no source to record from\n");
            return 1;
        }
        ourFirst.push_back(a.first);
        ourFrame.push_back(a.frame);
        plainFirst.push_back(b.first);
        plainFrame.push_back(b.frame);
    }
    std::printf("capture start, medians of %d rounds (ms)      dictation   plain recorder   ratio\n", rounds);
    std::printf("  first audio after opening              %9.1f   %14.1f   %5.2f\n", median(ourFirst), median(plainFirst), median(ourFirst) / median(plainFirst));
    std::printf("  first 100 ms of audio after opening    %9.1f   %14.1f   %5.2f\n", median(ourFrame), median(plainFrame), median(ourFrame) / median(plainFrame));
    return 0;
}
