// The packet stack on in-memory packet devices: real lwIP, real packets.
#include "core/packetstack/stack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <future>
#include <map>
#include <stdexcept>
#include <thread>

#include "core/base/network_thread.h"
#include "core/packetstack/lwip_glue.h"
#include "core/packetstack/tcp_conn.h"
#include "core/packetstack/tcp_pipe.h"
#include "tests/support/endpoints.h"
#include "tests/support/eventually.h"
#include "tests/support/memory_device.h"
#include "tests/support/packets.h"

namespace vardel::packetstack {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::endpoint;
using testing::eventually;
using testing::MemoryDevice;
using testing::PacketChannel;
using testing::Segment;
namespace ip = boost::asio::ip;

const std::array<std::uint8_t, 16> kOverlayAddr{0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// Reads from a stream until EOF, on the network thread.
std::string readAll(Stream& s) {
  return runOnNetwork([&] {
    return asio::co_spawn(
        networkContext(),
        [&]() -> asio::awaitable<std::string> {
          std::string out;
          char buf[4096];
          for (;;) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            out.append(buf, n);
            if (ec) break;
          }
          co_return out;
        },
        asio::use_future);
  }).get();
}

void writeAll(Stream& s, const std::string& data) {
  runOnNetwork([&] {
    return asio::co_spawn(
        networkContext(),
        [&]() -> asio::awaitable<void> { co_await asio::async_write(s, asio::buffer(data), asio::use_awaitable); },
        asio::use_future);
  }).get();
}

// Collects what the adapter stack's forwarders hand over.
struct Accepted {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<StreamPtr, Endpoint>> conns;

  StreamHandler handler() {
    return [this](StreamPtr c, Endpoint dest) {
      std::lock_guard lock(mu);
      conns.emplace_back(std::move(c), dest);
      cv.notify_all();
    };
  }
  std::pair<StreamPtr, Endpoint> next() {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 10s, [&] { return !conns.empty(); })) return {};
    auto c = std::move(conns.front());
    conns.erase(conns.begin());
    return c;
  }
};

DatagramHandler echoUpper() {
  return [](std::vector<std::uint8_t> q) -> asio::awaitable<Result<std::vector<std::uint8_t>>> {
    if (!q.empty() && q[0] == 'X') co_return fail("refused");
    for (auto& c : q) c = static_cast<std::uint8_t>(std::toupper(c));
    co_return q;
  };
}

struct BackToBack {
  std::shared_ptr<Stack> client, adapter;
  Accepted accepted;
  explicit BackToBack(std::span<const std::uint8_t> clientAddr) {
    auto [a, b] = testing::devicePair();
    client = Stack::New(std::move(a), clientAddr, StackKind::Overlay).value();
    adapter = Stack::New(std::move(b), {}, StackKind::Adapter).value();
    adapter->Forward(accepted.handler(), echoUpper());
  }
  ~BackToBack() {
    client->Close();
    adapter->Close();
  }
};

TEST(StackBackToBack, DialReachesHandlerWithDestination) {
  const std::uint8_t v4[4] = {198, 51, 100, 1};
  struct Case {
    std::span<const std::uint8_t> clientAddr;
    std::string address;
    std::string text;  // the destination's text, as events show it
  } cases[] = {
      {kOverlayAddr, "[2001:db8::5]:443", "[2001:db8::5]:443"},
      {kOverlayAddr, "[2001:db8:0:0:1:0:0:1]:65535", "[2001:db8::1:0:0:1]:65535"},
      {v4, "192.0.2.1:8080", "192.0.2.1:8080"},
      {v4, "203.0.113.255:1", "203.0.113.255:1"},
  };
  for (const auto& c : cases) {
    BackToBack net(c.clientAddr);
    auto conn = blockOn(net.client->Dial(Context::make(), endpoint(c.address)));
    ASSERT_TRUE(conn.has_value()) << c.address << ": " << conn.error().message();
    auto [server, dest] = net.accepted.next();
    ASSERT_TRUE(server) << c.address;
    EXPECT_EQ(dest, endpoint(c.address));
    EXPECT_EQ(dest.text(), c.text);
  }
}

TEST(StackBackToBack, DataBothWaysAndHalfClose) {
  BackToBack net(kOverlayAddr);
  auto conn = blockOn(net.client->Dial(Context::make(), endpoint("[2001:db8::7]:80"))).value();
  auto [server, dest] = net.accepted.next();
  ASSERT_TRUE(server);

  // More than the window and the 16-bit lwIP lengths, to exercise both.
  std::string request(3 * 1024 * 1024 + 7, 'q');
  for (std::size_t i = 0; i < request.size(); i += 4099) request[i] = static_cast<char>('a' + i % 26);
  auto sent = std::async(std::launch::async, [&] {
    writeAll(*conn, request);
    EXPECT_TRUE(conn->CloseWrite());
  });
  EXPECT_EQ(readAll(*server), request);  // ends at the client's half-close
  sent.get();

  writeAll(*server, "answer after half-close");
  server->Close();
  EXPECT_EQ(readAll(*conn), "answer after half-close");
}

