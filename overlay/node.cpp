/*
 * Turns C++ calls into calls on the Go bridge's C functions, with an integer handle standing for
 * the node. Start obtains the handle, the constructor reads the address once, and the destructor
 * closes the node before it releases the handle. Texts that the bridge returns are freed here,
 * errors in bridgeError and the peer table in Peers. Close sets closed_ once; from then on the
 * methods that test it return empty, false or do nothing, while Read, Write, Route and WarmRoute
 * leave the answer to the bridge.
 */
#include "overlay/node.h"

#include <algorithm>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdlib>

#include "libvardelbridge.h"

namespace vardel::overlay {

namespace {
// Takes an error text that the bridge allocated.
Error bridgeError(char* text) {
  // The Error is built before the text is freed. Null is fine in both steps: it selects the
  // fallback message, and free ignores it.
  Error e(text != nullptr ? text : "overlay node failed");
  std::free(text);
  return e;
}
}  // namespace

Result<std::unique_ptr<Node>> Node::Start(std::span<const std::uint8_t, 32> seed,
                                          const std::vector<std::string>& peers) {
  std::vector<char*> list;
  list.reserve(peers.size());
  for (const auto& p : peers) list.push_back(const_cast<char*>(p.c_str()));
  uintptr_t handle = 0;
  std::uint8_t key[32];
  std::copy(seed.begin(), seed.end(), key);
  // A returned text means failure, so no Node is made and nothing is released for the handle.
  if (char* err = vb_start(key, list.data(), static_cast<int>(list.size()), &handle)) {
    return fail(bridgeError(err));
  }
  return std::unique_ptr<Node>(new Node(handle));
}

GoRuntime goRuntime() {
  std::uint64_t heap = 0, goroutines = 0, threads = 0;
  vb_runtime(&heap, &goroutines, &threads);
  return {heap, goroutines, threads};
}

void releaseGoMemory() { vb_release_memory(); }

std::string shownPeerUri(std::string_view uri) {
  if (auto parsed = boost::urls::parse_uri(uri)) {
    boost::urls::url u(*parsed);
    u.remove_userinfo();
    u.remove_query();
    u.remove_fragment();
    return std::string(u.buffer());
  }
  // Not a URI by RFC 3986 (the node refused it, or it came in as typed):
  // cut at the query or fragment and leave out anything up to an '@' of
  // the authority all the same.
  std::string_view rest = uri.substr(0, std::min(uri.find('?'), uri.find('#')));
  std::string_view scheme;
  if (const auto colon = rest.find("://"); colon != std::string_view::npos) {
    scheme = rest.substr(0, colon + 3);
    rest.remove_prefix(colon + 3);
  }
  const auto authorityEnd = std::min(rest.find('/'), rest.size());
  // The last '@' counts, since a password typed as it is may hold one; an '@' in the path lies
  // beyond authorityEnd and stays.
  if (const auto at = rest.substr(0, authorityEnd).rfind('@'); at != std::string_view::npos) {
    rest.remove_prefix(at + 1);
  }
  return std::string(scheme) + std::string(rest);
}

std::vector<PeerState> Node::Peers() const {
  std::vector<PeerState> peers;
  if (closed_) return peers;
  char* text = vb_peers(handle_);
  if (!text) return peers;
  boost::system::error_code ec;
  const boost::json::value table = boost::json::parse(text, ec);
  std::free(text);
  if (ec || !table.is_array()) return peers;
  for (const auto& row : table.get_array()) {
    const auto* o = row.if_object();
    if (!o) continue;
    // A field that is absent or of the wrong type keeps its default, so one odd value does not
    // cost the whole row.
    PeerState p;
    if (const auto* v = o->if_contains("uri"); v && v->is_string()) p.uri = shownPeerUri(v->get_string());
    if (const auto* v = o->if_contains("up"); v && v->is_bool()) p.up = v->get_bool();
    const auto number = [&](const char* key, auto& out) {
      if (const auto* v = o->if_contains(key); v && v->is_number()) {
        boost::system::error_code bad;
        // Fails when the field's type cannot hold the number exactly, such as -1 for an unsigned
        // one.
        const auto n = v->to_number<std::remove_reference_t<decltype(out)>>(bad);
        if (!bad) out = n;
      }
    };
    std::int64_t rttUs = 0;
    number("latency_us", rttUs);
    p.rtt = std::chrono::microseconds(rttUs);
    number("rx", p.received);
    number("tx", p.sent);
    peers.push_back(std::move(p));
  }
  return peers;
}

// Fetched once, so the address stays available after Close.
Node::Node(std::uintptr_t handle) : handle_(handle) { vb_address(handle_, address_.data()); }

Node::~Node() {
  Close();
  vb_release(handle_);
}

std::string Node::Address() const {
  boost::asio::ip::address_v6::bytes_type b;
  std::copy(address_.begin(), address_.end(), b.begin());
  return boost::asio::ip::address_v6(b).to_string();
}

void Node::RetryPeers() {
  if (!closed_) vb_retry_peers(handle_);
}

Node::RouteState Node::Route(const std::array<std::uint8_t, 16>& address) const {
  std::uint8_t a[16];
  std::copy(address.begin(), address.end(), a);
  const int bits = vb_route_state(handle_, a);
  return {(bits & VB_PEER_UP) != 0, (bits & VB_LOOKUP_READY) != 0, (bits & VB_PATH_KNOWN) != 0,
          (bits & VB_SESSION) != 0};
}

void Node::WarmRoute(const std::array<std::uint8_t, 16>& address) {
  std::uint8_t a[16];
  std::copy(address.begin(), address.end(), a);
  vb_warm_route(handle_, a);
}

std::vector<OverlayMilestone> Node::Milestones() const {
  std::vector<OverlayMilestone> out;
  if (closed_) return out;
  std::int64_t ago[VB_STEP_COUNT];
  const auto now = std::chrono::steady_clock::now();
  if (vb_warm_steps(handle_, ago) != VB_STEP_COUNT) return out;
  // Entry i must name the step that the bridge reports in ago[i].
  static constexpr std::string_view kNames[VB_STEP_COUNT] = {kPeerUp,  kLookupSent, kPathKnown, kSessionUp,
                                                             kKickSent, kFirstReply, kFirstAnswer};
  for (int i = 0; i < VB_STEP_COUNT; ++i) {
    // Ages are in nanoseconds, and a negative one is left out. With now at 10 s, an age of
    // 2000000000 gives 8 s.
    if (ago[i] >= 0) out.push_back({kNames[i], now - std::chrono::nanoseconds(ago[i])});
  }
  return out;
}

Result<std::size_t> Node::Read(std::span<std::uint8_t> buffer) {
  char* err = nullptr;
  const int n = vb_read(handle_, buffer.data(), static_cast<int>(buffer.size()), &err);
  if (n < 0) return fail(bridgeError(err));
  return static_cast<std::size_t>(n);
}

Result<std::size_t> Node::Write(std::span<const std::uint8_t> packet) {
  char* err = nullptr;
  const int n = vb_write(handle_, const_cast<std::uint8_t*>(packet.data()),
                         static_cast<int>(packet.size()), &err);
  if (n < 0) return fail(bridgeError(err));
  return static_cast<std::size_t>(n);
}

void Node::PauseReads() {
  if (!closed_) vb_pause_reads(handle_);
}

bool Node::ResumeReads(std::chrono::milliseconds limit) {
  if (closed_) return false;
  return vb_resume_reads(handle_, static_cast<int>(limit.count())) != 0;
}

void Node::Close() {
  // The exchange lets one caller through, so vb_close runs once even when Close is called again or
  // by the destructor.
  if (!closed_.exchange(true)) vb_close(handle_);
}

}  // namespace vardel::overlay
