// The audio input library on the Windows audio session API (WASAPI).
//
// Host name "wasapi"; a device is an active endpoint: its endpoint id string is its id, its
// friendly name and device description its names, the console capture endpoint the default.
// A stream is shared-mode and event-driven at the endpoint's own mix format, on a capture
// thread of its own ("dictation-audio") that owns every COM object of the stream. Devices
// keep only their id and open the endpoint anew on the calling thread, so no COM object
// crosses a thread.

#include "audio/audio_input_wasapi.h"

#include "platform/thread_name.h"

#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>
#include <propidl.h>
#include <wrl/client.h>

#include <cstdio>
#include <future>
#include <thread>

namespace pelmar::dictation {
namespace {

using Microsoft::WRL::ComPtr;

// Property keys of an endpoint's names (the values Windows documents for them).
constexpr GUID kDeviceNamesGroup = {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}};
constexpr PROPERTYKEY kFriendlyName = {kDeviceNamesGroup, 14};
constexpr PROPERTYKEY kDeviceDescription = {kDeviceNamesGroup, 2};

// How long a running stream may stay without a buffer before the device is checked: a source
// that goes away may just stop delivering, with no error at all (and its event may go on).
constexpr DWORD kQuietCheckMs = 250;
// How long start() waits for the capture thread to open the stream.
constexpr auto kOpenLimit = std::chrono::seconds(5);

// COM on this thread for as long as it lives, in the single-threaded apartment; a thread
// that already chose another mode keeps it.
class ComApartment {
public:
    // S_OK and S_FALSE both count as success and each needs its own CoUninitialize().
    // RPC_E_CHANGED_MODE means COM already runs here in another mode: usable, but not ours to
    // close.
    ComApartment()
    {
        const HRESULT result = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        m_owned = SUCCEEDED(result);
        m_usable = m_owned || result == RPC_E_CHANGED_MODE;
        m_result = result;
    }
    ~ComApartment()
    {
        if (m_owned) ::CoUninitialize();
    }
    // A copy would call CoUninitialize() a second time for one initialization.
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;

    bool usable() const { return m_usable; }
    HRESULT result() const { return m_result; }

private:
    bool m_owned = false;
    bool m_usable = false;
    HRESULT m_result = S_OK;
};

// The size from the first call includes the terminator, so 0 is a failure and 1 an empty text;
// both give an empty string. For "Mic" the size is 4 and the string gets 3 characters, with the
// terminator landing on the string's own.
std::string utf8(const wchar_t* text)
{
    if (!text) return {};
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return {};
    std::string out(std::size_t(size - 1), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    return out;
}

std::wstring wide(const std::string& text)
{
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (size <= 1) return {};
    std::wstring out(std::size_t(size - 1), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), size);
    return out;
}

// Needs COM on the calling thread, as do endpointById() and openClient(), which build on it. The
// methods that use them therefore declare their ComApartment first: it is destroyed last, after
// the COM pointers have been released.
AudioResult<ComPtr<IMMDeviceEnumerator>> enumerator()
{
    ComPtr<IMMDeviceEnumerator> devices;
    const HRESULT result = ::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                              IID_PPV_ARGS(devices.GetAddressOf()));
    if (FAILED(result)) {
        AudioError error = audioErrorFromHresult(result, "reaching the Windows Audio service");
        // Whatever the code was, a failure here means no device can be reached at all, so the kind
        // is replaced. The text still holds the code.
        error.kind = AudioErrorKind::HostUnavailable;
        return error;
    }
    return devices;
}

AudioResult<ComPtr<IMMDevice>> endpointById(const std::string& id)
{
    auto devices = enumerator();
    if (auto* error = std::get_if<AudioError>(&devices)) return *error;
    ComPtr<IMMDevice> device;
    const HRESULT result = std::get<0>(devices)->GetDevice(wide(id).c_str(), device.GetAddressOf());
    if (FAILED(result)) return audioErrorFromHresult(result, "finding the microphone");
    return device;
}

// GetMixFormat() hands out memory that the caller must release with CoTaskMemFree(), not with
// delete.
struct CoTaskFree {
    void operator()(void* memory) const { ::CoTaskMemFree(memory); }
};
using MixFormat = std::unique_ptr<WAVEFORMATEX, CoTaskFree>;

