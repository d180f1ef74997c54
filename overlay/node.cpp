#include "overlay/node.h"

#include <boost/asio/ip/address_v6.hpp>
#include <cstdlib>

#include "libvardelbridge.h"

namespace vardel::overlay {

namespace {
// Takes an error text that the bridge allocated.
Error bridgeError(char* text) {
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
  if (char* err = vb_start(key, list.data(), static_cast<int>(list.size()), &handle)) {
    return fail(bridgeError(err));
  }
  return std::unique_ptr<Node>(new Node(handle));
}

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

void Node::Close() {
  if (!closed_.exchange(true)) vb_close(handle_);
}

}  // namespace vardel::overlay
