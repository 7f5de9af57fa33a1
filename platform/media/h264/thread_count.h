#pragma once

#include <sched.h>

#include <algorithm>

namespace vorlane::h264_internal {

// Worker threads for a codec: the CPUs this process may run on, at most `limit`, so a program
// pinned to one core gets one thread.
inline int codecThreadCount(int limit) {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cpus = 1;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    cpus = CPU_COUNT(&set);
  }
  return std::clamp(cpus, 1, limit);
}

}  // namespace vorlane::h264_internal