// The endpoint `id` opened as an audio client, with its shared-mode mix format.
struct OpenedClient {
    ComPtr<IAudioClient> client;
    MixFormat mix;
};

// Activates the client but does not initialize it, so defaultInputConfig() can use it just to read
// the format, while WasapiStream::open() goes on to start a stream with it.
AudioResult<OpenedClient> openClient(const std::string& id)
{
    auto endpoint = endpointById(id);
    if (auto* error = std::get_if<AudioError>(&endpoint)) return *error;
    OpenedClient opened;
    HRESULT result = std::get<0>(endpoint)->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                                     reinterpret_cast<void**>(opened.client.GetAddressOf()));
    if (FAILED(result)) return audioErrorFromHresult(result, "opening the microphone");
    WAVEFORMATEX* raw = nullptr;
    result = opened.client->GetMixFormat(&raw);
    if (FAILED(result)) return audioErrorFromHresult(result, "reading the microphone's format");
    // Ownership is taken only after success.
    opened.mix.reset(raw);
    return opened;
}

// ---- the stream ----

class WasapiStream final : public InputStream {
public:
    WasapiStream(std::string id, StreamConfig config, DataCallback data, ErrorCallback error)
        : m_id(std::move(id)), m_config(config), m_data(std::move(data)), m_error(std::move(error))
    {
        // Manual reset: once set, the event stays set, so a stop that comes while the stream is
        // still being opened is seen at the first wait in deliver().
        m_stopEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }

    // The order matters: signal, wait for the thread, then close the event it waits on. The thread
    // uses the callbacks and other members until the join returns. Neither callback may destroy
    // the stream, since the capture thread would then be joining itself.
    ~WasapiStream() override
    {
        if (m_stopEvent) ::SetEvent(m_stopEvent);
        if (m_thread.joinable()) m_thread.join();
        if (m_stopEvent) ::CloseHandle(m_stopEvent);
    }

    std::optional<AudioError> start() override
    {
        // The thread stays joinable until the destructor joins it, even after capture() has
        // returned, so one stream never gets a second capture thread.
        if (m_thread.joinable()) return std::nullopt;
        if (!m_stopEvent) return AudioError{AudioErrorKind::ResourceLimit, "no event for the capture"};
        std::promise<std::optional<AudioError>> opened;
        std::future<std::optional<AudioError>> outcome = opened.get_future();
        try {
            // The promise moves into the thread because start() may give up and return first. A
            // late set_value() then still has a living promise to write to. The lambda is mutable
            // since capture() takes it by non-const reference.
            m_thread = std::thread([this, opened = std::move(opened)]() mutable { capture(opened); });
        } catch (const std::system_error& error) {
            return AudioError{AudioErrorKind::ResourceLimit, error.what()};
        }
        // Giving up does not end the thread: it may still be inside a device call, and the
        // destructor waits for it. The limit is below the 6 s AudioCapture allows by default.
        if (outcome.wait_for(kOpenLimit) != std::future_status::ready) {
            // A device that hangs is there but failing: "mic-failed", not "no microphone".
            return AudioError{AudioErrorKind::BackendError, "no answer from the audio device"};
        }
        return outcome.get();
    }

private:
    // The capture thread: opens the stream, reports how that went, then delivers buffers
    // until stopped or until the device fails.
    void capture(std::promise<std::optional<AudioError>>& opened)
    {
        setCurrentThreadName("dictation-audio");
        ComApartment com;
        if (!com.usable()) {
            opened.set_value(audioErrorFromHresult(com.result(), "starting COM"));
            return;
        }
        // Auto reset: each wait that returns for this event clears it, and drain() then empties
        // the stream, so no packet depends on a signal of its own.
        HANDLE ready = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
        ComPtr<IAudioClient> client;
        ComPtr<IAudioCaptureClient> captureClient;
        std::optional<AudioError> failure = open(ready, client, captureClient);
        // Reported before deliver(), which returns only on a stop or a failure; otherwise start()
        // would run into its time limit. From here on errors go to the error callback instead.
        opened.set_value(failure);
        if (!failure) deliver(ready, client.Get(), captureClient.Get());
        // The client is null when the endpoint could not be opened. The stream is stopped before
        // its event is closed, because the audio engine signals that handle while the stream runs.
        if (client) client->Stop();
        if (ready) ::CloseHandle(ready);
    }

