// The audio input library on PulseAudio (and PipeWire's PulseAudio server).
//
// Host name "pulse"; a device is a source: its name is the endpoint id, its description the
// friendly name, the server's default source the default device. Monitor sources (the sound
// going to an output) are devices but not input devices. Each query opens a short-lived
// connection that never starts a server of its own; a stream runs on a threaded main loop,
// whose thread is the capture thread that calls the data callback.

#include "audio/audio_input.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstring>

namespace pelmar::dictation {
namespace {

// A single deadline is made from this at the start of askServer() and of connect(), so the steps
// of one call share it. It is shorter than the 6 s that AudioCapture allows by default.
constexpr auto kServerTimeout = std::chrono::seconds(3);

// Several codes share a kind: a refused connection, a lost one, a bad server address and a timeout
// all become HostUnavailable. A code without a case stays BackendError. The text keeps both the
// attempted step and PulseAudio's wording, so the grouping loses no detail.
AudioError errorFrom(int code, const char* what)
{
    AudioErrorKind kind = AudioErrorKind::BackendError;
    switch (code) {
    case PA_ERR_ACCESS:
    case PA_ERR_AUTHKEY: kind = AudioErrorKind::PermissionDenied; break;
    case PA_ERR_NOENTITY: kind = AudioErrorKind::DeviceNotAvailable; break;
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_CONNECTIONTERMINATED:
    case PA_ERR_INVALIDSERVER: kind = AudioErrorKind::HostUnavailable; break;
    case PA_ERR_BUSY: kind = AudioErrorKind::DeviceBusy; break;
    case PA_ERR_INVALID: kind = AudioErrorKind::InvalidArgument; break;
    case PA_ERR_NOTSUPPORTED: kind = AudioErrorKind::UnsupportedConfig; break;
    case PA_ERR_TIMEOUT: kind = AudioErrorKind::HostUnavailable; break;
    default: break;
    }
    return {kind, std::string(what) + ": " + pa_strerror(code)};
}

// Matches only the machine's own byte order for samples wider than 8 bits. A source in the other
// byte order, or in A-law, gives nullopt, which defaultInputConfig() turns into F32.
std::optional<SampleFormat> formatFrom(pa_sample_format_t format)
{
    switch (format) {
    case PA_SAMPLE_U8: return SampleFormat::U8;
    case PA_SAMPLE_S16NE: return SampleFormat::I16;
    case PA_SAMPLE_S32NE: return SampleFormat::I32;
    case PA_SAMPLE_FLOAT32NE: return SampleFormat::F32;
    case PA_SAMPLE_S24NE:
    case PA_SAMPLE_S24_32NE: return SampleFormat::I24;
    default: return std::nullopt;
    }
}

pa_sample_format_t paFormat(SampleFormat format)
{
    switch (format) {
    case SampleFormat::U8: return PA_SAMPLE_U8;
    case SampleFormat::I16: return PA_SAMPLE_S16NE;
    case SampleFormat::I32: return PA_SAMPLE_S32NE;
    default: return PA_SAMPLE_FLOAT32NE;
    }
}

struct SourceInfo {
    std::string name;
    std::string description;
    // True for a source that belongs to an output; list(true) and defaultInputDevice() pass over
    // it.
    bool monitor = false;
    // Rate, channels and format at the time of the query. defaultInputConfig() answers from this
    // copy without asking the server again.
    pa_sample_spec spec{};
};

// One synchronous round with the server: connect, ask, disconnect.
struct ServerSnapshot {
    std::string defaultSource;
    std::vector<SourceInfo> sources;
};

// Runs a private main loop on the calling thread, so the callbacks run inside iterate() and the
// round needs no lock. Every return goes through finish(), which releases the context and the
// loop.
AudioResult<ServerSnapshot> askServer()
{
    pa_mainloop* loop = pa_mainloop_new();
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "Pelmar Companion");
    struct Round {
        ServerSnapshot snapshot;
        int pending = 0;
        bool failed = false;
    } round;
    // The context goes before the loop it runs on. Error results are built as the argument, so
    // pa_context_errno() has read the context before it is released here.
    auto finish = [&](AudioResult<ServerSnapshot> result) {
        pa_context_disconnect(context);
        pa_context_unref(context);
        pa_mainloop_free(loop);
        return result;
    };
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        return finish(errorFrom(pa_context_errno(context), "cannot reach the sound server"));
    }
    const auto deadline = std::chrono::steady_clock::now() + kServerTimeout;
    // One turn of the loop, blocking no longer than the deadline allows. The check for time left
    // also keeps a negative timeout away from pa_mainloop_prepare(), which would then block
    // without limit. The unit is microseconds: 2.5 s left is passed as 2500000.
    auto iterate = [&]() -> bool {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (pa_mainloop_prepare(loop, int(left.count())) < 0 || pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0) {
            return false;
        }
        return true;
    };
    for (;;) {
        const pa_context_state_t state = pa_context_get_state(context);
        if (state == PA_CONTEXT_READY) break;
        // The states on the way to ready count as good, so a failed or closed connection ends the
        // round at once instead of using up the time limit.
        if (!PA_CONTEXT_IS_GOOD(state)) return finish(errorFrom(pa_context_errno(context), "cannot reach the sound server"));
        if (!iterate()) return finish(AudioError{AudioErrorKind::HostUnavailable, "the sound server did not answer"});
    }
    // Two answers are awaited: the server info, which calls back once, and the source list, which
    // counts down only at its end. With three sources the list callback runs four times but takes
    // one off pending.
    round.pending = 2;
    // Giving up the operation reference does not cancel the request; pending tells when the answer
    // has come.
    pa_operation_unref(pa_context_get_server_info(
        context,
        [](pa_context*, const pa_server_info* info, void* data) {
            auto* r = static_cast<Round*>(data);
            if (info && info->default_source_name) r->snapshot.defaultSource = info->default_source_name;
            --r->pending;
        },
        &round));
    pa_operation_unref(pa_context_get_source_info_list(
        context,
        [](pa_context*, const pa_source_info* info, int eol, void* data) {
            auto* r = static_cast<Round*>(data);
            if (eol < 0) r->failed = true;
            // A positive eol marks the end of the list and a negative one an error. Neither comes
            // with an entry, so this must return before info is read.
            if (eol != 0) {
                --r->pending;
                return;
            }
            r->snapshot.sources.push_back({info->name ? info->name : "", info->description ? info->description : "",
                                           info->monitor_of_sink != PA_INVALID_INDEX, info->sample_spec});
        },
        &round));
    while (round.pending > 0) {
        if (!iterate()) return finish(AudioError{AudioErrorKind::HostUnavailable, "the sound server did not answer"});
    }
    if (round.failed) return finish(errorFrom(pa_context_errno(context), "cannot list the sound sources"));
    return finish(round.snapshot);
}

