// A numeric "host" and port as a socket address for the kernel's sockets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace vardel::testing {

// Builds the address, length and family that socket calls need from a numeric host and a port, in
// storage large enough for either IP version.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_UNSPEC;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

inline SocketAddress socketAddress(const std::string& host, int port) {
  SocketAddress a;
  // A colon occurs in IPv6 literals but not in IPv4 ones, so it decides the family. The host must
  // come without brackets or a port, which inet_pton does not accept.
  if (host.find(':') != std::string::npos) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr);
    a.length = sizeof *v6;
    a.family = AF_INET6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &v4->sin_addr);
    a.length = sizeof *v4;
    a.family = AF_INET;
  }
  return a;
}

}  // namespace vardel::testing
