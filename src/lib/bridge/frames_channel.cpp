#include "bridge/frames_channel.h"

#include "bridge/bridge.h"

#include <QCoreApplication>

namespace pelmar {

FramesChannel::FramesChannel(QPointer<Bridge> bridge, std::uint32_t id,
                             std::shared_ptr<std::atomic<bool>> pageAlive)
    : m_bridge(std::move(bridge)), m_id(id), m_pageAlive(std::move(pageAlive))
{
}

bool FramesChannel::send(QByteArray bytes) const
{
    if (!m_pageAlive || !m_pageAlive->load(std::memory_order_acquire)) return false;
    // The application object outlives every window, so it is a safe context to post to from
    // any thread; the bridge itself is looked at only on the main thread.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [bridge = m_bridge, id = m_id, alive = m_pageAlive, bytes = std::move(bytes)] {
            if (bridge && alive->load(std::memory_order_acquire)) bridge->deliverFrame(id, bytes);
        },
        Qt::QueuedConnection);
    return true;
}

}  // namespace pelmar
