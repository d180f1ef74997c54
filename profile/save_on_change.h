// Saving only what changed: the store last saved (or read from the file)
// is kept, and a save of an equal store writes nothing, so that a connection
// with unchanged settings does not rewrite the file each time.
#pragma once

#include <functional>
#include <optional>
#include <utility>

#include "core/base/error.h"
#include "core/profile/profile.h"

namespace vardel::profile {

class SaveOnChange {
 public:
  using SaveFunc = std::function<Status(const Store&)>;
  explicit SaveOnChange(SaveFunc save) : save_(std::move(save)) {}

  // The file holds `store` (it was just read from it).
  void onDisk(const Store& store) { last_ = store; }

  Status save(const Store& store) {
    if (last_ && *last_ == store) return {};
    auto saved = save_(store);
    if (saved) last_ = store;
    return saved;
  }

 private:
  SaveFunc save_;
  std::optional<Store> last_;
};

}  // namespace vardel::profile