class PulseStream final : public InputStream {
public:
    PulseStream(std::string source, const StreamConfig& config, DataCallback data)
        : m_source(std::move(source)), m_config(config), m_data(std::move(data))
    {
    }

    // Must not run on the loop's own thread, so the data callback may not destroy its stream. The
    // lock keeps callbacks out while the stream and context go; it must be released before the
    // stop, which waits for a thread that may need it.
    ~PulseStream() override
    {
        if (!m_loop) return;
        pa_threaded_mainloop_lock(m_loop);
        if (m_stream) {
            pa_stream_disconnect(m_stream);
            pa_stream_unref(m_stream);
        }
        if (m_context) {
            pa_context_disconnect(m_context);
            pa_context_unref(m_context);
        }
        pa_threaded_mainloop_unlock(m_loop);
        pa_threaded_mainloop_stop(m_loop);  // waits for the capture thread
        pa_threaded_mainloop_free(m_loop);
    }

    // Holds the loop lock throughout connect(), so no state change can slip in between reading a
    // state and waiting for the next. On failure nothing is released here: the destructor takes
    // down whatever was created.
    std::optional<AudioError> start() override
    {
        m_loop = pa_threaded_mainloop_new();
        if (!m_loop || pa_threaded_mainloop_start(m_loop) < 0) return AudioError{AudioErrorKind::ResourceLimit, ""};
        pa_threaded_mainloop_lock(m_loop);
        std::optional<AudioError> error = connect();
        pa_threaded_mainloop_unlock(m_loop);
        return error;
    }

private:
    // Called with the main loop locked; waits (unlocking) for each state with a time limit.
    std::optional<AudioError> connect()
    {
        m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "Pelmar Companion dictation");
        // The signal only wakes waitUntil(); connect() then reads the new state itself.
        pa_context_set_state_callback(m_context, [](pa_context*, void* loop) {
            pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
        }, m_loop);
        if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            return errorFrom(pa_context_errno(m_context), "cannot reach the sound server");
        }
        // Covers both loops below: if the context takes 2 s to get ready, 1 s is left for the
        // stream.
        const auto deadline = std::chrono::steady_clock::now() + kServerTimeout;
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(m_context);
            if (state == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(state)) return errorFrom(pa_context_errno(m_context), "cannot reach the sound server");
            if (!waitUntil(deadline)) return AudioError{AudioErrorKind::HostUnavailable, "the sound server did not answer"};
        }
        const pa_sample_spec spec{paFormat(m_config.format), m_config.sampleRate, std::uint8_t(m_config.channels)};
        m_stream = pa_stream_new(m_context, "Dictation", &spec, nullptr);
        if (!m_stream) return errorFrom(pa_context_errno(m_context), "cannot create the capture stream");
        pa_stream_set_state_callback(m_stream, [](pa_stream*, void* loop) {
            pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
        }, m_loop);
        // Set before the stream is connected, so the first fragment already finds it.
        pa_stream_set_read_callback(m_stream, [](pa_stream* stream, std::size_t, void* self) {
            static_cast<PulseStream*>(self)->read(stream);
        }, this);
        pa_buffer_attr attr{};
        // The largest value leaves the total buffer length to the server; only the fragment size
        // is chosen. At 48000 Hz with two channels of 32-bit floats, 10 ms is 480 frames of 8
        // bytes, so 3840 bytes.
        attr.maxlength = std::uint32_t(-1);
        attr.fragsize = std::uint32_t(pa_usec_to_bytes(10000, &spec));  // about 10 ms a callback
        if (pa_stream_connect_record(m_stream, m_source.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
            return errorFrom(pa_context_errno(m_context), "cannot open the capture stream");
        }
        for (;;) {
            const pa_stream_state_t state = pa_stream_get_state(m_stream);
            if (state == PA_STREAM_READY) return std::nullopt;
            if (!PA_STREAM_IS_GOOD(state)) return errorFrom(pa_context_errno(m_context), "cannot open the capture stream");
            if (!waitUntil(deadline)) return AudioError{AudioErrorKind::HostUnavailable, "the sound server did not answer"};
        }
    }

    // Returns true whatever woke it, a state change or the timer, and the caller looks at the
    // state again. False comes from the next call after the deadline, so a stream that gets ready
    // at the last moment still counts.
    bool waitUntil(std::chrono::steady_clock::time_point deadline)
    {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // pa_threaded_mainloop_wait has no time limit; a timer wakes it.
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(m_loop);
        // The timer takes wall-clock time, so the time left on the steady clock is added to the
        // current time of day.
        timeval when{};
        pa_gettimeofday(&when);
        pa_timeval_add(&when, pa_usec_t(left.count()));
        pa_time_event* timer = api->time_new(api, &when, [](pa_mainloop_api*, pa_time_event*, const timeval*, void* loop) {
            pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
        }, m_loop);
        // Gives up the loop lock while it waits, which lets the loop's thread run the callbacks,
        // and holds it again on return.
        pa_threaded_mainloop_wait(m_loop);
        api->time_free(timer);
        return true;
    }

    void read(pa_stream* stream)
    {
        const void* data = nullptr;
        std::size_t bytes = 0;
        while (pa_stream_readable_size(stream) > 0) {
            if (pa_stream_peek(stream, &data, &bytes) < 0) return;
            // Nothing was there to peek, and in that case pa_stream_drop() must not be called.
            if (bytes == 0) break;
            // Null data with a length is a hole in the recording: it is not delivered, but still
            // dropped to get at what follows. The pointer is good only until the drop, so the
            // callback must use or copy the samples before it returns.
            if (data) m_data(data, bytes / sampleFormatBytes(m_config.format));
            pa_stream_drop(stream);
        }
    }

    std::string m_source;
    StreamConfig m_config;
    DataCallback m_data;
    // Null until start() creates it, which is how the destructor knows whether there is anything
    // to take down.
    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    pa_stream* m_stream = nullptr;
};

