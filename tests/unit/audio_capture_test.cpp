// Microphone capture over the in-memory audio library: formats, down-mix, frames and levels,
// device choice, error classification and the start/stop life of a capture.

#include "audio/audio_capture.h"
#include "audio/capture_pipeline.h"
#include "audio/sample_format.h"
#include "support/fake_audio.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QtEndian>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace pelmar::dictation {
namespace {

using testing::FakeAudioHost;
using testing::FakeDeviceSpec;

struct DecodedFrame {
    float level;
    std::vector<std::int16_t> samples;
};

// Reads a frame back by its byte layout: 4 bytes of little-endian float level, then 1600
// little-endian 16-bit samples. Sample i sits at byte 4 + 2i, so the last one starts at byte 3202
// and the frame takes 3204 bytes.
DecodedFrame decode(const FrameAssembler::Frame& frame)
{
    const auto* bytes = frame.data();
    const std::uint32_t bits = qFromLittleEndian<std::uint32_t>(bytes);
    DecodedFrame decoded{};
    // The level's bits are copied, not cast, because reading an integer through a float pointer is
    // undefined in C++.
    std::memcpy(&decoded.level, &bits, sizeof bits);
    for (int i = 0; i < 1600; ++i) decoded.samples.push_back(qFromLittleEndian<std::int16_t>(bytes + 4 + 2 * i));
    return decoded;
}

// ---- formats and frames ----

TEST(SampleFormats, ConversionTable)
{
    struct Case {
        SampleFormat format;
        std::vector<unsigned char> bytes;  // one sample, native (little-endian) order
        float expected;
    };
    // Signed formats divide by half their range and unsigned ones first subtract the midpoint: I8
    // 0x40 is 64 / 128 = 0.5, and U8 0xC0 is (192 - 128) / 128 = 0.5. The expected values are
    // exact in binary, so the comparison below needs no tolerance.
    const Case cases[] = {
        {SampleFormat::I8, {0x80}, -1.0f},
        {SampleFormat::I8, {0x40}, 0.5f},
        {SampleFormat::U8, {0x00}, -1.0f},
        {SampleFormat::U8, {0xC0}, 0.5f},
        {SampleFormat::I16, {0x00, 0x80}, -1.0f},
        {SampleFormat::I16, {0x00, 0x40}, 0.5f},
        {SampleFormat::U16, {0x00, 0x00}, -1.0f},
        {SampleFormat::U16, {0x00, 0xC0}, 0.5f},
        {SampleFormat::I32, {0x00, 0x00, 0x00, 0x80}, -1.0f},
        {SampleFormat::I32, {0x00, 0x00, 0x00, 0x40}, 0.5f},
        {SampleFormat::F32, {0x00, 0x00, 0x00, 0x3F}, 0.5f},
        {SampleFormat::F64, {0, 0, 0, 0, 0, 0, 0xE0, 0xBF}, -0.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(sampleFormatName(c.format)));
        ASSERT_TRUE(isSupportedSampleFormat(c.format));
        EXPECT_EQ(sampleToFloat(c.format, c.bytes.data(), 0), c.expected);
    }
    for (SampleFormat format : {SampleFormat::I24, SampleFormat::U24, SampleFormat::U32, SampleFormat::I64,
                                SampleFormat::U64, SampleFormat::DsdU8, SampleFormat::DsdU16, SampleFormat::DsdU32}) {
        EXPECT_FALSE(isSupportedSampleFormat(format)) << sampleFormatName(format);
    }
}

TEST(Frames, QuantisationClampsScalesAndRoundsHalvesAwayFromZero)
{
    struct Case {
        float sample;
        std::int16_t expected;
    };
    // The scale is 32767 on both sides, so -1.0 gives -32767 and not -32768. The inputs divided by
    // 32767 land on 1.5, 0.4 and -0.6 after scaling, which tests rounding close to zero.
    const Case cases[] = {
        {0.0f, 0},          {1.0f, 32767},       {-1.0f, -32767},     {2.0f, 32767},     {-2.0f, -32767},
        {0.5f, 16384},      {-0.5f, -16384},     // 16383.5 and −16383.5: halves away from zero
        {1.5f / 32767.0f, 2}, {0.4f / 32767.0f, 0}, {-0.6f / 32767.0f, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(FrameAssembler::quantise(c.sample), c.expected) << c.sample;
}

TEST(Frames, LayoutAndLevel)
{
    std::vector<float> samples(1600);
    // The signs alternate, so a plain average would be 0; the level of 1.0 shows that it is taken
    // from magnitudes. The value 2.0 is out of range and also checks that level and samples are
    // both limited.
    for (int i = 0; i < 1600; ++i) samples[i] = i % 2 == 0 ? 2.0f : -2.0f;
    DecodedFrame loud = decode(FrameAssembler::encodeFrame(samples.data()));
    EXPECT_EQ(loud.level, 1.0f);  // capped
    EXPECT_EQ(loud.samples[0], 32767);
    EXPECT_EQ(loud.samples[1], -32767);

    std::fill(samples.begin(), samples.end(), 0.5f);
    EXPECT_FLOAT_EQ(decode(FrameAssembler::encodeFrame(samples.data())).level, 0.5f);
}

// ---- the data callback ----

struct Collected {
    std::vector<FrameAssembler::Frame> frames;
    // The sink holds a pointer to this object, so the object must stay in place while a capture
    // can still call it. Frames are copied, and they arrive during onData() or feed() on the
    // test's own thread, so the vector has no lock.
    FrameAssembler::Sink sink()
    {
        return [this](const FrameAssembler::Frame& frame) { frames.push_back(frame); };
    }
};

TEST(CaptureContext, SixteenKilohertzMonoIsScaledAndRoundedOnly)
{
    Collected out;
    CaptureContext context({16000, 1, SampleFormat::F32}, out.sink());
    std::vector<float> input(1600);
    // The ramp runs from -0.8 to 0.799, inside the range, so no sample is clamped. At 16 kHz mono
    // nothing is resampled or mixed, and 1600 inputs fill exactly one frame.
    for (int i = 0; i < 1600; ++i) input[i] = float(i - 800) / 1000.0f;
    context.onData(input.data(), input.size());
    ASSERT_EQ(out.frames.size(), 1u);
    const DecodedFrame frame = decode(out.frames[0]);
    for (int i = 0; i < 1600; ++i) ASSERT_EQ(frame.samples[i], FrameAssembler::quantise(input[i])) << i;
}

TEST(CaptureContext, StereoChannelsAreAveraged)
{
    Collected out;
    CaptureContext context({16000, 2, SampleFormat::I16}, out.sink());
    std::vector<std::int16_t> input;
    for (int i = 0; i < 1600; ++i) {
        // The values stay between -10000 and 9999, so -x always fits in 16 bits.
        const auto x = std::int16_t(i * 13 % 20000 - 10000);
        input.push_back(x);
        input.push_back(std::int16_t(-x));  // x and −x: silence
    }
    // The size counts the samples of both channels: 3200 values are 1600 stereo pairs, hence one
    // frame and not two.
    context.onData(input.data(), input.size());
    ASSERT_EQ(out.frames.size(), 1u);
    const DecodedFrame frame = decode(out.frames[0]);
    EXPECT_EQ(frame.level, 0.0f);
    for (std::int16_t s : frame.samples) ASSERT_EQ(s, 0);
}

TEST(CaptureContext, FortyEightKilohertzMakesOneFrameOfItsFirst4800Samples)
{
    // Output j needs input 3j, so the 1600th output arrives with input 4797 (the 4798th).
    Collected out;
    CaptureContext context({48000, 1, SampleFormat::F32}, out.sink());
    // Inputs 0 to 4796 yield outputs 0 to 1598, one short of a frame. The second call completes it
    // only if the resampler's position and the partial frame are kept between calls.
    std::vector<float> input(4797, 0.1f);
    context.onData(input.data(), input.size());
    EXPECT_TRUE(out.frames.empty());
    const float more[3] = {0.1f, 0.1f, 0.1f};
    context.onData(more, 3);  // 4800 in all
    EXPECT_EQ(out.frames.size(), 1u);
}

// ---- the capture's life, through AudioCapture ----

class AudioCaptureTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
    Guarded<CaptureState> state;
    std::unique_ptr<AudioCapture> capture;
    Collected out;

    // The 500 ms are how long a start waits for the audio device to answer; the slow device in
    // FailuresAtEachStepLeaveNoCaptureBehind takes 1500 ms to go past it.
    void SetUp() override { capture = std::make_unique<AudioCapture>(host, state, std::chrono::milliseconds(500)); }

    Result<Json> start(std::optional<QString> device) { return capture->start(device, out.sink()); }
    // An empty stop member means that no capture is registered as running.
    bool stateEmpty() { return state.with([](CaptureState& s) { return !s.stop; }); }

    static QJsonObject errorOf(const Result<Json>& result)
    {
        // EXPECT and not ASSERT, because ASSERT can't be used in a function that returns a value.
        // An unexpected success is recorded as a failure and gives an empty object.
        EXPECT_FALSE(result.ok());
        return result.ok() ? QJsonObject{} : result.error().value.toObject();
    }

    // Waits for the capture thread to close every stream.
    void waitForClosedStreams(int closed)
    {
        // The lock is released before each sleep; a stream's destructor needs the same mutex to
        // count itself as closed.
        for (int i = 0; i < 200; ++i) {
            {
                std::lock_guard lock(host->log->mutex);
                if (host->log->closed >= closed) return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
};

TEST_F(AudioCaptureTest, ChoosingTheDevice)
{
    auto mic = host->add({.id = "usb-mic", .friendly = "USB Mic"});
    auto builtIn = host->add({.id = "built-in", .friendly = "Built-in"}, true);
    struct Case {
        std::optional<QString> device;
        std::shared_ptr<testing::FakeDevice> chosen;
    };
    // Only the form "host:endpoint" with this host's name and a known endpoint picks a device.
    // Anything else falls back to the default, and the start still succeeds.
    const Case cases[] = {
        {QStringLiteral("pulse:usb-mic"), mic},
        {QStringLiteral("PULSE:usb-mic"), mic},           // host name without regard to ASCII case
        {QStringLiteral("pulse:USB-MIC"), builtIn},       // the endpoint id is exact
        {QStringLiteral("pulse:unplugged"), builtIn},     // silent fall-back
        {QStringLiteral("usb-mic"), builtIn},             // no ":"
        {QStringLiteral("wasapi:usb-mic"), builtIn},      // another host
        {std::nullopt, builtIn},
    };
    int expectedOpen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device.value_or(QStringLiteral("null")).toStdString());
        // Each start replaces the capture of the case before it without a stop() in between. The
        // older stream may still be closing here, which is why the newest one is looked up.
        ASSERT_TRUE(start(c.device).ok());
        ++expectedOpen;
        testing::FakeStream* stream = host->newestStream();
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(stream->device(), c.chosen->endpointId());
        // The stream belongs to the chosen device: feed it and see frames only if so.
        out.frames.clear();
        // The devices keep the default config, 16 kHz mono float, so 1600 samples make exactly one
        // frame.
        stream->feed(std::vector<float>(1600, 0.25f));
        EXPECT_EQ(out.frames.size(), 1u);
        EXPECT_EQ(host->log->opened, expectedOpen);
    }
    capture->stop();
    // Seven starts opened seven streams. Six were closed by the start that followed and the last
    // by stop(), so none may be left.
    waitForClosedStreams(expectedOpen);
    EXPECT_EQ(host->log->closed, expectedOpen);
}

// With no devices, starting is an error but listing is not: it gives an empty array.
TEST_F(AudioCaptureTest, NoDeviceAtAll)
{
    EXPECT_EQ(errorOf(start(std::nullopt)),
              (QJsonObject{{QStringLiteral("code"), QStringLiteral("no-mic")},
                           {QStringLiteral("message"), QStringLiteral("No microphone found. Plug one in, or pick one in Settings.")}}));
    EXPECT_TRUE(stateEmpty());
    EXPECT_EQ(capture->listDevices().text, QStringLiteral("[]"));
}

TEST_F(AudioCaptureTest, WithoutASoundServerTheMessageSaysSo)
{
    // The fake reports this error only through its listing calls, while its default device is just
    // null as in NoDeviceAtAll. The capture therefore has to ask for the list to tell a missing
    // sound server from a missing microphone. The code stays "no-mic"; only the message differs.
    host->listError = AudioError{AudioErrorKind::HostUnavailable, "cannot reach the sound server: Connection refused"};
    EXPECT_EQ(errorOf(start(std::nullopt)),
              (QJsonObject{{QStringLiteral("code"), QStringLiteral("no-mic")},
                           {QStringLiteral("message"), QString::fromUtf8(soundServerDownText())}}));
    EXPECT_TRUE(stateEmpty());
}

// Only fragments are checked, so the rest of the wording can change freely.
TEST(MicTexts, TheLinuxWordsNameTheSoundServerNotWindows)
{
    EXPECT_EQ(std::string(micDeniedText()).find("Windows"), std::string::npos);
    EXPECT_NE(std::string(micDeniedText()).find("sound settings"), std::string::npos);
    EXPECT_NE(std::string(soundServerDownText()).find("sound server isn't running"), std::string::npos);
}

TEST_F(AudioCaptureTest, LibraryErrorsAreClassifiedInOrder)
{
    const std::string denied = micDeniedText();
    struct Case {
        AudioError error;
        std::string code;
        std::string message;
    };
    // The order of the checks matters in the first case: the kind DeviceNotAvailable wins although
    // its text speaks of denied access. BackendError and Other say nothing about permission by
    // themselves, so there the text decides, whatever its letter case. An error with an empty text
    // shows the description of its kind in the message.
    const std::vector<Case> cases{
        {{AudioErrorKind::DeviceNotAvailable, "access denied"}, "no-mic", "No microphone found. Plug one in, or pick one in Settings."},
        {{AudioErrorKind::PermissionDenied, ""}, "mic-denied", denied},
        {{AudioErrorKind::BackendError, "HRESULT 0x80070005"}, "mic-denied", denied},
        {{AudioErrorKind::Other, "Sound server: ACCESS refused"}, "mic-denied", denied},
        {{AudioErrorKind::DeviceBusy, ""}, "mic-failed",
         "The microphone couldn't start (The requested device is temporarily busy. Another application or stream may be "
         "using it.)."},
        {{AudioErrorKind::UnsupportedConfig, "no 7.1 here"}, "mic-failed", "The microphone couldn't start (no 7.1 here)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error.describe());
        EXPECT_EQ(classifyAudioError(c.error), (MicError{c.code, c.message}));
    }
    // Every kind without a text of its own uses its description.
    for (int kind = 0; kind <= int(AudioErrorKind::Other); ++kind) {
        const AudioError error{AudioErrorKind(kind), ""};
        EXPECT_EQ(error.describe(), audioErrorDescription(AudioErrorKind(kind)));
        EXPECT_FALSE(error.describe().empty());
    }
}

TEST_F(AudioCaptureTest, FailuresAtEachStepLeaveNoCaptureBehind)
{
    struct Case {
        FakeDeviceSpec device;
        const char* message;
    };
    // The cases follow the order of a start: reading the config, checking its format, opening the
    // stream, starting it, and last a device that answers too late. Device "d" is used although it
    // doesn't capture, because the default device isn't filtered as the listing is; its refusal
    // has no text, so the description of the kind appears.
    const Case cases[] = {
        {{.id = "a", .config = AudioError{AudioErrorKind::UnsupportedConfig, "bad mix format"}},
         "The microphone couldn't start (bad mix format)."},
        {{.id = "b", .config = StreamConfig{48000, 2, SampleFormat::I24}},
         "The microphone couldn't start (unsupported sample format I24)."},
        {{.id = "c", .config = StreamConfig{48000, 2, SampleFormat::DsdU16}},
         "The microphone couldn't start (unsupported sample format DsdU16)."},
        {{.id = "d", .captures = false}, "The microphone couldn't start (The requested operation is not supported.)."},
        {{.id = "e", .openError = AudioError{AudioErrorKind::DeviceBusy, "in use"}}, "The microphone couldn't start (in use)."},
        {{.id = "f", .startError = AudioError{AudioErrorKind::BackendError, "start failed"}},
         "The microphone couldn't start (start failed)."},
        {{.id = "g", .openDelay = std::chrono::milliseconds(1500)},
         "The microphone couldn't start (no answer from the audio device)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Clearing the list leaves the old default device in place until add() replaces it on the
        // next line.
        host->all.clear();
        host->add(c.device, true);
        EXPECT_EQ(errorOf(start(std::nullopt)).value(QStringLiteral("message")).toString().toStdString(), c.message);
        EXPECT_TRUE(stateEmpty());
    }
    capture.reset();  // joins the slow capture thread, which then finds nobody waiting
    // The lock is taken only after the join. The slow thread still has to register and remove its
    // stream under this mutex, so holding it during the reset would deadlock. The check also
    // covers device "f", whose stream was opened before its start failed.
    std::lock_guard lock(host->log->mutex);
    EXPECT_TRUE(host->log->open.empty());
}

TEST_F(AudioCaptureTest, TwoStartsInARowKeepOnlyTheSecond)
{
    host->add({.id = "mic"}, true);
    ASSERT_TRUE(start(std::nullopt).ok());
    ASSERT_TRUE(start(std::nullopt).ok());
    // The first stream may be closed on its own thread after the second start has returned, so the
    // counts are read only after waiting.
    waitForClosedStreams(1);
    // The guard is released when the test body ends, before the fixture is destroyed; closing the
    // second stream then needs the mutex.
    std::lock_guard lock(host->log->mutex);
    EXPECT_EQ(host->log->closed, 1);
    ASSERT_EQ(host->log->open.size(), 1u);
    EXPECT_EQ(host->log->open.front()->serial(), 2);
}

TEST_F(AudioCaptureTest, StopBeforeTheFirstFrameEmitsNothing)
{
    host->add({.id = "mic", .config = StreamConfig{48000, 1, SampleFormat::F32}}, true);
    ASSERT_TRUE(start(std::nullopt).ok());
    // At 48 kHz a frame needs 4798 inputs, so 4000 leave a partly filled one. Stopping discards it
    // and doesn't pad it out to a frame.
    host->newestStream()->feed(std::vector<float>(4000, 0.3f));  // 1333 resampled samples: no frame yet
    capture->stop();
    waitForClosedStreams(1);
    EXPECT_TRUE(out.frames.empty());
    EXPECT_TRUE(stateEmpty());
    capture->stop();  // with nothing running: nothing happens
    EXPECT_TRUE(stateEmpty());
}

TEST_F(AudioCaptureTest, ListingDevices)
{
    // The devices cover the choice of name in turn: the friendly name, else the description, else
    // the prefixed id. A device whose id can't be read is left out, since it could not be chosen
    // later, and so is one that doesn't capture.
    host->add({.id = "usb", .friendly = "USB Mic"});
    host->add({.id = "desc-only", .description = "Line In"}, true);
    host->add({.id = "nameless"});
    host->add({.id = std::nullopt, .friendly = "unreadable id"});
    host->add({.id = "speaker", .captures = false, .friendly = "Speakers"});
    // The text is compared as it stands, so the order of the keys counts. A QJsonObject would sort
    // them and put "isDefault" before "name".
    EXPECT_EQ(capture->listDevices().text,
              QStringLiteral(R"([{"id":"pulse:usb","name":"USB Mic","isDefault":false},)"
                             R"({"id":"pulse:desc-only","name":"Line In","isDefault":true},)"
                             R"({"id":"pulse:nameless","name":"pulse:nameless","isDefault":false}])"));
    // The devices are still there, but a failed listing gives an empty array and not an error.
    host->listError = AudioError{AudioErrorKind::HostUnavailable, ""};
    EXPECT_EQ(capture->listDevices().text, QStringLiteral("[]"));
}

}  // namespace
}  // namespace pelmar::dictation
