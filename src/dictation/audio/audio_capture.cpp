/*
 * Records from a microphone on a thread of its own. start() ends the previous capture, launches a
 * thread that runs openCapture(), and waits up to m_readyLimit for its answer through a promise.
 * The thread then sleeps on a StopChannel until stop() signals or the last StopSender is gone; the
 * function that signals is kept in the shared CaptureState. Threads that have finished are joined
 * by a later start() or by the destructor.
 */
#include "audio/audio_capture.h"

#include "audio/capture_pipeline.h"
#include "platform/thread_name.h"

#include <QJsonObject>

#include <condition_variable>
#include <future>
#include <system_error>

namespace pelmar::dictation {
namespace {

// The stop signal of one capture: stop messages, and the count of sending ends so the
// capture also ends when every sender is gone.
struct StopChannel {
    std::mutex mutex;
    std::condition_variable changed;
    bool stopped = false;
    int senders = 0;

    void waitForStop()
    {
        // The condition is tested before sleeping, so a stop sent before the thread gets here is
        // not lost.
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return stopped || senders == 0; });
    }
};

// A counted sending end: construction adds one to the channel and destruction takes one off.
// Copying is disabled because a copy would be taken off without having been added.
class StopSender {
public:
    explicit StopSender(std::shared_ptr<StopChannel> channel) : m_channel(std::move(channel))
    {
        std::lock_guard lock(m_channel->mutex);
        ++m_channel->senders;
    }
    ~StopSender()
    {
        {
            std::lock_guard lock(m_channel->mutex);
            --m_channel->senders;
        }
        // Called after the lock is released, so the woken thread does not run straight into a held
        // mutex.
        m_channel->changed.notify_all();
    }
    StopSender(const StopSender&) = delete;
    StopSender& operator=(const StopSender&) = delete;

    void send()
    {
        {
            std::lock_guard lock(m_channel->mutex);
            m_channel->stopped = true;
        }
        m_channel->changed.notify_all();
    }

private:
    std::shared_ptr<StopChannel> m_channel;
};

// Folds A to Z alone; other UTF-8 bytes must match exactly.
bool equalsIgnoringAsciiCase(const QString& a, const std::string& b)
{
    const QByteArray bytes = a.toUtf8();
    if (bytes.size() != qsizetype(b.size())) return false;
    for (std::size_t i = 0; i < b.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(bytes[qsizetype(i)]) != lower(b[i])) return false;
    }
    return true;
}

template <class T>
const AudioError* errorOf(const AudioResult<T>& result)
{
    return std::get_if<AudioError>(&result);
}

using Opened = std::variant<std::unique_ptr<InputStream>, MicError>;

// Choosing the device, then opening and starting its stream; on the capture thread.
Opened openCapture(AudioHost& host, const std::optional<QString>& device, FrameAssembler::Sink frames)
{
    std::shared_ptr<AudioDevice> chosen;
    if (device) {
        // The choice has the form that listDevices() writes, host name, colon, endpoint. The split
        // is at the first colon, so the endpoint may contain more: "alsa:hw:0" gives "alsa" and
        // "hw:0".
        const qsizetype colon = device->indexOf(u':');
        if (colon >= 0 && equalsIgnoringAsciiCase(device->left(colon), host.name())) {
            const std::string endpoint = device->mid(colon + 1).toStdString();
            AudioResult<DeviceList> all = host.devices();
            if (const auto* list = std::get_if<DeviceList>(&all)) {
                for (const auto& candidate : *list) {
                    const std::optional<std::string> id = candidate->endpointId();
                    if (id && *id == endpoint) {
                        chosen = candidate;
                        break;
                    }
                }
            }
        }
    }
    if (!chosen) chosen = host.defaultInputDevice();  // an unknown choice falls back silently
    if (!chosen) {
        // Nothing to open: no microphone, or no sound server to ask for one.
        const AudioResult<DeviceList> all = host.devices();
        // Tells the two cases apart: a list that failed because the host is unavailable means no
        // sound server, anything else no microphone.
        const AudioError* error = errorOf(all);
        return error && error->kind == AudioErrorKind::HostUnavailable ? MicError::noSoundServer() : MicError::noMic();
    }

    AudioResult<StreamConfig> config = chosen->defaultInputConfig();
    if (const AudioError* error = errorOf(config)) return classifyAudioError(*error);
    const StreamConfig stream = std::get<StreamConfig>(config);
    if (!isSupportedSampleFormat(stream.format)) {
        return MicError::failed("unsupported sample format " + std::string(sampleFormatName(stream.format)));
    }
    StreamConfig effective = stream;
    // The context gets a channel count of at least 1 even if the device reports 0; the stream
    // itself is opened with the device's own values.
    effective.channels = std::max<std::uint16_t>(1, stream.channels);
    // Shared with the data callback, which keeps the context alive for as long as the callback
    // exists.
    auto context = std::make_shared<CaptureContext>(effective, std::move(frames));
    AudioResult<std::unique_ptr<InputStream>> opened = chosen->openInputStream(
        stream, [context](const void* data, std::size_t samples) { context->onData(data, samples); },
        [](const AudioError&) {});  // a stream that fails while running simply stops delivering
    if (const AudioError* error = errorOf(opened)) return classifyAudioError(*error);
    std::unique_ptr<InputStream> input = std::move(std::get<std::unique_ptr<InputStream>>(opened));
    // On failure the opened stream is released with the local pointer on return.
    if (std::optional<AudioError> error = input->start()) return classifyAudioError(*error);
    return input;
}

}  // namespace

AudioCapture::AudioCapture(std::shared_ptr<AudioHost> host, Guarded<CaptureState>& state,
                           std::chrono::milliseconds readyLimit)
    : m_host(std::move(host)), m_state(state), m_readyLimit(readyLimit)
{
}

