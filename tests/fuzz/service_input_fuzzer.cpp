// Feeds arbitrary bytes to the local service's parsers of what arrives from the network: the
// front door's request framing and head check, multipart and URL-encoded form bodies, and WAV
// uploads. Besides crashes and sanitizer reports it checks their own promises: the framer
// never passes on more than it was given, nor anything once it refused; form parts and WAV
// samples never come from beyond the body.
//
// Input: the first byte picks the parser; for framing, the second byte also cuts the rest into
// pieces (as a connection delivers it); for a multipart body the text up to the first newline
// is the Content-Type.

#include "front_door.h"
#include "replies.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>

using namespace pelmar::service;

namespace {

void require(bool condition)
{
    if (!condition) __builtin_trap();
}

const QList<QByteArray> kHosts{"127.0.0.1:8787", "localhost:8787", "[::1]:8787"};

void frame(const QByteArray& bytes, int cut)
{
    RequestFramer framer(64 * 1024, kHosts);
    qsizetype given = 0;
    qsizetype passed = 0;
    bool refused = false;
    const qsizetype piece = cut + 1;
    for (qsizetype at = 0; at < bytes.size(); at += piece) {
        const QByteArray chunk = bytes.mid(at, piece);
        given += chunk.size();
        const RequestFramer::Step step = framer.take(chunk, cut % 4 == 0 ? 1 : 8);
        require(!refused || step.pass.isEmpty());
        passed += step.pass.size();
        require(passed <= given);
        if (step.refuse) refused = true;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) return 0;
    const QByteArray bytes(reinterpret_cast<const char*>(data) + 2, qsizetype(size - 2));
    switch (data[0] % 4) {
    case 0:
        frame(bytes, data[1]);
        break;
    case 1: {
        const qsizetype end = bytes.indexOf("\r\n\r\n");
        (void)checkHead(end < 0 ? bytes : bytes.left(end), kHosts);
        break;
    }
    case 2: {
        const qsizetype newline = bytes.indexOf('\n');
        const QByteArray contentType = newline < 0 ? QByteArray("multipart/form-data; boundary=x") : bytes.left(newline);
        const QByteArray body = newline < 0 ? bytes : bytes.mid(newline + 1);
        qsizetype total = 0;
        for (const FormPart& part : readForm(contentType, body)) total += part.data.size();
        require(total <= body.size());
        (void)readFields(body);
        break;
    }
    default: {
        const auto read = readWav(bytes);
        if (const auto* samples = std::get_if<std::vector<std::int16_t>>(&read)) require(qsizetype(samples->size()) * 2 <= bytes.size());
        break;
    }
    }
    return 0;
}
