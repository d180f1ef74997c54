// Reading one HTTP/1.1 answer off any stream: interim 1xx answers skipped,
// the head, then the body up to a limit. The HTTPS client reads over TLS;
// keeping this apart lets the same parsing be exercised on plain bytes.
#pragma once

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cstddef>
#include <optional>
#include <string>

#include "core/protocol/https_client.h"

namespace vardel::protocol {

// How reading one answer ended.
struct AnswerRead {
  boost::system::error_code ec;  // the read error, if any
  bool headerDone = false;       // the final answer's head arrived
  bool gotSome = false;          // some bytes of an answer arrived (before an error in the head)
  bool done = false;             // the whole message arrived
  bool keepAlive = false;        // the server lets the connection serve another request
  HttpResponse response;         // status, reason, fields, body; `truncated` when the body was cut at the limit
};

// Reads into `buffer` (bytes past the answer stay in it). With `head`, the
// answer has no body whatever its fields say.
template <class AsyncReadStream>
boost::asio::awaitable<AnswerRead> readAnswer(AsyncReadStream& stream, boost::beast::flat_buffer& buffer, bool head,
                                              std::size_t bodyLimit) {
  namespace http = boost::beast::http;
  constexpr std::size_t kReadChunk = 64 * 1024;
  constexpr auto use = boost::asio::as_tuple(boost::asio::use_awaitable);
  AnswerRead out;
  std::optional<http::response_parser<http::buffer_body>> parser;
  for (;;) {
    parser.emplace();
    parser->body_limit(boost::none);
    if (head) parser->skip(true);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, *parser, use);
    if (ec) {
      out.ec = ec;
      out.gotSome = parser->got_some();
      co_return out;
    }
    const int status = parser->get().result_int();
    if (status < 100 || status >= 200 || status == 101) break;
  }
  out.headerDone = true;

  HttpResponse& response = out.response;
  const auto& answer = parser->get();
  response.status = answer.result_int();
  response.reason = std::string(answer.reason());
  for (const auto& field : answer) {
    response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }

  std::string& body = response.body;
  while (!parser->is_done()) {
    const std::size_t room = bodyLimit - body.size();
    if (room == 0) break;
    const std::size_t chunk = std::min(room, kReadChunk);
    const std::size_t old = body.size();
    if (body.capacity() < old + chunk) body.reserve(std::max(old + chunk, body.capacity() * 2));
    body.resize(old + chunk);
    parser->get().body().data = body.data() + old;
    parser->get().body().size = chunk;
    auto [ec, n] = co_await http::async_read(stream, buffer, *parser, use);
    body.resize(old + chunk - parser->get().body().size);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      out.ec = ec;
      co_return out;
    }
  }
  out.done = parser->is_done();
  response.truncated = !out.done;
  out.keepAlive = out.done && parser->keep_alive();
  co_return out;
}

}  // namespace vardel::protocol
