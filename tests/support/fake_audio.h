/*
 * Stands in for a sound library, so that a test scripts what each device answers and pushes the
 * samples itself. A FakeAudioHost hands out FakeDevice objects, which open a FakeStream or return
 * an error from their spec. Host, devices and streams share one FakeStreamLog; a stream enters it
 * when built and leaves it when destroyed, so a test can find the live stream and count closings
 * made on another thread. A stream has to be started before feed() passes data on.
 */
#pragma once
// An audio input library in memory for the capture's tests: devices with scripted names,
// configurations and failures, and streams whose data the test feeds by hand.

#include "audio/audio_input.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace pelmar::dictation::testing {

class FakeStream;

// The mutex guards the other three members, since a capture thread may open or close streams while
// a test reads them. The pointers in open don't own anything: each is valid only until its
// stream's destructor removes it.
struct FakeStreamLog {
    std::mutex mutex;
    std::vector<FakeStream*> open;  // streams not yet destroyed, in opening order
    int opened = 0;
    int closed = 0;
};

class FakeStream final : public InputStream {
public:
    FakeStream(std::shared_ptr<FakeStreamLog> log, DataCallback data, std::optional<AudioError> startError,
               std::optional<std::string> device = std::nullopt)
        : m_log(std::move(log)), m_data(std::move(data)), m_startError(std::move(startError)), m_device(std::move(device))
    {
        std::lock_guard lock(m_log->mutex);
        m_log->open.push_back(this);
        m_serial = ++m_log->opened;
    }
    ~FakeStream() override
    {
        std::lock_guard lock(m_log->mutex);
        std::erase(m_log->open, this);
        ++m_log->closed;
    }
    std::optional<AudioError> start() override
    {
        // A scripted error leaves the stream unstarted, so a later feed() drops its samples
        // silently.
        if (!m_startError) m_started = true;
        return m_startError;
    }
    // Runs the data callback as the library's capture thread would.
    template <class T>
    void feed(const std::vector<T>& samples)
    {
        // The callback runs on the caller's thread, before feed() returns. The size is a count of
        // samples, not bytes, and T has to match the sample format of the device's config, which
        // isn't checked here.
        if (m_started) m_data(samples.data(), samples.size());
    }
    bool started() const { return m_started; }
    int serial() const { return m_serial; }  // 1 for the first stream opened, and so on
    const std::optional<std::string>& device() const { return m_device; }  // the endpoint that opened it

private:
    std::shared_ptr<FakeStreamLog> m_log;
    DataCallback m_data;
    std::optional<AudioError> m_startError;
    std::atomic<bool> m_started{false};
    int m_serial = 0;
    std::optional<std::string> m_device;
};

struct FakeDeviceSpec {
    std::optional<std::string> id;
    bool captures = true;
    std::optional<std::string> friendly;
    std::optional<std::string> description;
    AudioResult<StreamConfig> config = StreamConfig{16000, 1, SampleFormat::F32};
    std::optional<AudioError> openError;
    std::optional<AudioError> startError;
    std::chrono::milliseconds openDelay{0};
};

class FakeDevice final : public AudioDevice {
public:
    FakeDevice(FakeDeviceSpec spec, std::shared_ptr<FakeStreamLog> log) : m_spec(std::move(spec)), m_log(std::move(log)) {}

    std::optional<std::string> endpointId() const override { return m_spec.id; }
    bool capturesInput() const override { return m_spec.captures; }
    std::optional<std::string> friendlyName() const override { return m_spec.friendly; }
    std::optional<std::string> description() const override { return m_spec.description; }
    AudioResult<StreamConfig> defaultInputConfig() const override { return m_spec.config; }
    AudioResult<std::unique_ptr<InputStream>> openInputStream(const StreamConfig&, DataCallback data, ErrorCallback) override
    {
        // The delay blocks the calling thread before any answer, error or not. A startError
        // doesn't fail the opening: it goes into the stream, whose start() returns it. The config
        // and the error callback are ignored, so a stream never reports an error after it has
        // started.
        if (m_spec.openDelay.count() > 0) std::this_thread::sleep_for(m_spec.openDelay);
        if (!m_spec.captures) return AudioError{AudioErrorKind::UnsupportedOperation, ""};
        if (m_spec.openError) return *m_spec.openError;
        return std::unique_ptr<InputStream>(std::make_unique<FakeStream>(m_log, std::move(data), m_spec.startError, m_spec.id));
    }

private:
    FakeDeviceSpec m_spec;
    std::shared_ptr<FakeStreamLog> m_log;
};

class FakeAudioHost final : public AudioHost {
public:
    std::shared_ptr<FakeStreamLog> log = std::make_shared<FakeStreamLog>();
    std::vector<std::shared_ptr<FakeDevice>> all;
    std::shared_ptr<FakeDevice> defaultDevice;
    std::optional<AudioError> listError;

    std::shared_ptr<FakeDevice> add(FakeDeviceSpec spec, bool isDefault = false)
    {
        auto device = std::make_shared<FakeDevice>(std::move(spec), log);
        all.push_back(device);
        if (isDefault) defaultDevice = device;
        return device;
    }

    std::string name() const override { return "pulse"; }
    // Null unless a device was added as the default. listError doesn't touch this call, only the
    // two listings.
    std::shared_ptr<AudioDevice> defaultInputDevice() override { return defaultDevice; }
    AudioResult<DeviceList> devices() override
    {
        if (listError) return *listError;
        return DeviceList(all.begin(), all.end());
    }
    AudioResult<DeviceList> inputDevices() override
    {
        if (listError) return *listError;
        DeviceList inputs;
        for (const auto& device : all) {
            if (device->capturesInput()) inputs.push_back(device);
        }
        return inputs;
    }

    // The newest open stream, once it exists.
    FakeStream* newestStream()
    {
        // The lock covers the lookup only; the pointer is good for as long as the capture keeps
        // that stream.
        std::lock_guard lock(log->mutex);
        return log->open.empty() ? nullptr : log->open.back();
    }
};

}  // namespace pelmar::dictation::testing
