// What a killed run left, undone from its journal (journal.h): by the
// guardian when the client dies without saying it is done, and by the next
// connect when the guardian was killed too. Newest record first, as the run
// itself would have undone them; a thing already gone is fine.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "linux/journal.h"
#include "linux/rtnl.h"

namespace vardel::linuxhost {

// Undoes one record's change: true when it was there and is gone now,
// false when there was nothing to undo.
using UndoAction = std::function<Result<bool>(const UndoRecord&)>;

// The undo of each kind of record on this machine.
UndoAction machineUndo(Netlink& nl);

// Replays the journal at `path` with `undo`, then keeps in it only the
// records whose undo failed (for the next try; no file when none). A line
// the reader refuses is acted on never and lost never: it moves to
// "PATH.refused". Returns one line per kind of thing found.
std::vector<std::string> replayJournal(const std::filesystem::path& path, const UndoAction& undo);

}  // namespace vardel::linuxhost