// The stop must come before the joins: a running capture waits for that signal, and joining it
// first would block for good.
AudioCapture::~AudioCapture()
{
    stop();
    std::lock_guard lock(m_threadsMutex);
    for (CaptureThread& capture : m_threads) {
        if (capture.thread.joinable()) capture.thread.join();
    }
}

Error AudioCapture::toError(const MicError& error)
{
    return Error{QJsonObject{{QStringLiteral("code"), QString::fromStdString(error.code)},
                             {QStringLiteral("message"), QString::fromStdString(error.message)}}};
}

// Takes the function out of the state, so a second call finds nothing to do. It signals the thread
// but does not wait for it to finish.
void AudioCapture::stop()
{
    m_state.with([](CaptureState& state) {
        std::function<void()> stopSignal = std::exchange(state.stop, nullptr);
        if (stopSignal) stopSignal();
    });
}

// Joins the threads that have set their done flag and leaves the others in the list, so start() is
// not held up by a device that is slow to close.
void AudioCapture::reapFinishedThreads()
{
    std::lock_guard lock(m_threadsMutex);
    for (auto it = m_threads.begin(); it != m_threads.end();) {
        if (it->done->load()) {
            if (it->thread.joinable()) it->thread.join();
            it = m_threads.erase(it);
        } else {
            ++it;
        }
    }
}

// Answers JSON null once the stream runs, or an error with code and message.
Result<Json> AudioCapture::start(const std::optional<QString>& device, FrameAssembler::Sink frames)
{
    // Signals the former capture first; its thread may still be closing its device while the new
    // one opens.
    stop();
    reapFinishedThreads();

    auto ready = std::make_shared<std::promise<std::optional<MicError>>>();
    std::future<std::optional<MicError>> answer = ready->get_future();
    auto stopChannel = std::make_shared<StopChannel>();
    auto sender = std::make_shared<StopSender>(stopChannel);
    // Shared by the thread and its list entry, so reapFinishedThreads() can read it whichever of
    // the two lasts longer.
    auto done = std::make_shared<std::atomic<bool>>(false);

    try {
        // The thread has its own share of the host and its own copy of the device choice, and does
        // not touch this object. The lambda is mutable because it moves the sink out.
        std::thread thread([host = m_host, device, frames = std::move(frames), ready, stopChannel, done]() mutable {
            setCurrentThreadName("dictation-audio");
            Opened opened = openCapture(*host, device, std::move(frames));
            if (auto* error = std::get_if<MicError>(&opened)) {
                ready->set_value(*error);
            } else {
                // An empty optional means success. It must be set before the wait below, or
                // start() would run into its time limit.
                ready->set_value(std::nullopt);
                stopChannel->waitForStop();
                std::get<std::unique_ptr<InputStream>>(opened).reset();  // stops and waits for the library
            }
            ready.reset();
            // Set as the last step, after the stream is closed, so a join that follows it is
            // short.
            done->store(true);
        });
        std::lock_guard lock(m_threadsMutex);
        m_threads.push_back({std::move(thread), done});
    } catch (const std::system_error& error) {
        // std::thread throws this when the system cannot start another thread.
        return toError(MicError::failed(error.what()));
    }

    // Stored once the thread exists, so a failed launch leaves no stop function behind.
    // std::function needs something it can copy, hence the shared pointer around the sender.
    m_state.with([&](CaptureState& state) { state.stop = [sender] { sender->send(); }; });
    // From here, replacing or clearing that function drops the sender count to 0, which ends the
    // capture even without send().
    sender.reset();  // CaptureState holds the only sending end now

    if (answer.wait_for(m_readyLimit) != std::future_status::ready) {
        // The thread may still be busy opening the device. The signal stays set, so if the stream
        // does open, the thread closes it at once.
        stop();
        return toError(MicError::failed("no answer from the audio device"));
    }
    std::optional<MicError> outcome;
    try {
        outcome = answer.get();
    } catch (const std::future_error&) {
        stop();
        return toError(MicError::failed("no answer from the audio device"));
    }
    if (outcome) {
        stop();
        return toError(*outcome);
    }
    return QJsonValue(QJsonValue::Null);
}

Json AudioCapture::listDevices()
{
    std::optional<std::string> defaultId;
    if (std::shared_ptr<AudioDevice> device = m_host->defaultInputDevice()) {
        // Built the same way as the ids in the list below, so comparing the texts finds the
        // default device.
        if (std::optional<std::string> id = device->endpointId()) defaultId = m_host->name() + ":" + *id;
    }
    AudioResult<DeviceList> inputs = m_host->inputDevices();
    QString text = QStringLiteral("[");
    // If the devices cannot be listed, the answer is an empty array, not an error.
    if (const auto* list = std::get_if<DeviceList>(&inputs)) {
        bool first = true;
        for (const auto& device : *list) {
            const std::optional<std::string> endpoint = device->endpointId();
            // Without an endpoint id openCapture() could not find the device again, so it is not
            // offered.
            if (!endpoint) continue;
            const std::string id = m_host->name() + ":" + *endpoint;
            // Falls back from the friendly name to the description and then to the id, so the
            // entry has a name in any case.
            std::string name = device->friendlyName().value_or(device->description().value_or(id));
            if (!first) text += u',';
            first = false;
            text += Json::object({{"id", QJsonValue(QString::fromStdString(id))},
                                  {"name", QJsonValue(QString::fromStdString(name))},
                                  {"isDefault", QJsonValue(defaultId && *defaultId == id)}})
                        .text;
        }
    }
    return Json::raw(text + u']');
}

}  // namespace pelmar::dictation