TEST(StackBackToBack, NoHandlerWithoutForwardAndRefusedDial) {
  // An overlay-mode stack answers only its own address; a port with no
  // listener refuses.
  auto [a, b] = testing::devicePair();
  auto dialer = Stack::New(std::move(a), std::array<std::uint8_t, 16>{0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2},
                           StackKind::Overlay).value();
  auto target = Stack::New(std::move(b), kOverlayAddr, StackKind::Overlay).value();
  auto refused = blockOn(dialer->Dial(Context::make(), endpoint("[200::1]:1080")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "connection refused");

  auto ctx = Context::withTimeout(Context::make(), 300ms);
  auto elsewhere = blockOn(dialer->Dial(ctx, endpoint("[200::9]:1080")));  // not target's address: silence
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_TRUE(elsewhere.error().has(ErrorKind::Deadline));
}

TEST(StackDial, CancelledContextFailsAtOnce) {
  auto [a, b] = testing::devicePair();
  auto stack = Stack::New(std::move(a), kOverlayAddr, StackKind::Overlay).value();
  auto cancelled = Context::make();
  cancelled->cancel();
  auto r = blockOn(stack->Dial(cancelled, endpoint("[200::2]:80")));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().has(ErrorKind::Cancelled));
}

// A dial's first data, lost right after a quick handshake, is resent after
// a timeout taken from the handshake's round trip, not lwIP's initial 3 s.
TEST(StackDial, LostFirstDataIsResentSoonAfterAQuickHandshake) {
  auto toStack = std::make_shared<PacketChannel>(), fromStack = std::make_shared<PacketChannel>();
  auto stack = Stack::New(std::make_unique<MemoryDevice>(toStack, fromStack), kOverlayAddr, StackKind::Overlay).value();
  const auto self = ip::address(ip::address_v6(kOverlayAddr));
  const auto peer = ip::make_address("2001:db8::5");
  using namespace testing::tcpflag;
  auto await = [&](std::uint8_t flags, bool withData, std::chrono::milliseconds limit) -> std::optional<Segment> {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto p = fromStack->pop(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      if (!p) break;
      auto r = testing::parse(*p);
      if (r && r->proto == 6 && (r->flags & flags) == flags && r->payload.empty() != withData) return r;
    }
    return std::nullopt;
  };
  auto dialed = std::async(std::launch::async, [&] { return blockOn(stack->Dial(Context::make(), endpoint("[2001:db8::5]:443"))); });
  auto syn = await(SYN, false, 2s);
  ASSERT_TRUE(syn);
  toStack->push(testing::build({.src = peer, .dst = self, .sport = 443, .dport = syn->sport, .seq = 7000,
                                .ack = syn->seq + 1, .flags = SYN | ACK, .payload = {}}));
  auto conn = dialed.get();
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  writeAll(**conn, "CONNECT");
  auto first = await(0, true, 2s);
  ASSERT_TRUE(first);
  auto again = await(0, true, 2s);  // lwIP's own first timeout is 3 s
  ASSERT_TRUE(again) << "the lost data was not resent within 2 s";
  EXPECT_EQ(again->seq, first->seq);
  (*conn)->Close();
  stack->Close();
}

TEST(StackKinds, AFifthAdapterStackIsRefusedUntilOneCloses) {
  std::vector<std::shared_ptr<Stack>> adapters;
  for (int i = 0; i < kMaxAdapterStacks; ++i) {
    auto [dev, unused] = testing::devicePair();
    adapters.push_back(Stack::New(std::move(dev), {}, StackKind::Adapter).value());
  }
  auto [fifth, unused] = testing::devicePair();
  auto fifthCloses = fifth->closes;
  auto refused = Stack::New(std::move(fifth), {}, StackKind::Adapter);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "CreateNIC: more than 4 adapter stacks");
  EXPECT_EQ(fifthCloses->load(), 1);

  adapters.back()->Close();
  auto [again, unusedAgain] = testing::devicePair();
  auto taken = Stack::New(std::move(again), {}, StackKind::Adapter);
  ASSERT_TRUE(taken.has_value()) << taken.error().message();
  (*taken)->Close();
  for (auto& s : adapters) s->Close();
}

// An adapter stack driven packet by packet from the test.
struct Driven {
  std::shared_ptr<PacketChannel> toStack = std::make_shared<PacketChannel>();
  std::shared_ptr<PacketChannel> fromStack = std::make_shared<PacketChannel>();
  std::shared_ptr<Stack> stack;
  Accepted accepted;
  explicit Driven(DatagramHandler datagrams = echoUpper(), FaultHandler faults = {}) {
    stack = Stack::New(std::make_unique<MemoryDevice>(toStack, fromStack), {}, StackKind::Adapter).value();
    stack->Forward(accepted.handler(), std::move(datagrams), std::move(faults));
  }
  ~Driven() { stack->Close(); }
  void send(const Segment& s) { toStack->push(testing::build(s)); }
  std::optional<Segment> receive(std::chrono::milliseconds timeout = 2s) {
    auto p = fromStack->pop(timeout);
    if (!p) return std::nullopt;
    return testing::parse(*p);
  }
};

