// Conversions between lwIP's addresses and our endpoints, kept binary from
// the pcb to the relay. (Apart from lwip_glue.h: lwIP's own build does not
// see Boost.)
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <cstring>

#include "core/base/endpoint.h"

extern "C" {
#include "lwip/ip_addr.h"
}

namespace vardel::packetstack {

// lwIP keeps both families in network byte order; so do Asio's bytes.
inline boost::asio::ip::address fromLwip(const ip_addr_t& a) {
  if (IP_IS_V4_VAL(a)) {
    boost::asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &ip_2_ip4(&a)->addr, 4);
    return boost::asio::ip::address_v4(b);
  }
  boost::asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), ip_2_ip6(&a)->addr, 16);
  return boost::asio::ip::address_v6(b);
}

inline Endpoint fromLwip(const ip_addr_t& a, std::uint16_t port) { return Endpoint{fromLwip(a), port}; }

inline ip_addr_t toLwip(const boost::asio::ip::address& a) {
  ip_addr_t out;
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    IP_ADDR4(&out, b[0], b[1], b[2], b[3]);
  } else {
    const auto b = a.to_v6().to_bytes();
    std::uint32_t w[4];
    std::memcpy(w, b.data(), 16);
    IP_ADDR6(&out, w[0], w[1], w[2], w[3]);
    ip6_addr_clear_zone(ip_2_ip6(&out));
  }
  return out;
}
}  // namespace vardel::packetstack
