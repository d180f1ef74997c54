// Connecting one saved profile, the same for every host program: load the
// store, pick the profile (saving a new selection), clear what a killed
// run left behind, run the connection, and say how it ended. The host
// supplies the machine (a run::Platform) and its own hooks around the run.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/profile/profile.h"
#include "core/run/platform.h"
#include "core/run/run.h"

namespace vardel::client {

// The profile's index for a 1-based list number ("1" to the count).
std::optional<std::size_t> parseNumber(const std::string& text, std::size_t count);
// The selected profile's index; the first when the selection is out of range.
std::size_t selectedIndex(const profile::Store& store);

enum class PickProblem {
  LoadFailed,     // the store could not be read; `error` says why
  NoProfiles,     // the store holds none
  NoSuchProfile,  // the number names none
  SaveFailed,     // the new selection could not be saved; `error` says why
};
struct PickError {
  PickProblem problem;
  Error error;
};

struct Choice {
  std::string seed;
  profile::Profile profile;
  profile::Settings options;  // the store's switches ("allow LAN" among them)
};

// Loads the store and takes the profile with list number `number`, which
// becomes the selected one, or the selected one when there is no number.
std::expected<Choice, PickError> pick(const std::optional<std::string>& number);

// What a host does around the run.
class Host {
 public:
  virtual ~Host() = default;
  // Removes what an earlier run that was killed left behind; one line per
  // kind of thing found.
  virtual std::vector<std::string> clearLeftovers() { return {}; }
  virtual void leftover(const std::string& line) { (void)line; }
  // Just before the run; an error ends the connect without running.
  virtual Status starting() { return {}; }
  // After the run, however it ended.
  virtual void finished() {}
};

struct Outcome {
  enum class Kind {
    Stopped,     // the caller cancelled, or the run ended cleanly
    Failed,      // the run failed: `error` is its error
    NotStarted,  // Host::starting failed: `error` is its error
  };
  Kind kind;
  std::optional<Error> error;
};

// A run's result as the user sees it: any end after the caller's own
// cancellation is a stop.
Outcome outcome(const ContextPtr& ctx, const Status& result);

// Clears the leftovers, then runs the connection of `config` on `platform`,
// with the engine's sessions (engineSessions()) when it names none.
Outcome connect(const ContextPtr& ctx, run::Platform& platform, Host& host, const run::StatusFunc& status,
                const run::Config& config);

}  // namespace vardel::client
