#include "decoder_pool.h"

#include <algorithm>

namespace pelmar::service {

DecoderPool::DecoderPool(std::unique_ptr<Transcriber> first)
{
    if (first && first->ready()) m_idle.push_back(std::move(first));
    m_maker = std::thread([this] { makeAhead(); });
}

DecoderPool::~DecoderPool()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_maker.join();
}

void DecoderPool::prepare(std::size_t count)
{
    {
        std::lock_guard lock(m_mutex);
        m_planned = std::max<std::size_t>(count, 1);
    }
    m_wake.notify_all();
}

bool DecoderPool::wantsOne() const
{
    return m_loads && (m_idle.size() + m_lent < m_planned || m_idle.empty());
}

void DecoderPool::makeAhead()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopping || wantsOne(); });
        if (m_stopping) return;
        lock.unlock();
        auto decoder = std::make_unique<Transcriber>();
        lock.lock();
        // A model that does not load now will not later: takers try their own and fail.
        if (decoder->ready()) m_idle.push_back(std::move(decoder));
        else m_loads = false;
    }
}

std::unique_ptr<Transcriber> DecoderPool::take()
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_idle.empty()) {
            std::unique_ptr<Transcriber> decoder = std::move(m_idle.back());
            m_idle.pop_back();
            ++m_lent;
            if (wantsOne()) m_wake.notify_all();
            return decoder;
        }
    }
    auto decoder = std::make_unique<Transcriber>();
    if (!decoder->ready()) return nullptr;
    std::lock_guard lock(m_mutex);
    ++m_lent;
    return decoder;
}

void DecoderPool::giveBack(std::unique_ptr<Transcriber> decoder)
{
    if (!decoder) return;
    std::unique_ptr<Transcriber> surplus;  // freed after the lock: freeing a model takes a while
    {
        std::lock_guard lock(m_mutex);
        --m_lent;
        // Kept: what the plan expects in use at once, and one in reserve.
        if (m_idle.size() + m_lent < m_planned + 1) m_idle.push_back(std::move(decoder));
        else surplus = std::move(decoder);
    }
}

}  // namespace pelmar::service