TEST(StackForward, DnsDatagramsAnsweredFromTheAskedAddress) {
  Driven d;
  for (const char* dst : {"192.0.2.53", "2001:db8::53"}) {
    const bool v4 = std::string(dst).find('.') != std::string::npos;
    Segment q{.src = ip::make_address(v4 ? "198.51.100.9" : "2001:db8:1::9"), .dst = ip::make_address(dst),
              .sport = 40001, .dport = 53, .proto = 17, .payload = {'a', 'b'}};
    d.send(q);
    auto r = d.receive();
    ASSERT_TRUE(r) << dst;
    EXPECT_EQ(r->proto, 17);
    EXPECT_EQ(r->src, q.dst);
    EXPECT_EQ(r->sport, 53);
    EXPECT_EQ(r->dst, q.src);
    EXPECT_EQ(r->dport, 40001);
    EXPECT_EQ(r->payload, (Bytes{'A', 'B'}));

    // A failing handler drops that one query; the flow answers the next.
    q.payload = {'X'};
    d.send(q);
    q.payload = {'c'};
    d.send(q);
    r = d.receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->payload, (Bytes{'C'}));
  }
}

TEST(StackForward, AHandlerThatThrowsEndsItsFlowOnlyAndTellsTheFault) {
  std::mutex mu;
  std::vector<std::string> faults;
  Driven d(
      [](std::vector<std::uint8_t> q) -> asio::awaitable<Result<std::vector<std::uint8_t>>> {
        if (!q.empty() && q[0] == 'T') throw std::runtime_error("boom");
        co_return co_await echoUpper()(std::move(q));
      },
      [&](std::string text) {
        std::lock_guard lock(mu);
        faults.push_back(std::move(text));
      });
  const struct {
    const char* client;
    const char* asked;
    const char* fault;
  } cases[] = {
      {"198.51.100.9", "192.0.2.53", "UDP 198.51.100.9:40001 to 192.0.2.53:53: exception: boom"},
      {"2001:db8:1::9", "2001:db8::53", "UDP [2001:db8:1::9]:40001 to [2001:db8::53]:53: exception: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    Segment q{.src = ip::make_address(c.client), .dst = ip::make_address(c.asked), .sport = 40001, .dport = 53,
              .proto = 17, .payload = {'T'}};
    d.send(q);
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mu);
      return !faults.empty();
    }));
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(faults, std::vector<std::string>{c.fault});
      faults.clear();
    }
    // The same client and address again: a new flow, answered.
    q.payload = {'o', 'k'};
    d.send(q);
    auto r = d.receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->payload, (Bytes{'O', 'K'}));
  }
}

TEST(StackPcbs, CountedPerStateAndGoneWithTheStack) {
  const PcbCounts before = countPcbs();
  auto delta = [&] {
    const PcbCounts now = countPcbs();
    return std::array<int, 4>{now.tcpActive - before.tcpActive, now.tcpListen - before.tcpListen,
                              now.tcpTimeWait - before.tcpTimeWait, now.udp - before.udp};
  };
  {
    BackToBack net(kOverlayAddr);  // the adapter side forwards: one listener, one UDP pcb
    EXPECT_EQ(delta(), (std::array<int, 4>{0, 1, 0, 1}));
    auto conn = blockOn(net.client->Dial(Context::make(), endpoint("[2001:db8::7]:80"))).value();
    auto [server, dest] = net.accepted.next();
    ASSERT_TRUE(server);
    EXPECT_EQ(delta(), (std::array<int, 4>{2, 1, 0, 1}));  // both ends of the connection

    // The adapter side closes first, so it keeps the TIME-WAIT.
    server->Close();
    EXPECT_EQ(readAll(*conn), "");
    conn->Close();
    ASSERT_TRUE(eventually([&] { return delta() == std::array<int, 4>{0, 1, 1, 1}; }))
        << delta()[0] << " " << delta()[1] << " " << delta()[2] << " " << delta()[3];
  }
  EXPECT_EQ(delta(), (std::array<int, 4>{0, 0, 0, 0}));
}

