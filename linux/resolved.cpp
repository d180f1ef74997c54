/*
 * Hands one link's DNS settings to systemd-resolved over the system bus and takes them back.
 * Connect gives out an object only if the bus opens and the service name has an owner at that
 * moment; the object then owns the bus handle until its destructor. The link and cache methods
 * share one helper that builds a message, lets a lambda append the arguments, and waits for the
 * answer. setLink makes three such calls and stops at the first failure, so settings already
 * accepted stay until revertLink. resolvedFile uses no bus and judges by links and text alone.
 */
#include "linux/resolved.h"

#include <systemd/sd-bus.h>
#include <sys/socket.h>

#include <fstream>
#include <string>

namespace vardel::linuxhost {

namespace ip = boost::asio::ip;

namespace {

constexpr const char* kService = "org.freedesktop.resolve1";
constexpr const char* kPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";

// `r` is a negative errno. The service's own text is preferred when it sent one; `-r` is kept as
// the code either way, so callers can test for it.
Error busError(std::string_view method, int r, const sd_bus_error* e) {
  std::string text = e && e->message ? e->message : std::string(strerror(-r));
  return errorf("resolved %s: %w", method, Error(text, ErrorCode{ErrorKind::Errno, -r}));
}

// Calls a Manager method whose arguments `append` adds; no answer is read.
template <class Append>
Status call(sd_bus* bus, const char* method, Append append) {
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus, &m, kService, kPath, kManager, method);
  if (r < 0) return fail(busError(method, r, nullptr));
  r = append(m);
  if (r < 0) {
    sd_bus_message_unref(m);
    return fail(busError(method, r, nullptr));
  }
  sd_bus_error e = SD_BUS_ERROR_NULL;
  // A timeout of 0 selects sd-bus's default limit. The call blocks until the answer, so success
  // means resolved accepted the request.
  r = sd_bus_call(bus, m, 0, &e, nullptr);
  sd_bus_message_unref(m);
  if (r < 0) {
    // The text lives in `e`, so the error is built before `e` is freed.
    auto err = busError(method, r, &e);
    sd_bus_error_free(&e);
    return fail(err);
  }
  return {};
}

}  // namespace

std::unique_ptr<Resolved> Resolved::Connect() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return nullptr;
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int owned = 0;
  // The question goes to the bus daemon, because a call to resolved itself could make the bus
  // start it.
  const int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "NameHasOwner", &e, &reply, "s", kService);
  // sd-bus stores a boolean in an int. If the read fails, `owned` stays 0 and counts as not
  // running.
  if (r >= 0) sd_bus_message_read(reply, "b", &owned);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&e);
  if (r < 0 || !owned) {
    sd_bus_flush_close_unref(bus);
    return nullptr;
  }
  return std::unique_ptr<Resolved>(new Resolved(bus));
}

Resolved::~Resolved() { sd_bus_flush_close_unref(bus_); }

Status Resolved::setLink(int ifindex, const std::vector<ip::address>& servers) {
  auto dns = call(bus_, "SetLinkDNS", [&](sd_bus_message* m) {
    int r = sd_bus_message_append(m, "i", ifindex);
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(iay)");
    for (const auto& s : servers) {
      if (r < 0) break;
      r = sd_bus_message_open_container(m, 'r', "iay");
      if (s.is_v4()) {
        const auto b = s.to_v4().to_bytes();
        if (r >= 0) r = sd_bus_message_append(m, "i", AF_INET);
        if (r >= 0) r = sd_bus_message_append_array(m, 'y', b.data(), b.size());
      } else {
        const auto b = s.to_v6().to_bytes();
        if (r >= 0) r = sd_bus_message_append(m, "i", AF_INET6);
        if (r >= 0) r = sd_bus_message_append_array(m, 'y', b.data(), b.size());
      }
      if (r >= 0) r = sd_bus_message_close_container(m);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  });
  if (!dns) return dns;
  // "~." routes every name to this link; the default route makes it take
  // queries without a more specific match.
  auto domains = call(bus_, "SetLinkDomains",
                      [&](sd_bus_message* m) { return sd_bus_message_append(m, "ia(sb)", ifindex, 1, ".", 1); });
  if (!domains) return domains;
  return call(bus_, "SetLinkDefaultRoute",
              [&](sd_bus_message* m) { return sd_bus_message_append(m, "ib", ifindex, 1); });
}

Status Resolved::revertLink(int ifindex) {
  return call(bus_, "RevertLink", [&](sd_bus_message* m) { return sd_bus_message_append(m, "i", ifindex); });
}

Status Resolved::flushCaches() {
  return call(bus_, "FlushCaches", [](sd_bus_message*) { return 0; });
}

bool resolvedFile(const std::filesystem::path& resolvConf) {
  // Follow the links by name: resolved's files may not exist while it is down.
  std::filesystem::path p = resolvConf;
  std::error_code ec;
  // Sixteen steps at most, so links that form a loop still end. is_symlink is false for a missing
  // name, which ends the walk there.
  for (int i = 0; i < 16 && std::filesystem::is_symlink(p, ec); ++i) {
    const auto target = std::filesystem::read_symlink(p, ec);
    if (ec) break;
    // A relative target counts from the link's folder: "../run/systemd/resolve/stub-resolv.conf"
    // in /etc becomes "/run/systemd/resolve/stub-resolv.conf", which the prefix test below can
    // match.
    p = (target.is_absolute() ? target : p.parent_path() / target).lexically_normal();
  }
  if (p.string().starts_with("/run/systemd/resolve/")) return true;
  // A copy of the stub file names the stub's address.
  std::ifstream in(resolvConf);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("nameserver") && line.find("127.0.0.53") != std::string::npos) return true;
  }
  return false;
}

}  // namespace vardel::linuxhost
