#pragma once
// The audio input library the capture uses: a host of devices, their names and default
// input configuration, and input streams that call back with interleaved samples. One
// backend per platform (PulseAudio on Linux, WASAPI on Windows) and a fake for tests.
//
// Thread rule: a host may be used from any thread, one call at a time per thread. A stream's
// data callback runs on the library's own capture thread; destroying a stream stops it and
// waits for that thread.

#include "audio/sample_format.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace pelmar::dictation {

enum class AudioErrorKind {
    DeviceBusy, RouteChanged, DeviceNotAvailable, HostUnavailable, InvalidArgument, PermissionDenied,
    RealtimeDenied, ResourceLimit, StreamInvalidated, UnsupportedConfig, UnsupportedOperation, Xrun,
    BackendError, Other,
};

struct AudioError {
    AudioErrorKind kind = AudioErrorKind::Other;
    std::string text;  // may be empty

    // Its own text when it has one, else the kind's description.
    std::string describe() const;
};

std::string audioErrorDescription(AudioErrorKind kind);

template <class T>
using AudioResult = std::variant<T, AudioError>;

struct StreamConfig {
    std::uint32_t sampleRate = 0;
    std::uint16_t channels = 0;
    SampleFormat format = SampleFormat::F32;
};

// `samples` counts single samples (frames × channels), interleaved, in the stream's format.
using DataCallback = std::function<void(const void* data, std::size_t samples)>;
using ErrorCallback = std::function<void(const AudioError& error)>;

class InputStream {
public:
    virtual ~InputStream() = default;  // stops the stream and waits for its capture thread
    virtual std::optional<AudioError> start() = 0;
};

class AudioDevice {
public:
    virtual ~AudioDevice() = default;
    virtual std::optional<std::string> endpointId() const = 0;
    virtual bool capturesInput() const = 0;
    virtual std::optional<std::string> friendlyName() const = 0;
    virtual std::optional<std::string> description() const = 0;
    virtual AudioResult<StreamConfig> defaultInputConfig() const = 0;
    virtual AudioResult<std::unique_ptr<InputStream>> openInputStream(const StreamConfig& config, DataCallback data,
                                                                     ErrorCallback error) = 0;
};

using DeviceList = std::vector<std::shared_ptr<AudioDevice>>;

class AudioHost {
public:
    virtual ~AudioHost() = default;
    virtual std::string name() const = 0;  // the first part of device identifiers: "pulse", "wasapi"
    virtual std::shared_ptr<AudioDevice> defaultInputDevice() = 0;  // null when there is none
    virtual AudioResult<DeviceList> devices() = 0;       // inputs and outputs
    virtual AudioResult<DeviceList> inputDevices() = 0;  // capture devices only
};

// The platform's audio host.
std::shared_ptr<AudioHost> createAudioHost();

}  // namespace pelmar::dictation
