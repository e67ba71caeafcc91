#pragma once
// Microphone capture for dictation: the bodies of dictation_start_audio, dictation_stop_audio
// and dictation_list_devices. At most one capture runs at a time; each lives on a thread of
// its own ("dictation-audio") that opens the device, reports ready and waits for its stop.
//
// Thread rule: start() blocks its caller (a task thread) for at most 6 s; stop() and
// listDevices() are quick and may run on any thread. CaptureState is the only shared value.

#include "audio/audio_input.h"
#include "audio/frame_assembler.h"
#include "audio/mic_error.h"
#include "core/json_text.h"
#include "core/result.h"
#include "host/host_state.h"

#include <QString>

#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace pelmar::dictation {

class AudioCapture {
public:
    AudioCapture(std::shared_ptr<AudioHost> host, Guarded<CaptureState>& state,
                 std::chrono::milliseconds readyLimit = std::chrono::seconds(6));
    ~AudioCapture();

    // Resolves once audio flows; fails with a MicError as {code, message}.
    Result<Json> start(const std::optional<QString>& device, FrameAssembler::Sink frames);
    void stop();
    // An array of {id, name, isDefault}.
    Json listDevices();

    static Error toError(const MicError& error);

private:
    void reapFinishedThreads();

    std::shared_ptr<AudioHost> m_host;
    Guarded<CaptureState>& m_state;
    std::chrono::milliseconds m_readyLimit;
    std::mutex m_threadsMutex;
    struct CaptureThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::list<CaptureThread> m_threads;
};

}  // namespace pelmar::dictation
