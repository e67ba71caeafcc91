// WASAPI capture under Wine, through its PulseAudio driver: the test's sound server has a
// stereo 48 kHz source "Test-Microphone" carrying a 1 kHz tone in real time (tests/win32/run.sh).
// What Wine cannot show (integer mix formats, the system's refusals) is covered over made-up
// formats and result codes.

#include "audio/audio_input_wasapi.h"
#include "audio/capture_pipeline.h"
#include "audio/mic_error.h"
#include "wine_desktop.h"

#include <windows.h>
#include <audioclient.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

namespace pelmar::dictation {
namespace {

// Looks the source up by a part of its name, so text around "Test-Microphone" does not matter, and
// a device without a name counts as an empty one and is passed over. Null means either that the
// listing failed or that no name matched, so each caller checks the result before using it.
std::shared_ptr<AudioDevice> testMicrophone(AudioHost& host)
{
    AudioResult<DeviceList> inputs = host.inputDevices();
    if (!std::holds_alternative<DeviceList>(inputs)) return nullptr;
    for (const auto& device : std::get<DeviceList>(inputs)) {
        if (device->friendlyName().value_or("").find("Test-Microphone") != std::string::npos) return device;
    }
    return nullptr;
}

// The frame callback appends under the mutex while the test thread polls count(). A std::mutex is
// not recursive, so code that already holds the lock must read frames directly and not call
// count().
struct Frames {
    std::mutex mutex;
    std::vector<FrameAssembler::Frame> frames;
    std::size_t count()
    {
        std::lock_guard lock(mutex);
        return frames.size();
    }
};

// Reads the samples behind the level: bytes 0 to 3 of a frame are a float, and sample i sits at
// bytes 4 + 2i and 5 + 2i.
std::vector<std::int16_t> samplesOf(const FrameAssembler::Frame& frame)
{
    std::vector<std::int16_t> samples(kFrameSamples);
    for (std::size_t i = 0; i < kFrameSamples; ++i) {
        // Low byte first: the bytes 0x34 and 0xFF give 0xFF34 = 65332, which the cast to 16 bits
        // turns into -204.
        samples[i] = std::int16_t(frame[4 + 2 * i] | (frame[5 + 2 * i] << 8));
    }
    return samples;
}

TEST(Wasapi, ListsTheSoundServersSourceByNameWithItsEndpointId)
{
    const std::shared_ptr<AudioHost> host = createAudioHost();
    EXPECT_EQ(host->name(), "wasapi");
    const std::shared_ptr<AudioDevice> mic = testMicrophone(*host);
    ASSERT_TRUE(mic) << "no input device named Test-Microphone";
    EXPECT_TRUE(mic->capturesInput());
    // Fatal, because the next line dereferences the optional.
    ASSERT_TRUE(mic->endpointId());
    EXPECT_FALSE(mic->endpointId()->empty());

    // The same endpoint among all devices; a default input (Wine's is an endpoint of its own
    // that follows the sound server's default).
    AudioResult<DeviceList> all = host->devices();
    ASSERT_TRUE(std::holds_alternative<DeviceList>(all));
    bool listed = false;
    for (const auto& device : std::get<DeviceList>(all)) listed = listed || device->endpointId() == mic->endpointId();
    EXPECT_TRUE(listed);
    const std::shared_ptr<AudioDevice> fallback = host->defaultInputDevice();
    ASSERT_TRUE(fallback);
    EXPECT_TRUE(fallback->capturesInput());

    const AudioResult<StreamConfig> config = mic->defaultInputConfig();
    ASSERT_TRUE(std::holds_alternative<StreamConfig>(config));
    EXPECT_EQ(std::get<StreamConfig>(config).sampleRate, 48000u);
    EXPECT_EQ(std::get<StreamConfig>(config).channels, 2u);
    EXPECT_EQ(std::get<StreamConfig>(config).format, SampleFormat::F32);
}

TEST(Wasapi, CapturesTheToneIntoTenFramesASecondWithItsZeroCrossings)
{
    const std::shared_ptr<AudioHost> host = createAudioHost();
    const std::shared_ptr<AudioDevice> mic = testMicrophone(*host);
    ASSERT_TRUE(mic);
    const StreamConfig config = std::get<StreamConfig>(mic->defaultInputConfig());
    Frames out;
    // Sound passes from the stream's callback into onData() and comes out here as finished frames.
    // The stream is declared after the context and the context after the frames, so even an early
    // return destroys the stream first and what its callback refers to last.
    CaptureContext context(config, [&out](const FrameAssembler::Frame& frame) {
        std::lock_guard lock(out.mutex);
        out.frames.push_back(frame);
    });
    std::atomic<bool> failed{false};
    auto opened = mic->openInputStream(
        config, [&context](const void* data, std::size_t samples) { context.onData(data, samples); },
        [&failed](const AudioError&) { failed = true; });
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<InputStream>>(opened));
    std::unique_ptr<InputStream> stream = std::move(std::get<std::unique_ptr<InputStream>>(opened));
    const ULONGLONG started = ::GetTickCount64();
    // start() gives something that tests true on failure, so false here means the stream runs.
    ASSERT_FALSE(stream->start());
    // Counting begins only after five frames have arrived, so the time the stream takes to start
    // does not lower the measured rate.
    ASSERT_TRUE(wine::pumpUntil([&] { return out.count() >= 5; }, 3000)) << "no audio arrived";
    const std::size_t atHalf = out.count();
    wine::pumpFor(2000);
    const std::size_t after = out.count();
    // The count was taken before the stream is closed and the clock is read after it, so the
    // measured time covers at least the time in which those frames arrived.
    stream.reset();
    const double seconds = double(::GetTickCount64() - started) / 1000.0;
    EXPECT_FALSE(failed.load());
    // Ten frames a second of real time, give or take the start and the machine's load.
    EXPECT_NEAR(double(after - atHalf) / 2.0, 10.0, 1.5);
    // Bounds the whole run from above, so sound delivered faster than real time fails: after 2.6
    // seconds at most 28 frames are allowed.
    EXPECT_LE(double(after), seconds * 10.0 + 2.0);