TEST(StackForward, OtherUdpGetsPortUnreachableFromTheAskedAddress) {
  // A QUIC or NTP client learns at once that its port is not carried,
  // and the kernel only matches an unreachable that comes from the address
  // it asked.
  struct Case {
    const char* client;
    const char* asked;
    std::uint16_t port;
    std::uint8_t proto, type, code;
  } cases[] = {
      {"198.51.100.9", "192.0.2.1", 443, 1, 3, 3},
      {"198.51.100.9", "203.0.113.77", 123, 1, 3, 3},
      {"2001:db8:1::9", "2001:db8::443", 443, 58, 1, 4},
      {"2001:db8:1::9", "2001:db8:ff::1", 5353, 58, 1, 4},
  };
  Driven d;
  for (const auto& c : cases) {
    const Segment q{.src = ip::make_address(c.client), .dst = ip::make_address(c.asked), .sport = 40001,
                    .dport = c.port, .proto = 17, .payload = {'q', 'u', 'i', 'c'}};
    const Bytes sent = testing::build(q);
    d.toStack->push(sent);
    auto raw = d.fromStack->pop(2s);
    ASSERT_TRUE(raw) << c.asked << ": no answer";
    auto r = testing::parse(*raw);
    ASSERT_TRUE(r) << c.asked;
    EXPECT_EQ(r->proto, c.proto) << c.asked;
    EXPECT_EQ(r->src, q.dst) << c.asked;
    EXPECT_EQ(r->dst, q.src) << c.asked;

    const bool v4 = c.proto == 1;
    const std::size_t ipLen = v4 ? 20 : 40;
    ASSERT_GE(raw->size(), ipLen + 8 + ipLen + 8) << c.asked;
    const Bytes icmp(raw->begin() + static_cast<std::ptrdiff_t>(ipLen), raw->end());
    EXPECT_EQ(icmp[0], c.type) << c.asked;
    EXPECT_EQ(icmp[1], c.code) << c.asked;
    // The checksum holds (over the pseudo-header for ICMPv6) and the
    // offending header is quoted, so the sender's socket is found.
    std::uint32_t pseudo = 0;
    if (!v4) pseudo = testing::sum16(raw->data() + 8, 32) + 58 + static_cast<std::uint32_t>(icmp.size());
    EXPECT_EQ(testing::fold(testing::sum16(icmp.data(), icmp.size(), pseudo)), 0) << c.asked;
    EXPECT_TRUE(std::equal(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(ipLen + 8), icmp.begin() + 8))
        << c.asked;
  }
  // Nothing else: no UDP answer and no flow started.
  EXPECT_FALSE(d.fromStack->pop(300ms));
}

TEST(StackForward, At128PendingHandshakesANewSynTakesTheOldestPlace) {
  Driven d;
  const auto client = ip::make_address("198.51.100.20");
  const auto server = ip::make_address("192.0.2.80");
  auto syn = [&](std::uint16_t port) {
    d.send({.src = client, .dst = server, .sport = port, .dport = 443, .seq = 1000, .flags = testing::tcpflag::SYN, .payload = {}});
  };
  auto ack = [&](std::uint16_t port, std::uint32_t serverIsn) {
    d.send({.src = client, .dst = server, .sport = port, .dport = 443, .seq = 1001, .ack = serverIsn + 1,
            .flags = testing::tcpflag::ACK, .payload = {}});
  };
  constexpr auto kSynAck = testing::tcpflag::SYN | testing::tcpflag::ACK;
  std::map<std::uint16_t, std::uint32_t> synAcks;  // client port -> server ISN
  for (std::uint16_t p = 20000; p < 20128; ++p) syn(p);
  while (synAcks.size() < 128) {
    auto r = d.receive();
    ASSERT_TRUE(r) << synAcks.size() << " SYN-ACKs";
    if (r->flags == kSynAck) synAcks[r->dport] = r->seq;
  }
  syn(20127);  // a repeated SYN of a pending request is absorbed, not a new one
  while (auto r = d.receive(300ms)) EXPECT_EQ(r->dport, 20127);

  // The 129th SYN is answered; the oldest pending request is reset.
  syn(20128);
  bool answered = false, reset = false;
  while (auto r = d.receive(500ms)) {
    if (r->dport == 20128 && r->flags == kSynAck) answered = true, synAcks[20128] = r->seq;
    else if (r->dport == 20000 && (r->flags & testing::tcpflag::RST) != 0) reset = true;
    else ADD_FAILURE() << "unexpected segment to port " << r->dport;
  }
  ASSERT_TRUE(answered) << "129th SYN unanswered";
  EXPECT_TRUE(reset) << "oldest pending request not reset";

  ack(20128, synAcks[20128]);
  auto [conn, dest] = d.accepted.next();
  ASSERT_TRUE(conn);
  EXPECT_EQ(dest.text(), "192.0.2.80:443");

  // The reset request's late ACK is answered with a reset, not accepted.
  ack(20000, synAcks[20000]);
  auto r = d.receive();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dport, 20000);
  EXPECT_NE(r->flags & testing::tcpflag::RST, 0);
}

