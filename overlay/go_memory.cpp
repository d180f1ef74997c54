/*
 * Passes the call straight on to the Go bridge library.
 */
#include "overlay/go_memory.h"

#include "libvardelbridge.h"

namespace vardel::overlay {

void releaseGoMemory() { vb_release_memory(); }

}  // namespace vardel::overlay
