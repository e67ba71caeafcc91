#pragma once
// An ordered, one-way stream of byte buffers from the host to the page that created it.
//
// Thread rule: send() may be called from any thread, including an audio callback; it copies
// the bytes into one queued call and never blocks. Messages sent from one thread arrive in
// the order sent. Once the page that made the channel reloads or its window goes, send()
// answers false and drops the bytes.

#include <QByteArray>
#include <QPointer>

#include <atomic>
#include <cstdint>
#include <memory>

namespace pelmar {

class Bridge;

class FramesChannel {
public:
    FramesChannel(QPointer<Bridge> bridge, std::uint32_t id, std::shared_ptr<std::atomic<bool>> pageAlive);

    bool send(QByteArray bytes) const;
    std::uint32_t id() const { return m_id; }

private:
    QPointer<Bridge> m_bridge;
    std::uint32_t m_id;
    std::shared_ptr<std::atomic<bool>> m_pageAlive;
};

}  // namespace pelmar