    std::optional<AudioError> open(HANDLE ready, ComPtr<IAudioClient>& client,
                                   ComPtr<IAudioCaptureClient>& captureClient)
    {
        if (!ready) return AudioError{AudioErrorKind::ResourceLimit, "no event for the capture"};
        auto opened = openClient(m_id);
        if (auto* error = std::get_if<AudioError>(&opened)) return *error;
        // Handed to capture() before the steps that can still fail, so that capture() can stop the
        // client whatever happens next.
        client = std::move(std::get<OpenedClient>(opened).client);
        const MixFormat mix = std::move(std::get<OpenedClient>(opened).mix);
        const std::optional<SampleFormat> format = sampleFormatOfMix(*mix);
        // The stream runs at the current mix format, while the receiver interprets the bytes by
        // m_config. If the endpoint was switched from 48000 to 44100 Hz after
        // defaultInputConfig(), carrying on would deliver sound at the wrong speed, so opening
        // fails instead.
        if (!format || *format != m_config.format || mix->nSamplesPerSec != m_config.sampleRate
            || mix->nChannels != m_config.channels) {
            return AudioError{AudioErrorKind::UnsupportedConfig, "the microphone's format changed"};
        }
        // Taken from the mix format rather than worked out from the sample format, since 24 valid
        // bits may sit in a 32-bit container: two such channels make 8 bytes a frame, not 6.
        m_bytesPerFrame = mix->nBlockAlign;
        // The zeros leave buffer length and period to the audio engine. With the event flag set,
        // the event handle has to be given after Initialize() and before Start(), or Start()
        // fails.
        HRESULT result = client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 0, 0, mix.get(), nullptr);
        if (FAILED(result)) return audioErrorFromHresult(result, "opening the microphone");
        result = client->SetEventHandle(ready);
        if (FAILED(result)) return audioErrorFromHresult(result, "opening the microphone");
        result = client->GetService(__uuidof(IAudioCaptureClient), reinterpret_cast<void**>(captureClient.GetAddressOf()));
        if (FAILED(result)) return audioErrorFromHresult(result, "opening the microphone");
        result = client->Start();
        if (FAILED(result)) return audioErrorFromHresult(result, "starting the microphone");
        return std::nullopt;
    }

    // Returns on a stop or after the first error. Each call of fail() here is also a return, so
    // the error callback runs at most once for a stream.
    void deliver(HANDLE ready, IAudioClient* client, IAudioCaptureClient* captureClient)
    {
        // The stop event comes first because the lowest signalled index wins: a stream that keeps
        // signalling cannot hold off a stop.
        const HANDLE waits[2] = {m_stopEvent, ready};
        ULONGLONG lastHeard = ::GetTickCount64();
        for (;;) {
            const DWORD woke = ::WaitForMultipleObjects(2, waits, FALSE, kQuietCheckMs);
            if (woke == WAIT_OBJECT_0) return;
            if (woke == WAIT_OBJECT_0 + 1) {
                bool heard = false;
                if (std::optional<AudioError> error = drain(captureClient, heard)) return fail(*error);
                // Only real packets count as a sign of life, not the event alone. If packets end
                // at 1000 ms but the event goes on every 10 ms, the wait never times out, yet the
                // check below still runs at about 1250 ms.
                if (heard) lastHeard = ::GetTickCount64();
            } else if (woke != WAIT_TIMEOUT) {
                return fail(AudioError{AudioErrorKind::BackendError, "waiting for audio failed"});
            }
            // Quiet for a while, whether the stream still signals or not: is the device there?
            if (::GetTickCount64() - lastHeard >= kQuietCheckMs) {
                if (std::optional<AudioError> gone = checkDevice(client)) return fail(*gone);
                // The device is still there, so the quiet period starts over. Without this, each
                // later wake would list the endpoints again until sound came back.
                lastHeard = ::GetTickCount64();
            }
        }
    }

    // Every packet the stream holds, handed to the data callback; `heard` tells whether there was one.
    std::optional<AudioError> drain(IAudioCaptureClient* captureClient, bool& heard)
    {
        // Loops until no packet is left, because one signal may stand for several packets.
        for (;;) {
            UINT32 packet = 0;
            HRESULT result = captureClient->GetNextPacketSize(&packet);
            if (FAILED(result)) return audioErrorFromHresult(result, "reading the microphone");
            if (packet == 0) return std::nullopt;
            heard = true;
            BYTE* data = nullptr;
            UINT32 frames = 0;
            DWORD flags = 0;
            result = captureClient->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
            if (FAILED(result)) return audioErrorFromHresult(result, "reading the microphone");
            // Frames times channels: 480 stereo frames are 960 samples.
            const std::size_t samples = std::size_t(frames) * m_config.channels;
            if ((flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0) {
                // With this flag the buffer's content has no meaning, so zero bytes of the same
                // length go out in its place. The receiver gets the full count of samples and its
                // timing holds. For 480 frames of 8 bytes that is 3840 bytes.
                m_silence.assign(std::size_t(frames) * m_bytesPerFrame, 0);
                m_data(m_silence.data(), samples);
            } else if (frames > 0) {
                m_data(data, samples);
            }
            // Comes after the callback because data points into the engine's buffer, which is no
            // longer ours after this. The callback has to use or copy the samples before it
            // returns.
            result = captureClient->ReleaseBuffer(frames);
            if (FAILED(result)) return audioErrorFromHresult(result, "reading the microphone");
        }
    }

    // A quiet stream: is its device still there and the stream still valid? A removed device
    // leaves the list of active endpoints (its own object may still answer "active").
    std::optional<AudioError> checkDevice(IAudioClient* client) const
    {
        UINT32 padding = 0;
        // The padding itself is not used; the call serves as a probe that fails once the stream
        // has become invalid.
        if (const HRESULT result = client->GetCurrentPadding(&padding); FAILED(result)) {
            return audioErrorFromHresult(result, "reading the microphone");
        }
        const AudioError gone{AudioErrorKind::DeviceNotAvailable, "the microphone was disconnected"};
        auto devices = enumerator();
        // If the endpoints cannot be listed, the device counts as gone, which ends the capture
        // rather than leaving it silent.
        if (std::holds_alternative<AudioError>(devices)) return gone;
        ComPtr<IMMDeviceCollection> active;
        UINT count = 0;
        if (FAILED(std::get<0>(devices)->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, active.GetAddressOf()))
            || FAILED(active->GetCount(&count))) {
            return gone;
        }
        for (UINT i = 0; i < count; ++i) {
            ComPtr<IMMDevice> device;
            LPWSTR id = nullptr;
            if (FAILED(active->Item(i, device.GetAddressOf())) || FAILED(device->GetId(&id))) continue;
            // Both sides went through the same utf8() conversion, here and in deviceFrom(), so
            // comparing the strings compares the endpoint ids.
            const bool ours = utf8(id) == m_id;
            ::CoTaskMemFree(id);
            if (ours) return std::nullopt;
        }
        return gone;
    }

    // Runs on the capture thread, so the receiver must be ready to be called there.
    void fail(const AudioError& error)
    {
        if (m_error) m_error(error);
    }

    std::string m_id;
    StreamConfig m_config;
    DataCallback m_data;
    ErrorCallback m_error;
    HANDLE m_stopEvent = nullptr;
    std::thread m_thread;
    std::size_t m_bytesPerFrame = 0;
    // Used by the capture thread only, and kept between packets so that a run of silent ones can
    // reuse its memory.
    std::vector<std::uint8_t> m_silence;
};