    // A 1 kHz tone at 16 kHz: 200 sign changes in every 100 ms frame; it is loud.
    std::lock_guard lock(out.mutex);
    // The first two frames are left out, so the start of the stream is not judged.
    for (std::size_t f = 2; f < out.frames.size(); ++f) {
        const std::vector<std::int16_t> samples = samplesOf(out.frames[f]);
        int crossings = 0;
        // Zero counts as positive, so -3, 0, 5 is one change. A 1 kHz tone has 100 periods in 100
        // ms with two changes each; a change that falls between two frames is not seen in either,
        // which the tolerance of 2 absorbs.
        for (std::size_t i = 1; i < samples.size(); ++i) crossings += (samples[i - 1] < 0) != (samples[i] < 0);
        EXPECT_NEAR(crossings, 200, 2) << "frame " << f;
        float level;
        // Copied rather than read through a cast pointer, as the frame's bytes need not be aligned
        // for a float.
        std::memcpy(&level, out.frames[f].data(), sizeof level);
        EXPECT_GT(level, 0.05f) << "frame " << f;
    }
}

// COM is each thread's own: the capture thread works in a single-threaded apartment of its own
// whatever apartment the caller chose (none, multithreaded or single-threaded), and a caller
// that had no COM is left without it after listing, opening and capturing.
TEST(Wasapi, TheCaptureThreadHasItsOwnApartmentAndLeavesTheCallersAlone)
{
    // An empty mode means the caller never sets up COM; singleThreaded is then not looked at, and
    // the test checks instead that COM is still not set up afterwards.
    struct Case {
        const char* caller;
        std::optional<DWORD> mode;
        bool singleThreaded;
    };
    const Case cases[] = {
        {"no COM", std::nullopt, false},
        {"multithreaded", COINIT_MULTITHREADED, false},
        {"single-threaded", COINIT_APARTMENTTHREADED, true},
    };
    // The first single-threaded apartment of a process is its "main" one.
    const auto singleThreaded = [](int type) { return type == APTTYPE_STA || type == APTTYPE_MAINSTA; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.caller);
        // Written by the audio callback and read from other threads, hence atomic. The starting -1
        // is neither of the single-threaded types, so a callback that never learned its apartment
        // fails the check.
        std::atomic<int> buffers{0};
        std::atomic<DWORD> callbackThread{0};
        std::atomic<int> callbackApartment{-1};
        DWORD callerThread = 0;
        // These need no lock: the caller thread writes them and the test reads them after join().
        // The failure text carries a problem out of the thread, where a fatal assertion would
        // leave only the lambda and not the test.
        std::string failure;
        HRESULT callerAfter = E_FAIL;
        APTTYPE callerApartment = APTTYPE_CURRENT;
        // A thread of the test's own, so each case starts from a thread that never touched COM.
        std::thread caller([&] {
            callerThread = ::GetCurrentThreadId();
            if (c.mode) ::CoInitializeEx(nullptr, *c.mode);
            const std::shared_ptr<AudioHost> host = createAudioHost();
            const std::shared_ptr<AudioDevice> mic = testMicrophone(*host);
            if (!mic) {
                failure = "no Test-Microphone";
                return;
            }
            const StreamConfig config = std::get<StreamConfig>(mic->defaultInputConfig());
            auto opened = mic->openInputStream(
                config,
                [&](const void*, std::size_t) {
                    APTTYPE type;
                    APTTYPEQUALIFIER qualifier;
                    if (SUCCEEDED(::CoGetApartmentType(&type, &qualifier))) callbackApartment = int(type);
                    callbackThread = ::GetCurrentThreadId();
                    // Counted last, so once a buffer is seen in the count, its thread and
                    // apartment have been stored.
                    ++buffers;
                },
                [](const AudioError&) {});
            if (!std::holds_alternative<std::unique_ptr<InputStream>>(opened)) {
                failure = "the stream did not open";
                return;
            }
            std::unique_ptr<InputStream> stream = std::move(std::get<std::unique_ptr<InputStream>>(opened));
            if (stream->start()) failure = "the stream did not start";
            // Waits up to 3 seconds (300 times 10 ms) without pumping messages, so a
            // single-threaded caller also shows that capture does not depend on its message loop.
            for (int i = 0; i < 300 && buffers.load() < 3; ++i) ::Sleep(10);
            // Closed before the caller's apartment is examined, so the check covers closing the
            // stream as well.
            stream.reset();
            if (c.mode) {
                APTTYPEQUALIFIER qualifier;
                ::CoGetApartmentType(&callerApartment, &qualifier);
                ::CoUninitialize();
            } else {
                // S_OK, not S_FALSE: nothing had set up COM on this thread.
                callerAfter = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
                // Every successful CoInitializeEx needs its CoUninitialize, and S_FALSE is a
                // success too.
                if (SUCCEEDED(callerAfter)) ::CoUninitialize();
            }
        });
        caller.join();
        ASSERT_EQ(failure, "");
        ASSERT_GE(buffers.load(), 3) << "no audio arrived";
        EXPECT_NE(callbackThread.load(), callerThread) << "the audio arrives on the capture thread";
        EXPECT_TRUE(singleThreaded(callbackApartment.load())) << "the capture thread's apartment: " << callbackApartment.load();
        if (c.mode) {
            EXPECT_EQ(singleThreaded(callerApartment), c.singleThreaded) << "the caller keeps the apartment it chose";
        } else {
            EXPECT_EQ(callerAfter, S_OK) << "COM was left set up on the caller's thread";
        }
    }
}

