/*
 * Copies at most 15 bytes into a zeroed buffer, because pthread_setname_np refuses longer names.
 */
#include "platform/thread_name.h"

#include <cstring>
#include <pthread.h>

namespace pelmar {

void setCurrentThreadName(const char* name)
{
    char shortName[16] = {};
    std::strncpy(shortName, name, sizeof shortName - 1);
    pthread_setname_np(pthread_self(), shortName);
}

}  // namespace pelmar