// ---- devices and the host ----

class WasapiDevice final : public AudioDevice {
public:
    WasapiDevice(std::string id, bool captures, std::optional<std::string> friendly, std::optional<std::string> description)
        : m_id(std::move(id)), m_captures(captures), m_friendly(std::move(friendly)), m_description(std::move(description))
    {
    }

    std::optional<std::string> endpointId() const override { return m_id; }
    bool capturesInput() const override { return m_captures; }
    std::optional<std::string> friendlyName() const override { return m_friendly; }
    std::optional<std::string> description() const override { return m_description; }

    // Opens the endpoint anew on each call, so the answer is the mix format of this moment. The
    // result is meant for openInputStream(): a stream with any other rate, channel count or format
    // is refused when it starts.
    AudioResult<StreamConfig> defaultInputConfig() const override
    {
        ComApartment com;
        auto opened = openClient(m_id);
        if (auto* error = std::get_if<AudioError>(&opened)) return *error;
        const MixFormat& mix = std::get<OpenedClient>(opened).mix;
        const std::optional<SampleFormat> format = sampleFormatOfMix(*mix);
        if (!format) return AudioError{AudioErrorKind::UnsupportedConfig, "the microphone's format is not PCM"};
        return StreamConfig{mix->nSamplesPerSec, mix->nChannels, *format};
    }

