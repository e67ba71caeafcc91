#pragma once
// What one capture does with every buffer the device delivers: down-mix to mono, resample
// to 16 kHz, cut into 100 ms frames and send them.
//
// Thread rule: owned by the stream's data callback (the library's capture thread); never
// blocks. Steady state allocates only each frame's message.

#include "audio/audio_input.h"
#include "audio/frame_assembler.h"
#include "audio/resample/resampler.h"

#include <vector>

namespace pelmar::dictation {

class CaptureContext {
public:
    CaptureContext(const StreamConfig& config, FrameAssembler::Sink sink);

    void onData(const void* data, std::size_t samples);

private:
    SampleFormat m_format;
    std::size_t m_channels;
    std::vector<float> m_mono;
    Resampler m_resampler;
    std::vector<float> m_resampled;
    FrameAssembler m_assembler;
};

}  // namespace pelmar::dictation
