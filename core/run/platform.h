// What a connection run changes on the machine, one operation per change.
// Each host implements it with its own facilities (Linux: TUN, libnl,
// libnftables; Windows: Wintun, IP Helper, WFP); the run sequence decides
// the order and undoes every change on the way out.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/failure_signal.h"
#include "core/base/packet_device.h"

namespace vardel::run {

// Undoes one change; never fails (failures are ignored on the way out).
using Undo = std::function<void()>;

// The virtual adapter: a packet device that also reports its own breakage.
class Device : public PacketDevice {
 public:
  // Where the first fatal read or write error goes (not the end after
  // Close): the run's signal once it hands one over, until then one of the
  // adapter's own, whose report moves along to the run's.
  FailureSignal& failures() { return *current(); }
  void reportTo(FailureSignalPtr signal) {
    FailureSignalPtr before;
    {
      std::lock_guard lock(failuresMu_);
      before = std::exchange(failures_, signal);
    }
    // A report that raced the hand-over still arrives; `old` lives through
    // its own report.
    before->onReport([signal, old = before.get()] {
      if (auto e = old->first()) signal->report(*e);
    });
  }
  // The interface's name, for messages.
  virtual std::string name() const = 0;
  // The interface's identity for the system's route, address and filter
  // calls: the NET_LUID on Windows, the interface index on Linux.
  virtual std::uint64_t luid() const = 0;

 protected:
  void reportFailure(const Error& e) { current()->report(e); }

 private:
  FailureSignalPtr current() {
    std::lock_guard lock(failuresMu_);
    return failures_;
  }

  std::mutex failuresMu_;
  FailureSignalPtr failures_ = std::make_shared<FailureSignal>();  // failuresMu_
};

// Host routes that keep the peers' own addresses outside the tunnel.
class Bypasses {
 public:
  virtual ~Bypasses() = default;
  // Records a route for `address` through the interface and next hop that
  // the system would use for it now. False when there is none: the address
  // is then skipped. Creates nothing.
  virtual bool add(const boost::asio::ip::address& address) = 0;
  // Creates the recorded routes, or renews those this run created; a route
  // that somebody else had made stays untouched. Stops at the first error.
  virtual Status refresh() = 0;
  // Deletes the routes this run created; reports nothing.
  virtual void remove() = 0;
  // After a network change: looks up again the interface and next hop the
  // system would use for each recorded address (as if the tunnel's routes
  // and ours were not there), and moves the routes this run created onto
  // them (a route somebody else made stays untouched). An address with no
  // route at the moment is skipped until the next call, here and in
  // refresh(): a link that comes and goes must not end the connection.
  // Stops at the first other error.
  virtual Status reroute() { return refresh(); }
};

// One of the overlay node's own links to a peer: the address the node dials
// (a prepared peer's literal host), its port, and UDP for quic peers.
struct PeerEndpoint {
  boost::asio::ip::address address;
  std::uint16_t port = 0;
  bool udp = false;

  friend bool operator==(const PeerEndpoint&, const PeerEndpoint&) = default;
};

// What may still pass outside the tunnel while a run is active.
struct OutsidePermits {
  std::vector<PeerEndpoint> peers;  // the node's links (this process only, where the host can tell)
  bool allowLan = true;  // private and link-local ranges, unique-local IPv6, link multicast; never DNS
};

class Platform {
 public:
  virtual ~Platform() = default;
  // Work before the machine is touched (the Windows driver); each progress
  // text becomes a status report.
  virtual Status prepare(const ContextPtr& ctx, const std::function<void(const std::string&)>& progress) {
    (void)ctx;
    (void)progress;
    return {};
  }
  // The system's name resolver: every IPv4 and IPv6 address of `host`, in
  // the resolver's order; an address literal gives itself.
  virtual Result<std::vector<boost::asio::ip::address>> resolve(const ContextPtr& ctx, const std::string& host);
  virtual std::unique_ptr<Bypasses> newBypasses() = 0;
  // Blocks DNS (TCP and UDP port 53) leaving through every interface, the
  // adapter-to-be included, while the run connects (loopback as protectDNS
  // leaves it). The client's own lookups are done by then; applications'
  // fail instead of leaving by the physical link. The run undoes it once
  // protectDNS holds, and protectDNS must not rely on it: undoing it leaves
  // protectDNS's block in place.
  virtual Result<Undo> blockDNS() = 0;
  // The kill switch: from here until the Undo runs, no packet leaves or
  // arrives through any interface but loopback, except the node's links to
  // its peers, DHCP (v4 and v6), IPv6 neighbour discovery and router
  // solicitation, and the local network when `permits.allowLan` is on (DNS,
  // ports 53 and 853, never even there). The adapter passes only once
  // permitDevice says so. Where the host can, the block dies with the
  // process (Windows: a dynamic WFP session).
  virtual Result<Undo> blockOutside(const OutsidePermits& permits) = 0;
  // Lets everything through the adapter past blockOutside's block.
  virtual Result<Undo> permitDevice(Device& device) = 0;
  // Creates the virtual adapter.
  virtual Result<std::shared_ptr<Device>> openDevice() = 0;
  // Addresses, MTU and interface settings of the fresh adapter.
  virtual Status configureDevice(const ContextPtr& ctx, Device& device) = 0;
  // Blocks DNS (TCP and UDP port 53) leaving through any other interface;
  // where blockDNS's block is in place, there is no moment without one.
  virtual Result<Undo> protectDNS(Device& device) = 0;
  // The four half-space routes (0.0.0.0/1, 128.0.0.0/1, ::/1, 8000::/1)
  // into the adapter; on failure none of them is left.
  virtual Result<Undo> installRoutes(Device& device) = 0;
  // Points the system's resolver at the tunnel.
  virtual Result<Undo> setDNS(const ContextPtr& ctx, Device& device) = 0;
  virtual void flushDNS() = 0;
  // Calls `changed` (from any thread, possibly several times for one
  // change) whenever the machine's routes or interfaces change or it
  // resumes from sleep, until the returned Undo runs; the Undo waits for a
  // call in progress. Changes the run makes itself (the adapter, its routes,
  // the bypass routes) are best left out where that is cheap, since the run
  // answers a change by writing the bypass routes again.
  virtual Result<Undo> watchNetwork(std::function<void()> changed) {
    (void)changed;
    return Undo([] {});
  }
};

}  // namespace vardel::run
