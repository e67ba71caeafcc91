#pragma once
// Speech decoders shared by every transcription: a chunk's, a finish's tail and a live
// stream's. Loading the model takes most of a second, so decoders are kept once made, and the
// pool makes as many as the service expects to use at once ahead of time, on a thread of its
// own, so no one waits for the model; when more are in use than that, it makes one in reserve.
//
// Thread rule: any thread; each decoder taken is used by its taker alone until given back.

#include "transcriber.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace pelmar::service {

class DecoderPool {
public:
    // `first` (ready) is the first decoder.
    explicit DecoderPool(std::unique_ptr<Transcriber> first);
    ~DecoderPool();
    DecoderPool(const DecoderPool&) = delete;
    DecoderPool& operator=(const DecoderPool&) = delete;

    // Makes decoders on the pool's own thread until `count` exist, in use or idle.
    void prepare(std::size_t count);
    // An idle decoder, or a new one; none when the model cannot be loaded.
    std::unique_ptr<Transcriber> take();
    void giveBack(std::unique_ptr<Transcriber> decoder);

    // A decoder taken for one use, given back when it goes.
    class Lease {
    public:
        explicit Lease(DecoderPool& pool) : m_pool(pool), m_decoder(pool.take()) {}
        ~Lease() { m_pool.giveBack(std::move(m_decoder)); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Transcriber* operator->() const { return m_decoder.get(); }
        explicit operator bool() const { return m_decoder != nullptr; }

    private:
        DecoderPool& m_pool;
        std::unique_ptr<Transcriber> m_decoder;
    };

private:
    void makeAhead();
    bool wantsOne() const;  // under the mutex

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<std::unique_ptr<Transcriber>> m_idle;
    std::size_t m_lent = 0;
    std::size_t m_planned = 1;  // decoders expected in use at once
    bool m_loads = true;        // false once the model failed to load
    bool m_stopping = false;
    std::thread m_maker;
};

}  // namespace pelmar::service