    AudioResult<std::unique_ptr<InputStream>> openInputStream(const StreamConfig& config, DataCallback data,
                                                             ErrorCallback error) override
    {
        // Only the direction is checked here. The endpoint itself is opened in start(), on the
        // capture thread, and that is where a missing device is reported.
        if (!m_captures) return AudioError{AudioErrorKind::InvalidArgument, "not a microphone"};
        return std::unique_ptr<InputStream>(std::make_unique<WasapiStream>(m_id, config, std::move(data), std::move(error)));
    }

private:
    std::string m_id;
    bool m_captures;
    std::optional<std::string> m_friendly;
    std::optional<std::string> m_description;
};

std::optional<std::string> textProperty(IPropertyStore* store, const PROPERTYKEY& key)
{
    PROPVARIANT value;
    ::PropVariantInit(&value);
    std::optional<std::string> text;
    // The text is copied before PropVariantClear() frees it. A property that is missing or not a
    // string gives nullopt.
    if (SUCCEEDED(store->GetValue(key, &value)) && value.vt == VT_LPWSTR && value.pwszVal) text = utf8(value.pwszVal);
    ::PropVariantClear(&value);
    return text;
}

// Null only when the id cannot be read, since the device reopens its endpoint by that id for
// everything else. Missing names are left as nullopt, and an endpoint whose direction cannot be
// found out counts as not capturing.
std::shared_ptr<AudioDevice> deviceFrom(IMMDevice* device)
{
    LPWSTR rawId = nullptr;
    if (FAILED(device->GetId(&rawId))) return nullptr;
    std::string id = utf8(rawId);
    ::CoTaskMemFree(rawId);
    bool captures = false;
    ComPtr<IMMEndpoint> endpoint;
    EDataFlow flow = eRender;
    if (SUCCEEDED(device->QueryInterface(IID_PPV_ARGS(endpoint.GetAddressOf()))) && SUCCEEDED(endpoint->GetDataFlow(&flow))) {
        captures = flow == eCapture;
    }
    std::optional<std::string> friendly;
    std::optional<std::string> description;
    ComPtr<IPropertyStore> store;
    if (SUCCEEDED(device->OpenPropertyStore(STGM_READ, store.GetAddressOf()))) {
        friendly = textProperty(store.Get(), kFriendlyName);
        description = textProperty(store.Get(), kDeviceDescription);
    }
    return std::make_shared<WasapiDevice>(std::move(id), captures, std::move(friendly), std::move(description));
}

class WasapiHost final : public AudioHost {
public:
    std::string name() const override { return "wasapi"; }

    std::shared_ptr<AudioDevice> defaultInputDevice() override
    {
        ComApartment com;
        auto devices = enumerator();
        if (std::holds_alternative<AudioError>(devices)) return nullptr;
        ComPtr<IMMDevice> device;
        // Fails when there is no active microphone; the caller sees null, just as when the audio
        // service cannot be reached.
        if (FAILED(std::get<0>(devices)->GetDefaultAudioEndpoint(eCapture, eConsole, device.GetAddressOf()))) return nullptr;
        return deviceFrom(device.Get());
    }

    AudioResult<DeviceList> devices() override { return list(eAll); }
    AudioResult<DeviceList> inputDevices() override { return list(eCapture); }

private:
    static AudioResult<DeviceList> list(EDataFlow flow)
    {
        ComApartment com;
        auto devices = enumerator();
        if (auto* error = std::get_if<AudioError>(&devices)) return *error;
        ComPtr<IMMDeviceCollection> collection;
        HRESULT result = std::get<0>(devices)->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, collection.GetAddressOf());
        if (FAILED(result)) return audioErrorFromHresult(result, "listing the microphones");
        UINT count = 0;
        result = collection->GetCount(&count);
        if (FAILED(result)) return audioErrorFromHresult(result, "listing the microphones");
        DeviceList list;
        for (UINT i = 0; i < count; ++i) {
            ComPtr<IMMDevice> device;
            // An endpoint that cannot be read is passed over, so that it does not cost the caller
            // the rest of the list.
            if (FAILED(collection->Item(i, device.GetAddressOf()))) continue;
            if (std::shared_ptr<AudioDevice> entry = deviceFrom(device.Get())) list.push_back(std::move(entry));
        }
        return list;
    }
};

}  // namespace

