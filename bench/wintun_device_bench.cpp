// Packets per second through the Wintun device, both directions, over our
// own wintun.dll double, as a ratio to the double's raw ring driven through
// its own entry points in the same run. The double stands in for the
// driver, so this measures what the device adds per packet (locks, the
// read loop, the copies), not Wintun itself.
//
// Under Wine: wine build/windows/bench/wintun_device_bench.exe [packets] [bytes]
// (the double is found at ../tests/wintun-double/wintun.dll beside it).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "driver/download.h"
#include "tests/windows/wintun_double/wintun_double.h"
#include "windows/tunnel/device_windows.h"

using namespace vardel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace wintun = vardel::tunnel::wintun;

namespace {

std::string fileSha256(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  return vardel::driver::sha256Hex(bytes);
}

template <class F>
double packetsPerSecond(std::size_t count, F&& body) {
  const auto start = Clock::now();
  body();
  const std::chrono::duration<double> took = Clock::now() - start;
  return static_cast<double>(count) / took.count();
}

// The double's own entry points, without the device.
struct Raw {
  explicit Raw(HMODULE dll) {
    auto get = [dll](const char* name) { return reinterpret_cast<void*>(GetProcAddress(dll, name)); };
    create = reinterpret_cast<wintun::CreateAdapterFunc>(get(wintun::kCreateAdapter));
    close = reinterpret_cast<wintun::CloseAdapterFunc>(get(wintun::kCloseAdapter));
    start = reinterpret_cast<wintun::StartSessionFunc>(get(wintun::kStartSession));
    end = reinterpret_cast<wintun::EndSessionFunc>(get(wintun::kEndSession));
    receive = reinterpret_cast<wintun::ReceivePacketFunc>(get(wintun::kReceivePacket));
    release = reinterpret_cast<wintun::ReleaseReceivePacketFunc>(get(wintun::kReleaseReceivePacket));
    allocate = reinterpret_cast<wintun::AllocateSendPacketFunc>(get(wintun::kAllocateSendPacket));
    send = reinterpret_cast<wintun::SendPacketFunc>(get(wintun::kSendPacket));
  }
  wintun::CreateAdapterFunc create;
  wintun::CloseAdapterFunc close;
  wintun::StartSessionFunc start;
  wintun::EndSessionFunc end;
  wintun::ReceivePacketFunc receive;
  wintun::ReleaseReceivePacketFunc release;
  wintun::AllocateSendPacketFunc allocate;
  wintun::SendPacketFunc send;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::stoul(argv[1]) : 200000;
  const std::size_t size = argc > 2 ? std::stoul(argv[2]) : 1400;
  auto exe = driver::executablePath();
  if (!exe) {
    std::fprintf(stderr, "%s\n", exe.error().message().c_str());
    return 1;
  }
  const fs::path dll = fs::path(std::u8string(exe->begin(), exe->end())).parent_path().parent_path() / "tests" /
                       "wintun-double" / "wintun.dll";
  WintunDouble control(dll.wstring());
  if (!control.loaded()) {
    std::fprintf(stderr, "no double at %s\n", dll.string().c_str());
    return 1;
  }
  HMODULE module = GetModuleHandleW(dll.wstring().c_str());
  std::vector<BYTE> packet(size, 0x5a);
  packet[0] = 0x45;
  std::vector<BYTE> buffer(65535);

  // Short batches of each, interleaved, and the median of each figure: the
  // machine's load drifts, and Wine's event calls dominate the inbound path.
  constexpr int kRounds = 11;
  const std::size_t batch = std::max<std::size_t>(count / kRounds, 1);
  std::vector<double> rawIn, rawOut, devIn, devOut, devInWaiting;
  const auto u8 = dll.u8string();
  const std::string path(u8.begin(), u8.end());
  const std::string digest = fileSha256(dll);
  Raw raw(module);
  for (int round = 0; round < kRounds; ++round) {
    // The raw ring: inject, receive, copy, release; allocate, copy, send, take.
    control.reset();
    auto* adapter = raw.create(L"Bench", L"Bench", nullptr);
    auto* session = raw.start(adapter, tunnel::kRingCapacity);
    rawIn.push_back(packetsPerSecond(batch, [&] {
      for (std::size_t i = 0; i < batch; ++i) {
        control.inject(packet);
        DWORD n = 0;
        BYTE* p = raw.receive(session, &n);
        std::memcpy(buffer.data(), p, n);
        raw.release(session, p);
      }
    }));
    rawOut.push_back(packetsPerSecond(batch, [&] {
      for (std::size_t i = 0; i < batch; ++i) {
        BYTE* p = raw.allocate(session, static_cast<DWORD>(size));
        std::memcpy(p, packet.data(), size);
        raw.send(session, p);
        control.take(0);
      }
    }));
    raw.end(session);
    raw.close(adapter);

    // The same through the device.
    control.reset();
    auto device = tunnel::OpenDevice(path, digest);
    if (!device) {
      std::fprintf(stderr, "%s\n", device.error().message().c_str());
      return 1;
    }
    auto& d = **device;
    devIn.push_back(packetsPerSecond(batch, [&] {
      for (std::size_t i = 0; i < batch; ++i) {
        control.inject(packet);
        (void)d.Read(buffer);
      }
    }));
    devOut.push_back(packetsPerSecond(batch, [&] {
      for (std::size_t i = 0; i < batch; ++i) {
        (void)d.Write(packet);
        control.take(0);
      }
    }));
    // A reader that waits on the read event while another thread injects:
    // the path of a real adapter, with a wake-up whenever the ring ran dry.
    devInWaiting.push_back(packetsPerSecond(batch, [&] {
      std::thread injector([&] {
        for (std::size_t i = 0; i < batch;) {
          if (control.inject(packet)) {
            ++i;
          } else {
            std::this_thread::yield();  // ring full
          }
        }
      });
      for (std::size_t i = 0; i < batch; ++i) (void)d.Read(buffer);
      injector.join();
    }));
    d.Close();
  }
  const double medRawIn = median(rawIn), medRawOut = median(rawOut), medDevIn = median(devIn),
               medDevOut = median(devOut), medWaiting = median(devInWaiting);

  std::printf("%d rounds of %zu packets of %zu bytes; medians, packets per second\n", kRounds, batch, size);
  std::printf("  in  (system -> Read):  raw ring %.0f, device %.0f, ratio %.2f\n", medRawIn, medDevIn,
              medDevIn / medRawIn);
  std::printf("  out (Write -> system): raw ring %.0f, device %.0f, ratio %.2f\n", medRawOut, medDevOut,
              medDevOut / medRawOut);
  std::printf("  in, reader waiting on the event, injector on another thread: device %.0f\n", medWaiting);
  return 0;
}
