// The Go runtime's memory, process-wide (one runtime serves every node).
#pragma once

namespace vardel::overlay {

// Collects garbage and returns the Go heap's free pages to the system now.
// Costs one collection: call it now and then (the hosts do it with their
// periodic trim of the C library's heap), not per packet.
void releaseGoMemory();

}  // namespace vardel::overlay