// Run last in this file: it takes the test microphone away (and puts it back).
TEST(Wasapi, TheSourceUnloadedMidCaptureEndsTheCaptureWithTheDeviceError)
{
    const std::shared_ptr<AudioHost> host = createAudioHost();
    const std::shared_ptr<AudioDevice> mic = testMicrophone(*host);
    ASSERT_TRUE(mic);
    const StreamConfig config = std::get<StreamConfig>(mic->defaultInputConfig());
    std::atomic<int> buffers{0};
    std::mutex mutex;
    std::optional<AudioError> error;
    auto opened = mic->openInputStream(
        config, [&buffers](const void*, std::size_t) { ++buffers; },
        [&](const AudioError& e) {
            std::lock_guard lock(mutex);
            error = e;
        });
    std::unique_ptr<InputStream> stream = std::move(std::get<std::unique_ptr<InputStream>>(opened));
    ASSERT_FALSE(stream->start());
    // More than five buffers must have arrived first, so the source disappears from a running
    // capture and not from one still starting.
    ASSERT_TRUE(wine::pumpUntil([&] { return buffers.load() > 5; }, 3000));

    ASSERT_TRUE(wine::runUnix("/usr/bin/pactl unload-module module-remap-source"));
    // The outcome is kept and asserted only after the source has been loaded again: a fatal
    // assertion here would return at once and leave the sound server without its microphone.
    const bool ended = wine::pumpUntil([&] {
        std::lock_guard lock(mutex);
        return error.has_value();
    }, 5000);
    stream.reset();
    // The same source name and description as before, so that a lookup by name finds it again.
    wine::runUnix("/usr/bin/pactl load-module module-remap-source master=micsink.monitor source_name=testmic "
                     "source_properties=device.description=Test-Microphone > /dev/null");
    wine::runUnix("/usr/bin/pactl set-default-source testmic");
    // Also guards the lines below, which dereference the error.
    ASSERT_TRUE(ended) << "the capture went quiet without an error";
    EXPECT_EQ(error->kind, AudioErrorKind::DeviceNotAvailable) << error->describe();
    EXPECT_EQ(classifyAudioError(*error).code, "no-mic");
}

// ---- over made-up formats and result codes ----

