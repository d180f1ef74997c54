// One direction of a relay between two packet-stack connections, moved on
// the network thread below the Stream interface: the source's received
// pbufs go straight into the sink's send queue, and the source's window
// opens only as the sink takes its bytes, so the sink's send buffer is the
// only buffer and a slow sink slows the source.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/base/stream.h"

namespace vardel::packetstack {

class TcpConn;
class TcpState;

struct PipeResult {
  std::uint64_t bytes = 0;  // taken by the sink
  // How the source ended: eof, operation_aborted once closed, or its error
  // (reset, aborted, timed out). Empty when the sink failed first.
  error_code readEnd;
  // The sink failed while bytes were waiting for it.
  error_code writeError;
};

// Moves `from`'s bytes into `to`, after `ahead` (bytes of `from` that were
// read before). Ends at the source's end or the sink's failure; a Close of
// either side, from any thread, ends it at once. Run on the network thread;
// the two connections outlive it.
asio::awaitable<PipeResult> Pipe(TcpConn& from, TcpConn& to, std::string ahead);

// The running pipe, held by both connections' states until it ends.
class TcpPipe : public std::enable_shared_from_this<TcpPipe> {
 public:
  using Handler = asio::any_completion_handler<void(PipeResult)>;
  TcpPipe(std::shared_ptr<TcpState> from, std::shared_ptr<TcpState> to, std::string ahead, Handler done);
  // Takes over the source's received bytes and the sink's sending.
  void start();
  // Moves what it can and ends the pipe when the source or the sink is
  // done; called whenever either side's state changes.
  void pump();

 private:
  void finish(error_code readEnd, error_code writeError);
  // Hands the bytes waiting into the sink as far as it has room.
  error_code move();

  std::shared_ptr<TcpState> from_, to_;
  std::string ahead_;
  std::size_t aheadTaken_ = 0;
  PipeResult result_;
  std::optional<Handler> done_;
};

}  // namespace vardel::packetstack
