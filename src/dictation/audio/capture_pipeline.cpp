/*
 * Averages the channels of each device buffer into one mono signal and passes it through the
 * resampler to the assembler, which holds leftover samples for the next call.
 */
#include "audio/capture_pipeline.h"

#include <algorithm>

namespace pelmar::dictation {

// A channel count of 0 becomes 1, because onData steps by m_channels and would never advance on 0.
CaptureContext::CaptureContext(const StreamConfig& config, FrameAssembler::Sink sink)
    : m_format(config.format),
      m_channels(std::max<std::size_t>(1, config.channels)),
      m_resampler(config.sampleRate),
      m_assembler(std::move(sink))
{
    m_mono.reserve(4800);
    m_resampled.reserve(1600);
}

// `samples` counts values across all channels: 960 stereo values give 480 mono ones.
void CaptureContext::onData(const void* data, std::size_t samples)
{
    m_mono.clear();
    for (std::size_t group = 0; group < samples; group += m_channels) {
        const std::size_t width = std::min(m_channels, samples - group);  // a last, shorter group too
        float sum = 0.0f;
        for (std::size_t c = 0; c < width; ++c) sum += sampleToFloat(m_format, data, group + c);
        m_mono.push_back(sum / float(m_channels));
    }
    // process() appends to its output, so the previous buffer's samples must go first.
    m_resampled.clear();
    m_resampler.process(m_mono.data(), m_mono.size(), m_resampled);
    m_assembler.push(m_resampled.data(), m_resampled.size());
}

}  // namespace pelmar::dictation