class PulseDevice final : public AudioDevice {
public:
    explicit PulseDevice(SourceInfo info) : m_info(std::move(info)) {}

    std::optional<std::string> endpointId() const override { return m_info.name; }
    // Monitors answer true as well; keeping them out of the microphone list is the job of
    // PulseHost::list().
    bool capturesInput() const override { return true; }
    std::optional<std::string> friendlyName() const override
    {
        if (m_info.description.empty()) return std::nullopt;
        return m_info.description;
    }
    std::optional<std::string> description() const override { return std::nullopt; }

    AudioResult<StreamConfig> defaultInputConfig() const override
    {
        StreamConfig config;
        config.sampleRate = m_info.spec.rate;
        config.channels = m_info.spec.channels;
        // The server converts for us: a source format the capture cannot take is read as floats.
        const std::optional<SampleFormat> format = formatFrom(m_info.spec.format);
        config.format = format && isSupportedSampleFormat(*format) ? *format : SampleFormat::F32;
        return config;
    }

    // Makes no contact with the server. A source that has gone since the query shows up as an
    // error from start().
    AudioResult<std::unique_ptr<InputStream>> openInputStream(const StreamConfig& config, DataCallback data,
                                                             ErrorCallback) override
    {
        return std::unique_ptr<InputStream>(std::make_unique<PulseStream>(m_info.name, config, std::move(data)));
    }

private:
    SourceInfo m_info;
};

