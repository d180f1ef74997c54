/*
 * Turns an optional list number into a stored profile, and runs a ready config between the host's
 * hooks. The two halves, pick and connect, share no state here. Failures come back as values: a
 * PickError from pick, an Outcome from connect.
 */
#include "client/client.h"

#include "client/sessions.h"
#include "profile/store.h"

namespace vardel::client {

std::optional<std::size_t> parseNumber(const std::string& text, std::size_t count) {
  // Digits only, as std::stoul would also take signs and leading spaces; six at most, so it cannot
  // overflow and throw.
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const auto n = static_cast<std::size_t>(std::stoul(text));
  // With a count of 3, "3" gives index 2, while "0" and "4" give nothing.
  if (n < 1 || n > count) return std::nullopt;
  return n - 1;
}

std::size_t selectedIndex(const profile::Store& store) {
  // The sign is tested first: cast to size_t, -1 would become huge. An empty store also gives 0,
  // so pick rules that out beforehand.
  if (store.Selected < 0 || static_cast<std::size_t>(store.Selected) >= store.Profiles.size()) return 0;
  return static_cast<std::size_t>(store.Selected);
}

std::expected<Choice, PickError> pick(const std::optional<std::string>& number) {
  auto store = profile::Load();
  if (!store) return std::unexpected(PickError{PickProblem::LoadFailed, store.error()});
  if (store->Profiles.empty()) return std::unexpected(PickError{PickProblem::NoProfiles, Error()});
  std::size_t index = selectedIndex(*store);
  if (number) {
    auto n = parseNumber(*number, store->Profiles.size());
    if (!n) return std::unexpected(PickError{PickProblem::NoSuchProfile, Error()});
    index = *n;
    if (store->Selected != static_cast<std::int64_t>(index)) {
      store->Selected = static_cast<std::int64_t>(index);
      if (auto ok = profile::Save(*store); !ok) return std::unexpected(PickError{PickProblem::SaveFailed, ok.error()});
    }
  }
  return Choice{store->Seed, store->Profiles[index], store->Options};
}

Outcome outcome(const ContextPtr& ctx, const Status& result) {
  if (result || ctx->done()) return {Outcome::Kind::Stopped, std::nullopt};
  return {Outcome::Kind::Failed, result.error()};
}

Outcome connect(const ContextPtr& ctx, run::Platform& platform, Host& host, const run::StatusFunc& status,
                const run::Config& config) {
  for (const auto& line : host.clearLeftovers()) host.leftover(line);
  // finished() is not called on this path.
  if (auto ok = host.starting(); !ok) return {Outcome::Kind::NotStarted, ok.error()};
  run::Config withSessions = config;
  // A factory already set by the caller stays.
  if (!withSessions.newSession) withSessions.newSession = engineSessions();
  auto result = run::Run(ctx, platform, status, withSessions);
  host.finished();
  return outcome(ctx, result);
}

}  // namespace vardel::client