TEST(StackForward, NewSynEndsTimeWaitOfTheSameAddressesAndPorts) {
  // The stack closes first, so it keeps the TIME-WAIT; a client that picks
  // the same port again soon after must get a handshake, not an ACK that it
  // answers with a reset until the TIME-WAIT runs out.
  Driven d;
  const auto client = ip::make_address("198.51.100.30");
  const auto server = ip::make_address("192.0.2.90");
  auto seg = [&](std::uint32_t seq, std::uint32_t ack, std::uint8_t flags) {
    d.send({.src = client, .dst = server, .sport = 30000, .dport = 80, .seq = seq, .ack = ack, .flags = flags,
            .payload = {}});
  };
  auto await = [&](std::uint8_t flags) -> std::optional<Segment> {
    while (auto r = d.receive()) {
      if (r->proto == 6 && r->dport == 30000 && (r->flags & flags) == flags) return r;
    }
    return std::nullopt;
  };
  using namespace testing::tcpflag;
  seg(1000, 0, SYN);
  auto synAck = await(SYN | ACK);
  ASSERT_TRUE(synAck);
  seg(1001, synAck->seq + 1, ACK);
  auto [conn, dest] = d.accepted.next();
  ASSERT_TRUE(conn);
  conn->Close();
  auto fin = await(FIN);
  ASSERT_TRUE(fin);
  seg(1001, fin->seq + 1, FIN | ACK);
  ASSERT_TRUE(await(ACK));  // the last ACK: the stack is in TIME-WAIT now

  seg(500000, 0, SYN);
  auto again = await(SYN | ACK);
  ASSERT_TRUE(again) << "the new SYN got no handshake";
  EXPECT_EQ(again->ack, 500001u);
}

// The loops, with scripted device faults.
struct Loops {
  std::shared_ptr<PacketChannel> in = std::make_shared<PacketChannel>();
  std::shared_ptr<PacketChannel> out = std::make_shared<PacketChannel>();
  MemoryDevice* dev = nullptr;
  std::shared_ptr<Stack> stack;
  std::future<Result<StreamPtr>> dial;  // destroyed first: waits for the dial
  void start(std::function<void(MemoryDevice&)> script = {}) {
    auto d = std::make_unique<MemoryDevice>(in, out);
    dev = d.get();
    if (script) script(*d);
    stack = Stack::New(std::move(d), kOverlayAddr, StackKind::Overlay).value();
  }
  // Makes the stack send something: a SYN of a dial nobody answers.
  void provokeOutput() {
    dial = std::async(std::launch::async, [s = stack] {
      return blockOn(s->Dial(Context::withTimeout(Context::make(), 200ms), endpoint("[200::9]:1")));
    });
  }
};

TEST(StackLoops, FreshStackDiagnostics) {
  Loops l;
  l.start();
  EXPECT_EQ(l.stack->Diagnostics(), "packets in=0 out=0; error=; write errors=0");
  l.stack->Close();
}

TEST(StackLoops, ZeroReadsIgnoredBadVersionCountedAndDropped) {
  Loops l;
  std::atomic<int> zeros = 3;
  l.start([&](MemoryDevice& d) {
    d.readFault = [&](std::span<std::uint8_t>) -> std::optional<Result<std::size_t>> {
      if (zeros > 0) {
        --zeros;
        return std::size_t{0};
      }
      return std::nullopt;
    };
  });
  l.in->push(Bytes{0x50, 1, 2, 3});
  l.in->push(Bytes{0x00});
  ASSERT_TRUE(eventually([&] { return zeros == 0 && l.stack->received() == 2; }));
  runOnNetwork([] {});  // whatever the reader handed over has been taken in
  EXPECT_EQ(l.stack->Diagnostics(), "packets in=2 out=0; error=; write errors=0");
  l.stack->Close();
}

TEST(StackLoops, FailedShortAndStalledWritesLoseNothing) {
  // The dialling side's device misbehaves on two packets in the middle of
  // the data: the loop goes on, TCP resends what was lost, and every byte
  // arrives. A refused or short write is counted. A stall holds the writer
  // past the retransmission timeout while it reads lwIP's segments in
  // place: ACKs and timers must neither free nor rewrite a held segment
  // (ASan reports it).
  using Fault = std::function<std::optional<Result<std::size_t>>(std::span<const std::uint8_t>)>;
  const struct {
    const char* name;
    Fault fault;
    const char* error;
    std::uint64_t counted;
  } cases[] = {
      {"error", [](auto) { return Result<std::size_t>(fail("no route to the peer")); }, "write: no route to the peer", 2},
      {"short", [](auto p) { return Result<std::size_t>(p.size() - 1); }, "write: short write", 2},
      {"stalled past the retransmission timeout",
       [](auto) -> std::optional<Result<std::size_t>> {
         std::this_thread::sleep_for(400ms);  // the stall itself, not a wait for a condition
         return std::nullopt;
       },
       "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = testing::devicePair();
    a->writeFault = [n = 0, &c](std::span<const std::uint8_t> p) mutable -> std::optional<Result<std::size_t>> {
      if (++n == 5 || n == 6) return c.fault(p);
      return std::nullopt;
    };
    auto client = Stack::New(std::move(a), kOverlayAddr, StackKind::Overlay).value();
    auto adapter = Stack::New(std::move(b), {}, StackKind::Adapter).value();
    Accepted accepted;
    adapter->Forward(accepted.handler(), echoUpper());

    auto conn = blockOn(client->Dial(Context::make(), endpoint("[2001:db8::7]:80")));
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    auto [server, dest] = accepted.next();
    ASSERT_TRUE(server);
    std::string data(256 * 1024, 'd');
    for (std::size_t i = 0; i < data.size(); i += 1021) data[i] = static_cast<char>('a' + i % 26);
    auto sent = std::async(std::launch::async, [&] {
      writeAll(**conn, data);
      EXPECT_TRUE((*conn)->CloseWrite());
    });
    EXPECT_EQ(readAll(*server), data);
    sent.get();

    EXPECT_EQ(client->writeErrors(), c.counted);
    EXPECT_TRUE(client->Diagnostics().ends_with(fmt::format("; error={}; write errors={}", c.error, c.counted)))
        << client->Diagnostics();
    EXPECT_FALSE(client->failures().ready());
    client->Close();
    adapter->Close();
  }
}

TEST(StackLoops, ReadErrorEndsTheStackForItsOwnerWhileOutboundGoesOn) {
  Loops l;
  l.start([](MemoryDevice& d) {
    d.readFault = [](std::span<std::uint8_t>) -> std::optional<Result<std::size_t>> {
      return Result<std::size_t>(fail("device gone"));
    };
  });
  ASSERT_TRUE(eventually([&] { return l.stack->failures().ready(); }));
  auto end = l.stack->failures().first();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->message(), "read: device gone");
  l.provokeOutput();
  ASSERT_TRUE(eventually([&] { return l.stack->sent() > 0; }));
  EXPECT_TRUE(l.out->pop(1s).has_value());
  EXPECT_EQ(l.stack->Diagnostics(),
            fmt::format("packets in=0 out={}; error=read: device gone; write errors=0", l.stack->sent()));
  l.stack->Close();
}

