/*
 * Wraps one PocketSphinx decoder for whole recordings or for audio in pieces. The constructor
 * leaves either a decoder or an error text; without a decoder the methods return empty text or do
 * nothing. m_inUtterance ties begin(), feed() and end() together.
 */
#include "transcriber.h"

#include <pocketsphinx.h>

namespace pelmar::service {
namespace {

constexpr const char* kModel = "/usr/share/pocketsphinx/model/en-us";

}  // namespace

Transcriber::Transcriber()
{
    const QByteArray hmm = QByteArray(kModel) + "/en-us";
    const QByteArray lm = QByteArray(kModel) + "/en-us.lm.bin";
    const QByteArray dict = QByteArray(kModel) + "/cmudict-en-us.dict";
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.constData(), "-lm", lm.constData(), "-dict",
                                   dict.constData(), "-logfn", "/dev/null", nullptr);
    if (!config) {
        m_error = QStringLiteral("the speech model in %1 could not be loaded").arg(QLatin1StringView(kModel));
        return;
    }
    m_decoder = ps_init(config);
    // ps_init keeps its own reference to the configuration, so this one is released whether or not
    // it succeeded.
    cmd_ln_free_r(config);
    if (!m_decoder) m_error = QStringLiteral("the speech decoder could not start");
}

Transcriber::~Transcriber()
{
    if (m_decoder) ps_free(m_decoder);
}

QString Transcriber::transcribe(const std::int16_t* samples, std::size_t count)
{
    if (!m_decoder || count == 0) return QString();
    ps_start_utt(m_decoder);
    // The last flag says that this is the whole utterance; feed() passes FALSE there because more
    // may follow.
    ps_process_raw(m_decoder, samples, count, FALSE, TRUE);
    ps_end_utt(m_decoder);
    return partial();
}

void Transcriber::begin()
{
    if (!m_decoder) return;
    // PocketSphinx cannot start an utterance inside another, so one left open is closed first.
    if (m_inUtterance) ps_end_utt(m_decoder);
    m_inUtterance = ps_start_utt(m_decoder) == 0;
}

void Transcriber::feed(const std::int16_t* samples, std::size_t count)
{
    if (m_inUtterance && count > 0) ps_process_raw(m_decoder, samples, count, FALSE, FALSE);
}

QString Transcriber::partial()
{
    if (!m_decoder) return QString();
    std::int32_t score = 0;
    const char* hypothesis = ps_get_hyp(m_decoder, &score);
    // The hypothesis is null when nothing has been recognised.
    return hypothesis ? QString::fromUtf8(hypothesis).trimmed() : QString();
}

QString Transcriber::end()
{
    // A second end() gives empty text, not the earlier words again.
    if (!m_inUtterance) return QString();
    m_inUtterance = false;
    ps_end_utt(m_decoder);
    return partial();
}

}  // namespace pelmar::service
