#pragma once
// Names the calling thread for debuggers and system monitors. Linux keeps 15 characters of a
// name, so "dictation-hotkey" shows there as "dictation-hotke".

namespace pelmar {

void setCurrentThreadName(const char* name);

}  // namespace pelmar
