#pragma once
// Time stamps for the latency benchmark: with --log-timing the service prints a line
// "timing EVENT EPOCH_MS SESSION" on standard output when a dictation's request arrives or its
// answer is ready. Off by default; nothing else reads them.

#include <QString>

namespace pelmar::service {

void setTimingLog(bool on);
void timingMark(const char* event, const QString& session);

}  // namespace pelmar::service