// Keeps no state: each query makes its own round with the server, so calls on different threads
// share nothing.
class PulseHost final : public AudioHost {
public:
    std::string name() const override { return "pulse"; }

    std::shared_ptr<AudioDevice> defaultInputDevice() override
    {
        AudioResult<ServerSnapshot> snapshot = askServer();
        const auto* server = std::get_if<ServerSnapshot>(&snapshot);
        // Null stands for an unreachable server as well as for a missing default, so the caller
        // cannot tell them apart here.
        if (!server) return nullptr;
        for (const SourceInfo& source : server->sources) {
            // A default that is a monitor would record the computer's own output, so it does not
            // count as a microphone.
            if (source.name == server->defaultSource && !source.monitor) return std::make_shared<PulseDevice>(source);
        }
        return nullptr;
    }

    AudioResult<DeviceList> devices() override { return list(false); }
    AudioResult<DeviceList> inputDevices() override { return list(true); }

private:
    AudioResult<DeviceList> list(bool inputsOnly)
    {
        AudioResult<ServerSnapshot> snapshot = askServer();
        if (const auto* error = std::get_if<AudioError>(&snapshot)) return *error;
        DeviceList devices;
        for (const SourceInfo& source : std::get<ServerSnapshot>(snapshot).sources) {
            if (inputsOnly && source.monitor) continue;
            devices.push_back(std::make_shared<PulseDevice>(source));
        }
        return devices;
    }
};

}  // namespace

std::shared_ptr<AudioHost> createAudioHost() { return std::make_shared<PulseHost>(); }

}  // namespace pelmar::dictation
