// Gives the C library's free memory back to the system now and then. The
// packet stacks allocate buffers on their reader threads and free them on
// the network thread, so glibc's per-thread arenas keep freed pages inside
// their heaps: over hours of traffic the process's RSS crept up by a few
// MiB that were free but never returned. malloc_trim releases them.
#pragma once

#include <functional>

#include "core/base/context.h"

namespace vardel::linuxhost {

// Two arenas for the whole process, set before any thread starts. With one
// per thread (up to eight per core) every reader, writer and short-lived
// start thread kept freed pages of its own: a 45-minute soak showed the
// idle RSS about 4 MiB lower and no longer creeping with two.
void limitArenas();

// Also runs `alsoRelease` at each trim: the Go runtime keeps freed heap
// pages for minutes unless asked.
class MemoryTrim {
 public:
  explicit MemoryTrim(Clock::duration every, std::function<void()> alsoRelease = {})
      : every_(every), alsoRelease_(std::move(alsoRelease)) {}
  // Trims when `every` has passed since the last trim; call from one thread.
  void tick(Clock::time_point now);

 private:
  const Clock::duration every_;
  const std::function<void()> alsoRelease_;
  Clock::time_point last_{};
};

}  // namespace vardel::linuxhost