// Returns nullopt for anything but PCM and float in the widths below. Both defaultInputConfig()
// and WasapiStream::open() use it, so the format promised and the format found are judged by the
// same rules.
std::optional<SampleFormat> sampleFormatOfMix(const WAVEFORMATEX& mix)
{
    WORD tag = mix.wFormatTag;
    WORD validBits = mix.wBitsPerSample;
    // The longer structure may be read only if the header says its extra bytes are there: 40 - 18
    // = 22 of them.
    if (tag == WAVE_FORMAT_EXTENSIBLE && mix.cbSize >= sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX)) {
        const auto& extensible = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(mix);
        if (IsEqualGUID(extensible.SubFormat, kSubtypePcm)) tag = WAVE_FORMAT_PCM;
        else if (IsEqualGUID(extensible.SubFormat, kSubtypeFloat)) tag = WAVE_FORMAT_IEEE_FLOAT;
        else return std::nullopt;
        // Zero means the field was not filled in, and the container width then stands for the
        // valid bits as well.
        if (extensible.Samples.wValidBitsPerSample != 0) validBits = extensible.Samples.wValidBitsPerSample;
    }
    if (tag == WAVE_FORMAT_IEEE_FLOAT) {
        // Float samples go by container width alone; the valid bits play no part.
        if (mix.wBitsPerSample == 32) return SampleFormat::F32;
        if (mix.wBitsPerSample == 64) return SampleFormat::F64;
        return std::nullopt;
    }
    if (tag != WAVE_FORMAT_PCM) return std::nullopt;
    // 24 valid bits are 24-bit samples whatever their container.
    if (validBits == 24) return SampleFormat::I24;
    // Other depths go by their container: 20 valid bits in 32 give I32, and 20 in 24 give I24.
    switch (mix.wBitsPerSample) {
    case 8: return SampleFormat::U8;
    case 16: return SampleFormat::I16;
    case 24: return SampleFormat::I24;
    case 32: return SampleFormat::I32;
    case 64: return SampleFormat::I64;
    default: return std::nullopt;
    }
}

// A code without a case stays BackendError. With "opening the microphone" and
// AUDCLNT_E_DEVICE_IN_USE the result is DeviceBusy and the text "opening the microphone failed
// (0x8889000A)".
AudioError audioErrorFromHresult(HRESULT result, const char* what)
{
    AudioErrorKind kind = AudioErrorKind::BackendError;
    switch (result) {
    case E_ACCESSDENIED: kind = AudioErrorKind::PermissionDenied; break;
    case AUDCLNT_E_DEVICE_INVALIDATED:
    case kEndpointNotFound: kind = AudioErrorKind::DeviceNotAvailable; break;
    case AUDCLNT_E_DEVICE_IN_USE:
    case AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED: kind = AudioErrorKind::DeviceBusy; break;
    case AUDCLNT_E_UNSUPPORTED_FORMAT: kind = AudioErrorKind::UnsupportedConfig; break;
    case AUDCLNT_E_SERVICE_NOT_RUNNING: kind = AudioErrorKind::HostUnavailable; break;
    case AUDCLNT_E_RESOURCES_INVALIDATED: kind = AudioErrorKind::StreamInvalidated; break;
    case AUDCLNT_E_BUFFER_ERROR:
    case AUDCLNT_E_BUFFER_OPERATION_PENDING: kind = AudioErrorKind::Xrun; break;
    case E_OUTOFMEMORY: kind = AudioErrorKind::ResourceLimit; break;
    case E_INVALIDARG:
    case E_POINTER: kind = AudioErrorKind::InvalidArgument; break;
    default: break;
    }
    char text[160];
    // A longer text is cut off to fit. The cast to unsigned prints a failure code, which is
    // negative as an HRESULT, as its usual eight hex digits.
    std::snprintf(text, sizeof text, "%s failed (0x%08lX)", what, static_cast<unsigned long>(result));
    return AudioError{kind, text};
}

std::shared_ptr<AudioHost> createAudioHost() { return std::make_shared<WasapiHost>(); }

}  // namespace pelmar::dictation
