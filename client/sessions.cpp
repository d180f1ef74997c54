#include "client/sessions.h"

#include "core/engine/settings.h"
#include "overlay/node.h"

namespace vardel::client {

namespace {

// The engine's session behind the run's interface. It keeps the node's
// pointer (the session's stack owns the node) so that the run reaches the
// node's peers in one call.
class EngineSession final : public run::Session {
 public:
  EngineSession(std::shared_ptr<engine::Session> s, OverlayNode* node) : s_(std::move(s)), node_(node) {}
  std::string Address() const override { return s_->Address(); }
  Status Probe() override { return s_->Probe(); }
  Status AttachDevice(std::unique_ptr<PacketDevice> device) override { return s_->AttachDevice(std::move(device)); }
  std::string Diagnostics() const override { return s_->Diagnostics(); }
  run::Traffic TrafficNow() const override {
    const auto c = s_->counters();
    return {c.uploaded, c.downloaded, node_->Peers()};
  }
  // The node does nothing once the session closed it.
  void RetryPeers() override { node_->RetryPeers(); }
  std::vector<OverlayMilestone> OverlayMilestones() const override { return node_->Milestones(); }
  void Close() override { s_->Close(); }

 private:
  std::shared_ptr<engine::Session> s_;
  OverlayNode* node_;  // lives as long as s_
};

struct Started {
  std::shared_ptr<engine::Session> session;
  OverlayNode* node;
};

// The node comes from `keeper` when there is one (the desktop program's),
// else it is the session's own.
Result<Started> start(std::string_view text, engine::SessionOptions options, NodeKeeper* keeper) {
  auto settings = engine::parseSettings(text);
  if (!settings) return fail(settings.error());
  Result<std::unique_ptr<OverlayNode>> node = fail("no node");
  if (keeper) {
    node = keeper->lend(settings->seed, settings->raw.Peers);
  } else if (auto own = overlay::Node::Start(settings->seed, settings->raw.Peers)) {
    node = std::move(*own);
  } else {
    node = fail(own.error());
  }
  if (!node) return fail(node.error());
  OverlayNode* view = node->get();
  auto session = engine::Session::NewSession(std::move(*node), *settings, std::move(options));
  if (!session) return fail(session.error());
  return Started{std::move(*session), view};
}

}  // namespace

Result<std::shared_ptr<engine::Session>> startSession(std::string_view settings, engine::SessionOptions options) {
  auto started = start(settings, std::move(options), nullptr);
  if (!started) return fail(started.error());
  return std::move(started->session);
}

run::SessionFactory engineSessions(engine::SessionOptions options, std::shared_ptr<NodeKeeper> keeper) {
  return [options, keeper](const std::string& settings, FailureSignalPtr failures) -> Result<std::shared_ptr<run::Session>> {
    auto sessionOptions = options;
    sessionOptions.failures = std::move(failures);
    auto started = start(settings, std::move(sessionOptions), keeper.get());
    if (!started) return fail(started.error());
    return std::shared_ptr<run::Session>(std::make_shared<EngineSession>(std::move(started->session), started->node));
  };
}

}  // namespace vardel::client
