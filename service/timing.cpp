/*
 * Prints time stamps while an atomic switch is on, so threads can set and test it without a lock.
 */
#include "timing.h"

#include <QDateTime>

#include <atomic>
#include <cstdio>

namespace pelmar::service {
namespace {

std::atomic<bool> g_timing{false};

}  // namespace

void setTimingLog(bool on) { g_timing = on; }

void timingMark(const char* event, const QString& session)
{
    if (!g_timing) return;
    std::printf("timing %s %lld %s\n", event, static_cast<long long>(QDateTime::currentMSecsSinceEpoch()), session.toUtf8().constData());
    // Output to a pipe is buffered in blocks; flushing lets a reader see the line at once.
    std::fflush(stdout);
}

}  // namespace pelmar::service