TEST(StackLoops, CloseOnceFromManyThreadsAndErrorsAfterCloseNotRecorded) {
  Loops l;
  std::atomic<int> writes = 0, failed = 0;
  l.start([&](MemoryDevice& d) {
    // The first write waits for the device's close and then fails.
    d.writeFault = [&, closes = d.closes](std::span<const std::uint8_t>) -> std::optional<Result<std::size_t>> {
      ++writes;
      if (!eventually([&] { return closes->load() > 0; })) return std::nullopt;
      ++failed;
      return Result<std::size_t>(fail("write after close"));
    };
  });
  l.provokeOutput();
  ASSERT_TRUE(eventually([&] { return writes > 0; }));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { l.stack->Close(); });
  for (auto& t : threads) t.join();
  l.stack->Close();
  EXPECT_EQ(l.dev->closes->load(), 1);
  EXPECT_EQ(failed, 1);  // Close joined the writer, so its fault has run
  // Neither the write error nor the read loop's close error is recorded,
  // and neither is the stack's end.
  EXPECT_EQ(l.stack->Diagnostics(), "packets in=0 out=0; error=; write errors=0");
  EXPECT_FALSE(l.stack->failures().ready());
  auto r = blockOn(l.stack->Dial(Context::make(), endpoint("[200::9]:1")));
  EXPECT_FALSE(r.has_value());
}

TEST(StackLoops, CloseEndsOpenConnections) {
  BackToBack net(kOverlayAddr);
  auto conn = blockOn(net.client->Dial(Context::make(), endpoint("[2001:db8::7]:80"))).value();
  auto [server, dest] = net.accepted.next();
  ASSERT_TRUE(server);
  auto pending = std::async(std::launch::async, [&] { return readAll(*server); });
  net.adapter->Close();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pending.get(), "");
}

// The far ends of the connections that Close ends hear of it: their resets
// go out through the device before it closes.
TEST(StackLoops, CloseSendsTheResetsOfTheConnectionsItEnds) {
  BackToBack net(kOverlayAddr);
  auto conn = blockOn(net.client->Dial(Context::make(), endpoint("[2001:db8::7]:80"))).value();
  auto [server, dest] = net.accepted.next();
  ASSERT_TRUE(server);
  auto farEnd = std::async(std::launch::async, [&] {
    return runOnNetwork([&] {
      return asio::co_spawn(
          networkContext(),
          [&]() -> asio::awaitable<error_code> {
            char buf[64];
            auto [ec, n] = co_await conn->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            co_return ec;
          },
          asio::use_future);
    }).get();
  });
  net.adapter->Close();
  ASSERT_EQ(farEnd.wait_for(5s), std::future_status::ready) << "the far end never heard of the close";
  EXPECT_EQ(farEnd.get(), asio::error::connection_reset);
}

