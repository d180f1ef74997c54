/*
 * Serves length-framed DNS queries strictly one at a time: the next is read only after the last
 * reply is written, which keeps replies in query order. The caller must keep the stream alive
 * until the coroutine ends.
 */
#include "core/protocol/dns_tcp.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <tuple>

namespace vardel::protocol {

namespace {
constexpr std::size_t kMinDnsMessage = 12;
}  // namespace

asio::awaitable<void> ServeDnsOverTcp(Stream& conn, DnsAnswerFunc answer) {
  for (;;) {
    std::uint8_t head[2];
    // Completes only with both bytes or an error, so a close between frames also ends the loop
    // here.
    auto [ec, n] = co_await asio::async_read(conn, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const std::size_t length = head[0] << 8 | head[1];
    if (length < kMinDnsMessage) co_return;
    std::vector<std::uint8_t> query(length);
    std::tie(ec, n) = co_await asio::async_read(conn, asio::buffer(query), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto reply = co_await answer(std::move(query));
    // The two-byte prefix cannot express a longer reply.
    if (!reply || reply->size() > 0xFFFF) co_return;
    std::vector<std::uint8_t> framed;
    framed.reserve(reply->size() + 2);
    // High byte first: a 300-byte reply is prefixed 01 2C.
    framed.push_back(static_cast<std::uint8_t>(reply->size() >> 8));
    framed.push_back(static_cast<std::uint8_t>(reply->size() & 0xff));
    framed.insert(framed.end(), reply->begin(), reply->end());
    std::tie(ec, n) = co_await asio::async_write(conn, asio::buffer(framed), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

}  // namespace vardel::protocol