// A compressed sub-format, which no capture can take.
constexpr GUID kAdpcm = {0x00000002, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

WAVEFORMATEXTENSIBLE extensible(const GUID& subFormat, WORD bits, WORD validBits)
{
    WAVEFORMATEXTENSIBLE format{};
    format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format.Format.nChannels = 2;
    format.Format.nSamplesPerSec = 48000;
    format.Format.wBitsPerSample = bits;
    // The size of what follows the basic structure: 40 - 18 = 22 bytes.
    format.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    format.Samples.wValidBitsPerSample = validBits;
    format.SubFormat = subFormat;
    return format;
}

// The function is handed only the basic part of each format, yet 32-bit float and 32-bit PCM are
// equal there and differ in the sub-format behind it. Likewise only the valid bits tell 24 in 32
// from a full 32. Each case therefore has to stay a whole extensible structure; a copy of its
// Format member alone would lose them.
TEST(WasapiMixFormats, EveryMixFormatMapsToItsSampleFormat)
{
    struct Case {
        WAVEFORMATEXTENSIBLE format;
        std::optional<SampleFormat> expected;
    };
    const Case cases[] = {
        {extensible(kSubtypeFloat, 32, 32), SampleFormat::F32},
        {extensible(kSubtypeFloat, 64, 64), SampleFormat::F64},
        {extensible(kSubtypePcm, 8, 8), SampleFormat::U8},
        {extensible(kSubtypePcm, 16, 16), SampleFormat::I16},
        {extensible(kSubtypePcm, 24, 24), SampleFormat::I24},
        {extensible(kSubtypePcm, 32, 24), SampleFormat::I24},  // 24 bits in a 32-bit container
        {extensible(kSubtypePcm, 32, 32), SampleFormat::I32},
        {extensible(kSubtypePcm, 64, 64), SampleFormat::I64},
        {extensible(kAdpcm, 16, 16), std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sampleFormatOfMix(c.format.Format), c.expected) << c.format.Format.wBitsPerSample;
    }
    // Without the extension there is no sub-format to read, so the tag and the bit count decide.
    WAVEFORMATEX plain{};
    plain.wFormatTag = WAVE_FORMAT_PCM;
    plain.wBitsPerSample = 16;
    EXPECT_EQ(sampleFormatOfMix(plain), SampleFormat::I16);
    plain.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
    plain.wBitsPerSample = 32;
    EXPECT_EQ(sampleFormatOfMix(plain), SampleFormat::F32);
}

// Checks two steps in a row: the result code becomes a kind of error, and the kind becomes the
// code shown to the user. Several kinds share "mic-failed", so the kind is compared as well.
TEST(WasapiErrors, ResultCodesBecomeTheUsersMicrophoneErrors)
{
    struct Case {
        HRESULT result;
        AudioErrorKind kind;
        const char* code;
    };
    const Case cases[] = {
        {E_ACCESSDENIED, AudioErrorKind::PermissionDenied, "mic-denied"},
        {AUDCLNT_E_DEVICE_INVALIDATED, AudioErrorKind::DeviceNotAvailable, "no-mic"},
        {kEndpointNotFound, AudioErrorKind::DeviceNotAvailable, "no-mic"},
        {AUDCLNT_E_DEVICE_IN_USE, AudioErrorKind::DeviceBusy, "mic-failed"},
        {AUDCLNT_E_UNSUPPORTED_FORMAT, AudioErrorKind::UnsupportedConfig, "mic-failed"},
        {AUDCLNT_E_SERVICE_NOT_RUNNING, AudioErrorKind::HostUnavailable, "mic-failed"},
        {E_FAIL, AudioErrorKind::BackendError, "mic-failed"},
    };
    for (const Case& c : cases) {
        const AudioError error = audioErrorFromHresult(c.result, "opening the microphone");
        SCOPED_TRACE(error.text);
        EXPECT_EQ(error.kind, c.kind);
        EXPECT_EQ(classifyAudioError(error).code, c.code);
        char hex[16];
        // Eight upper-case digits, so E_ACCESSDENIED must appear in the text as 0x80070005; with
        // the prefix and the terminator that takes 11 of the 16 bytes.
        std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(c.result));
        EXPECT_NE(error.text.find(hex), std::string::npos);
    }
    // The text as the pages expect its bytes: UTF-8, whatever the compiler's own character set
    // (each separator is U+203A, three bytes; 118 bytes in all).
    const std::string denied = classifyAudioError(audioErrorFromHresult(E_ACCESSDENIED, "x")).message;
    EXPECT_EQ(denied,
              "Windows is blocking the microphone. Allow desktop apps to use it under Settings \xE2\x80\xBA Privacy & "
              "security \xE2\x80\xBA Microphone.");
    // 114 characters, plus two extra bytes for each of the two separators.
    EXPECT_EQ(denied.size(), 118u);
}

}  // namespace
}  // namespace pelmar::dictation