// An owner may drop its last reference in the stack's end hook, which runs
// on the stack's reader thread.
TEST(StackLoops, LastReferenceDroppedOnItsOwnReaderThread) {
  auto [dev, peer] = testing::devicePair();
  auto closes = dev->closes;
  auto broken = std::make_shared<std::atomic<bool>>(false);
  dev->readFault = [broken](std::span<std::uint8_t>) -> std::optional<Result<std::size_t>> {
    if (*broken) return Result<std::size_t>(fail("device gone"));
    return std::nullopt;
  };
  auto owner = std::make_shared<std::shared_ptr<Stack>>(Stack::New(std::move(dev), kOverlayAddr, StackKind::Overlay).value());
  std::promise<std::thread::id> droppedOn;
  (*owner)->failures().onReport([owner, &droppedOn] {
    owner->reset();
    droppedOn.set_value(std::this_thread::get_id());
  });
  *broken = true;
  ASSERT_TRUE(peer->Write(Bytes{0x60}).has_value());  // wakes the blocked read
  auto dropped = droppedOn.get_future();
  ASSERT_EQ(dropped.wait_for(5s), std::future_status::ready);
  EXPECT_NE(dropped.get(), std::this_thread::get_id());
  EXPECT_EQ(closes->load(), 1);
  EXPECT_EQ(runOnNetwork([] { return 7; }), 7);
}


// ---------------------------------------------------------------- pipes
// Two connections through the stacks; the test pipes the adapter ends
// (s1, s2) into each other, so that what c1 sends arrives at c2.
struct Piped {
  BackToBack net{kOverlayAddr};
  StreamPtr c1, s1, c2, s2;
  Piped() {
    c1 = blockOn(net.client->Dial(Context::make(), endpoint("[2001:db8::1]:80"))).value();
    s1 = net.accepted.next().first;
    c2 = blockOn(net.client->Dial(Context::make(), endpoint("[2001:db8::2]:80"))).value();
    s2 = net.accepted.next().first;
  }
  static TcpConn& tcp(StreamPtr& s) { return dynamic_cast<TcpConn&>(*s); }
  std::future<PipeResult> pipe(StreamPtr& from, StreamPtr& to, std::string ahead = {}) {
    return runOnNetwork([&] { return asio::co_spawn(networkContext(), Pipe(tcp(from), tcp(to), std::move(ahead)), asio::use_future); });
  }
};

std::string pattern(std::size_t size) {
  std::string data(size, 'p');
  for (std::size_t i = 0; i < size; i += 4093) data[i] = static_cast<char>('a' + i % 26);
  return data;
}

bool endsSoon(std::future<PipeResult>& f) { return f.wait_for(10s) == std::future_status::ready; }

// Writes until done or an error, which it returns.
error_code writeUntilError(Stream& s, const std::string& data) {
  return runOnNetwork([&] {
    return asio::co_spawn(
        networkContext(),
        [&]() -> asio::awaitable<error_code> {
          auto [ec, n] = co_await asio::async_write(s, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
          co_return ec;
        },
        asio::use_future);
  }).get();
}

// Reads `n` bytes and leaves the rest unread, so that a close resets.
void readSome(Stream& s, std::size_t n) {
  std::string buf(n, '\0');
  runOnNetwork([&] {
    return asio::co_spawn(
        networkContext(),
        [&]() -> asio::awaitable<void> { co_await asio::async_read(s, asio::buffer(buf), asio::use_awaitable); },
        asio::use_future);
  }).get();
}

TEST(StackPipe, BothWaysWithReadAheadFirstEachEndingAtItsHalfClose) {
  Piped p;
  auto up = p.pipe(p.s1, p.s2, "ahead:");
  auto down = p.pipe(p.s2, p.s1);
  // More than every window and the 16-bit lwIP lengths on the way up.
  const std::string request = pattern(5 * 1024 * 1024 + 3);
  auto received = std::async(std::launch::async, [&] { return readAll(*p.c2); });
  writeAll(*p.c1, request);
  ASSERT_TRUE(p.c1->CloseWrite());
  ASSERT_TRUE(endsSoon(up));
  const PipeResult u = up.get();
  EXPECT_EQ(u.bytes, request.size() + 6);
  EXPECT_EQ(u.readEnd, asio::error::eof);
  EXPECT_FALSE(u.writeError);
  ASSERT_TRUE(p.s2->CloseWrite());  // as the relay passes the end on
  EXPECT_EQ(received.get(), "ahead:" + request);

  // The other way still flows after the first one's end.
  writeAll(*p.c2, "answer after half-close");
  ASSERT_TRUE(p.c2->CloseWrite());
  ASSERT_TRUE(endsSoon(down));
  const PipeResult d = down.get();
  EXPECT_EQ(d.bytes, 23u);
  EXPECT_EQ(d.readEnd, asio::error::eof);
  ASSERT_TRUE(p.s1->CloseWrite());
  EXPECT_EQ(readAll(*p.c1), "answer after half-close");
}

// A sink whose far end does not read holds the source back: what is in
// flight stays within the windows and send buffers on the way, and nothing
// is lost once it reads again.
TEST(StackPipe, ASlowSinkHoldsTheSourceBack) {
  Piped p;
  auto up = p.pipe(p.s1, p.s2);
  const std::string data = pattern(24 * 1024 * 1024);
  std::atomic<std::size_t> accepted = 0;
  auto writer = std::async(std::launch::async, [&] {
    runOnNetwork([&] {
      return asio::co_spawn(
          networkContext(),
          [&]() -> asio::awaitable<void> {
            for (std::size_t at = 0; at < data.size();) {
              const std::size_t n = co_await p.c1->async_write_some(
                  asio::buffer(data.data() + at, std::min<std::size_t>(data.size() - at, 65536)), asio::use_awaitable);
              at += n;
              accepted = at;
            }
          },
          asio::use_future);
    }).get();
  });
  // Wait until the writer stops getting anywhere (bounded).
  std::size_t last = 0;
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(100ms);
    if (accepted > 0 && accepted == last) break;
    last = accepted;
  }
  // c1's send buffer, s1's window, s2's send buffer, c2's window: 1 MiB each.
  EXPECT_LE(accepted.load(), 4u * 1024 * 1024 + 256 * 1024);
  EXPECT_LT(accepted.load(), data.size());
  auto received = std::async(std::launch::async, [&] { return readAll(*p.c2); });
  writer.get();
  ASSERT_TRUE(p.c1->CloseWrite());
  ASSERT_TRUE(endsSoon(up));
  EXPECT_EQ(up.get().bytes, data.size());
  ASSERT_TRUE(p.s2->CloseWrite());
  EXPECT_EQ(received.get(), data);
}

