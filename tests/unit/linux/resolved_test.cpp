// The systemd-resolved client against a stand-in for resolved's Manager
// object on a private D-Bus daemon (the system bus address points there):
// the calls and their arguments, an error answer, and when resolved counts as
// in charge of DNS.
#include "linux/resolved.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/ip/address.hpp>

namespace vardel::linuxhost {
namespace {

namespace fs = std::filesystem;
namespace ip = boost::asio::ip;

// Records each call as text; link 999 does not exist.
class FakeResolved {
 public:
  explicit FakeResolved(const std::string& address) {
    sd_bus_new(&bus_);
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    if (sd_bus_start(bus_) < 0) return;
    sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/resolve1", "org.freedesktop.resolve1.Manager",
                             kVtable, this);
    started_ = sd_bus_request_name(bus_, "org.freedesktop.resolve1", 0) >= 0;
    thread_ = std::thread([this] {
      while (!stop_) {
        if (sd_bus_process(bus_, nullptr) > 0) continue;
        sd_bus_wait(bus_, 100'000);
      }
    });
  }
  ~FakeResolved() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    sd_bus_flush_close_unref(bus_);
  }
  bool started() const { return started_; }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void record(std::string c) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(c));
  }
  static int setLinkDNS(sd_bus_message* m, void* self, sd_bus_error* error) {
    int ifindex;
    sd_bus_message_read(m, "i", &ifindex);
    if (ifindex == 999) return sd_bus_error_set(error, "org.freedesktop.resolve1.NoSuchLink", "Link 999 not known");
    std::string text = "SetLinkDNS " + std::to_string(ifindex);
    sd_bus_message_enter_container(m, 'a', "(iay)");
    while (sd_bus_message_enter_container(m, 'r', "iay") > 0) {
      int family;
      const void* data;
      std::size_t size;
      sd_bus_message_read(m, "i", &family);
      sd_bus_message_read_array(m, 'y', &data, &size);
      sd_bus_message_exit_container(m);
      const auto* b = static_cast<const unsigned char*>(data);
      std::string address;
      if (family == AF_INET && size == 4) {
        address = ip::make_address_v4(ip::address_v4::bytes_type{b[0], b[1], b[2], b[3]}).to_string();
      } else if (family == AF_INET6 && size == 16) {
        ip::address_v6::bytes_type bytes;
        std::copy(b, b + 16, bytes.begin());
        address = ip::make_address_v6(bytes).to_string();
      }
      text += " " + std::to_string(family) + ":" + address;
    }
    sd_bus_message_exit_container(m);
    static_cast<FakeResolved*>(self)->record(text);
    return sd_bus_reply_method_return(m, "");
  }
  static int setLinkDomains(sd_bus_message* m, void* self, sd_bus_error*) {
    int ifindex;
    sd_bus_message_read(m, "i", &ifindex);
    std::string text = "SetLinkDomains " + std::to_string(ifindex);
    sd_bus_message_enter_container(m, 'a', "(sb)");
    const char* name;
    int routing;
    while (sd_bus_message_read(m, "(sb)", &name, &routing) > 0) text += std::string(" ") + name + ":" + std::to_string(routing);
    sd_bus_message_exit_container(m);
    static_cast<FakeResolved*>(self)->record(text);
    return sd_bus_reply_method_return(m, "");
  }
  static int setLinkDefaultRoute(sd_bus_message* m, void* self, sd_bus_error*) {
    int ifindex, on;
    sd_bus_message_read(m, "ib", &ifindex, &on);
    static_cast<FakeResolved*>(self)->record("SetLinkDefaultRoute " + std::to_string(ifindex) + " " + std::to_string(on));
    return sd_bus_reply_method_return(m, "");
  }
  static int revertLink(sd_bus_message* m, void* self, sd_bus_error*) {
    int ifindex;
    sd_bus_message_read(m, "i", &ifindex);
    static_cast<FakeResolved*>(self)->record("RevertLink " + std::to_string(ifindex));
    return sd_bus_reply_method_return(m, "");
  }
  static int flushCaches(sd_bus_message* m, void* self, sd_bus_error*) {
    static_cast<FakeResolved*>(self)->record("FlushCaches");
    return sd_bus_reply_method_return(m, "");
  }
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("SetLinkDNS", "ia(iay)", "", setLinkDNS, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("SetLinkDomains", "ia(sb)", "", setLinkDomains, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("SetLinkDefaultRoute", "ib", "", setLinkDefaultRoute, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("RevertLink", "i", "", revertLink, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("FlushCaches", "", "", flushCaches, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };

  sd_bus* bus_ = nullptr;
  bool started_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> calls_;
};

class ResolvedTest : public ::testing::Test {
 protected:
  static inline fs::path dir;
  static inline pid_t daemon = -1;
  static inline std::string address;

  static void SetUpTestSuite() {
    char pattern[] = "/tmp/vardel-dbus-test.XXXXXX";
    dir = ::mkdtemp(pattern);
    address = "unix:path=" + (dir / "bus").string();
    daemon = ::fork();
    if (daemon == 0) {
      ::freopen("/dev/null", "w", stderr);  // it complains about its fd limit
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile",
               ("--address=" + address).c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 100 && !fs::exists(dir / "bus"); ++i) ::usleep(50'000);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  }
  static void TearDownTestSuite() {
    if (daemon > 0) {
      ::kill(daemon, SIGTERM);
      ::waitpid(daemon, nullptr, 0);
    }
    fs::remove_all(dir);
  }
  void SetUp() override {
    if (!fs::exists(dir / "bus")) GTEST_SKIP() << "dbus-daemon did not start";
  }
};

TEST_F(ResolvedTest, PerLinkSettingsRevertAndFlush) {
  EXPECT_EQ(Resolved::Connect(), nullptr) << "nobody owns org.freedesktop.resolve1 yet";
  FakeResolved fake(address);
  ASSERT_TRUE(fake.started());
  auto resolved = Resolved::Connect();
  ASSERT_NE(resolved, nullptr);

  auto ok = resolved->setLink(7, {ip::make_address("1.1.1.1"), ip::make_address("2606:4700:4700::1111")});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(resolved->revertLink(7));
  EXPECT_TRUE(resolved->flushCaches());
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{"SetLinkDNS 7 2:1.1.1.1 10:2606:4700:4700::1111",
                                                     "SetLinkDomains 7 .:1", "SetLinkDefaultRoute 7 1",
                                                     "RevertLink 7", "FlushCaches"}));

  auto refused = resolved->setLink(999, {ip::make_address("1.1.1.1")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "resolved SetLinkDNS: Link 999 not known");
}

TEST(ResolvedFile, StubLinkOrStubAddressMeansResolvedIsInCharge) {
  char pattern[] = "/tmp/vardel-resolved-file.XXXXXX";
  const fs::path d = ::mkdtemp(pattern);
  fs::create_symlink("/run/systemd/resolve/stub-resolv.conf", d / "link");
  fs::create_symlink("/run/resolvconf/resolv.conf", d / "other-link");
  std::ofstream(d / "stub") << "# copied\nnameserver 127.0.0.53\noptions edns0 trust-ad\n";
  std::ofstream(d / "plain") << "nameserver 192.0.2.53\n";
  EXPECT_TRUE(resolvedFile(d / "link"));
  EXPECT_TRUE(resolvedFile(d / "stub"));
  EXPECT_FALSE(resolvedFile(d / "other-link"));
  EXPECT_FALSE(resolvedFile(d / "plain"));
  EXPECT_FALSE(resolvedFile(d / "missing"));
  fs::remove_all(d);
}

}  // namespace
}  // namespace vardel::linuxhost
