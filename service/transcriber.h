#pragma once
// Offline speech recognition of 16 kHz mono 16-bit audio with PocketSphinx and its US
// English model.
//
// Thread rule: one decoder, used by one thread at a time.

#include <QString>

#include <cstdint>
#include <vector>

struct ps_decoder_s;

namespace pelmar::service {

class Transcriber {
public:
    Transcriber();
    ~Transcriber();
    Transcriber(const Transcriber&) = delete;
    Transcriber& operator=(const Transcriber&) = delete;

    bool ready() const { return m_decoder != nullptr; }
    QString error() const { return m_error; }
    // The words heard, lower case, or an empty text for silence.
    QString transcribe(const std::int16_t* samples, std::size_t count);

    // The same in steps, for audio that arrives while it is spoken: begin, feed as often as
    // audio comes (partial() tells what is heard so far), end for the final words.
    void begin();
    void feed(const std::int16_t* samples, std::size_t count);
    QString partial();
    QString end();

private:
    ps_decoder_s* m_decoder = nullptr;
    QString m_error;
    bool m_inUtterance = false;
};

}  // namespace pelmar::service