// How a pipe ends when one of its sides fails or is ended from outside,
// on the network thread or any other.
TEST(StackPipe, EndsAtEachFailureOfEitherSide) {
  const auto now = [] { return std::chrono::steady_clock::now(); };
  struct Case {
    const char* name;
    std::function<void(Piped&)> act;  // while the pipe s1 -> s2 waits for bytes
    bool thenSend;                    // c1 then sends, so that the sink is written to
    error_code readEnd, writeError;
  } cases[] = {
      {"source reset by its far end",
       [](Piped& p) {
         writeAll(*p.s1, "unread");  // a close with bytes left unread resets
         readSome(*p.c1, 3);
         p.c1->Close();
       },
       false, asio::error::connection_reset, {}},
      {"source closed here", [](Piped& p) { p.s1->Close(); }, false, asio::error::operation_aborted, {}},
      {"source past its deadline", [&](Piped& p) { p.s1->SetDeadline(now()); }, false, asio::error::timed_out, {}},
      {"sink reset by its far end",
       [](Piped& p) {
         writeAll(*p.s2, "unread");
         readSome(*p.c2, 3);
         p.c2->Close();
         readAll(*p.s2);  // until the reset is in
       },
       true, {}, asio::error::connection_reset},
      {"sink closed here", [](Piped& p) { p.s2->Close(); }, true, {}, asio::error::operation_aborted},
      {"sink past its deadline", [&](Piped& p) { p.s2->SetDeadline(now()); }, true, {}, asio::error::timed_out},
  };
  for (const auto& c : cases) {
    Piped p;
    writeAll(*p.c1, "before");
    auto up = p.pipe(p.s1, p.s2);
    c.act(p);
    if (c.thenSend) writeAll(*p.c1, "after");
    ASSERT_TRUE(endsSoon(up)) << c.name;
    const PipeResult r = up.get();
    EXPECT_EQ(r.readEnd, c.readEnd) << c.name << ": " << r.readEnd.message();
    EXPECT_EQ(r.writeError, c.writeError) << c.name << ": " << r.writeError.message();
  }
}

// The session's end closes both sides from its own thread while bytes flow
// both ways: both pipes end at once.
TEST(StackPipe, CloseFromAnotherThreadEndsBothPipesMidTransfer) {
  Piped p;
  auto up = p.pipe(p.s1, p.s2);
  auto down = p.pipe(p.s2, p.s1);
  const std::string data = pattern(16 * 1024 * 1024);
  auto w1 = std::async(std::launch::async, [&] { return writeUntilError(*p.c1, data); });
  auto w2 = std::async(std::launch::async, [&] { return writeUntilError(*p.c2, data); });
  auto r1 = std::async(std::launch::async, [&] { return readAll(*p.c1); });
  auto r2 = std::async(std::launch::async, [&] { return readAll(*p.c2); });
  ASSERT_TRUE(eventually([&] { return p.net.adapter->received() > 1000; }));
  p.s1->Close();
  p.s2->Close();
  ASSERT_TRUE(endsSoon(up));
  ASSERT_TRUE(endsSoon(down));
  // Each ends at whichever of its sides closed first.
  for (auto* f : {&up, &down}) {
    const PipeResult r = f->get();
    EXPECT_TRUE(r.readEnd == asio::error::operation_aborted || r.writeError == asio::error::operation_aborted)
        << r.readEnd.message() << " / " << r.writeError.message();
  }
  // The far ends learn of it: their writes and reads end.
  p.c1->Close();
  p.c2->Close();
  EXPECT_TRUE(w1.get());
  EXPECT_TRUE(w2.get());
  EXPECT_LT(r1.get().size(), data.size());
  EXPECT_LT(r2.get().size(), data.size());
}

}  // namespace
}  // namespace vardel::packetstack
