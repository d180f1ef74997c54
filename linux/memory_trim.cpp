/*
 * Caps glibc's malloc arenas and trims its heap at most once per interval, after the caller's
 * release.
 */
#include "linux/memory_trim.h"

#include <malloc.h>

namespace vardel::linuxhost {

void limitArenas() { mallopt(M_ARENA_MAX, 2); }

void MemoryTrim::tick(Clock::time_point now) {
  if (now - last_ < every_) return;
  last_ = now;
  if (alsoRelease_) alsoRelease_();
  malloc_trim(0);
}

}  // namespace vardel::linuxhost
