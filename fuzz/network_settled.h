// Deadline timers live on the network thread, and an ended context's timer
// is released there after the input has returned. libFuzzer then sees more
// allocations than frees in the input and scans the whole heap for a leak
// after each one, which costs ten times the input itself. Waiting here
// until the thread has run the release, and then the cancelled wait it
// queues, balances every input again; a real leak is still reported.
#pragma once

#include <future>

#include "core/base/network_thread.h"

namespace vardel::fuzzing {

// The second post joins the queue behind whatever the first one's
// predecessors queued while they ran; one wake-up each way.
inline void waitForNetworkThread() {
  std::promise<void> settled;
  postToNetwork([&settled] { postToNetwork([&settled] { settled.set_value(); }); });
  settled.get_future().wait();
}

}  // namespace vardel::fuzzing
