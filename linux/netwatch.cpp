/*
 * Calls a callback when the machine's links, addresses or routes change, leaving out one named
 * interface and routes with the program's own protocol number. Start joins a netlink socket to the
 * kernel's notification groups, and a thread polls it together with an eventfd used for stopping.
 * Each wake-up drains the waiting messages, counts() decides which matter, and one call covers the
 * whole batch. The callback runs on that thread, which the destructor joins, so it must not
 * destroy the object.
 */
#include "linux/netwatch.h"

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netlink/errno.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "linux/rtnl.h"

namespace vardel::linuxhost {

namespace {

Error nlFailure(std::string_view function, int err) {
  return errorf("%s: %s", function, std::string(nl_geterror(err < 0 ? -err : err)));
}

}  // namespace

Result<std::unique_ptr<NetworkWatch>> NetworkWatch::Start(std::function<void()> changed, std::string ignore) {
  nl_sock* sk = nl_socket_alloc();
  if (!sk) return fail(errnoError(ENOMEM, "nl_socket_alloc"));
  // The failures below go through here, because the socket has no owner until the object is built.
  auto drop = [sk](Error e) {
    nl_socket_free(sk);
    return fail(std::move(e));
  };
  // Notifications carry no sequence numbers of ours.
  nl_socket_disable_seq_check(sk);
  if (int err = nl_connect(sk, NETLINK_ROUTE); err < 0) return drop(nlFailure("nl_connect", err));
  if (int err = nl_socket_add_memberships(sk, RTNLGRP_LINK, RTNLGRP_IPV4_IFADDR, RTNLGRP_IPV6_IFADDR,
                                          RTNLGRP_IPV4_ROUTE, RTNLGRP_IPV6_ROUTE, 0);
      err < 0) {
    return drop(nlFailure("nl_socket_add_memberships", err));
  }
  // loop() reads until -NLE_AGAIN; on a blocking socket the last read would hang and the stop
  // event would go unseen.
  if (int err = nl_socket_set_nonblocking(sk); err < 0) return drop(nlFailure("nl_socket_set_nonblocking", err));
  const int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) return drop(errnoError(errno, "eventfd"));
  return std::unique_ptr<NetworkWatch>(new NetworkWatch(sk, stop, std::move(changed), std::move(ignore)));
}

NetworkWatch::NetworkWatch(nl_sock* sk, int stop, std::function<void()> changed, std::string ignore)
    : sk_(sk), stop_(stop), changed_(std::move(changed)), ignore_(std::move(ignore)) {
  nl_socket_modify_cb(
      sk_, NL_CB_VALID, NL_CB_CUSTOM,
      [](nl_msg* msg, void* arg) -> int {
        auto* self = static_cast<NetworkWatch*>(arg);
        if (self->counts(nlmsg_hdr(msg))) self->seen_ = true;
        return NL_OK;
      },
      this);
  // Started last, when the message callback and the members it uses are in place.
  thread_ = std::thread([this] { loop(); });
}

// The join comes before the close and the free, since the thread polls both descriptors.
NetworkWatch::~NetworkWatch() {
  const std::uint64_t one = 1;
  (void)!::write(stop_, &one, sizeof one);
  thread_.join();
  ::close(stop_);
  nl_socket_free(sk_);
}

void NetworkWatch::loop() {
  pollfd fds[2] = {{nl_socket_get_fd(sk_), POLLIN, 0}, {stop_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stopping goes first: messages still waiting are dropped without a callback.
    if (fds[1].revents) return;
    if (!fds[0].revents) continue;
    seen_ = false;
    bool lost = false;
    // Everything waiting now; a full buffer (ENOBUFS) lost some messages.
    for (int i = 0; i < 1000; ++i) {
      const int err = nl_recvmsgs_default(sk_);
      if (err == -NLE_AGAIN) break;
      // libnl reports ENOBUFS as NLE_NOMEM. Reading goes on, and the batch counts as a change
      // whatever else it holds, as the lost messages might have mattered.
      if (err == -NLE_NOMEM) lost = true;
      else if (err < 0) break;
    }
    if ((seen_ || lost) && changed_) changed_();
  }
}

bool NetworkWatch::ignoredIndex(int ifindex) const {
  // The remembered index still matches after the interface is gone, when its late address and
  // route messages no longer resolve to a name.
  if (ifindex > 0 && ifindex == ignoredIndex_) return true;
  char name[IF_NAMESIZE] = {};
  return ifindex > 0 && ::if_indextoname(static_cast<unsigned>(ifindex), name) && ignore_ == name;
}

bool NetworkWatch::counts(const nlmsghdr* h) {
  switch (h->nlmsg_type) {
    case RTM_NEWLINK:
    case RTM_DELLINK: {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return false;
      const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
      // The name is in the message, also when the link has just gone.
      int len = static_cast<int>(IFLA_PAYLOAD(h));
      for (auto* a = IFLA_RTA(ifi); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (a->rta_type != IFLA_IFNAME) continue;
        if (ignore_ != static_cast<const char*>(RTA_DATA(a))) return true;
        ignoredIndex_ = ifi->ifi_index;
        return false;
      }
      return !ignoredIndex(ifi->ifi_index);
    }
    case RTM_NEWADDR:
    case RTM_DELADDR: {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return false;
      const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
      return !ignoredIndex(static_cast<int>(ifa->ifa_index));
    }
    case RTM_NEWROUTE:
    case RTM_DELROUTE: {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return false;
      const auto* rtm = static_cast<const rtmsg*>(NLMSG_DATA(h));
      // Without this the program's own route changes would set off the callback.
      if (rtm->rtm_protocol == kRouteProtocol) return false;
      int len = static_cast<int>(RTM_PAYLOAD(h));
      for (auto* a = RTM_RTA(rtm); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(int)) {
          int oif;
          std::memcpy(&oif, RTA_DATA(a), sizeof oif);
          return !ignoredIndex(oif);
        }
      }
      // A route without an output interface, such as a blackhole, cannot belong to the ignored
      // one, so it counts.
      return true;
    }
    default:
      return false;
  }
}

}  // namespace vardel::linuxhost
