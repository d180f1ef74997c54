// In-memory packet devices for tests: a pair wired back to back, or one end
// that the test drives itself. Faults can be scripted per call.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/base/packet_device.h"

namespace vardel::testing {

// One direction of packets.
class PacketChannel {
 public:
  void push(std::vector<std::uint8_t> p) {
    {
      std::lock_guard lock(mu_);
      q_.push_back(std::move(p));
    }
    cv_.notify_all();
  }
  // Blocks until a packet or close; nothing once closed.
  std::optional<std::vector<std::uint8_t>> pop(std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    std::unique_lock lock(mu_);
    auto ready = [&] { return closed_ || !q_.empty(); };
    if (timeout) {
      if (!cv_.wait_for(lock, *timeout, ready)) return std::nullopt;
    } else {
      cv_.wait(lock, ready);
    }
    if (q_.empty()) return std::nullopt;
    auto p = std::move(q_.front());
    q_.pop_front();
    return p;
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<std::uint8_t>> q_;
  bool closed_ = false;
};

class MemoryDevice final : public PacketDevice {
 public:
  MemoryDevice(std::shared_ptr<PacketChannel> in, std::shared_ptr<PacketChannel> out)
      : in_(std::move(in)), out_(std::move(out)) {}

  // Scripted faults: return a value to replace the call's outcome.
  std::function<std::optional<Result<std::size_t>>(std::span<std::uint8_t>)> readFault;
  std::function<std::optional<Result<std::size_t>>(std::span<const std::uint8_t>)> writeFault;
  // Shared, so a test can still read it once the device is gone.
  std::shared_ptr<std::atomic<int>> closes = std::make_shared<std::atomic<int>>(0);

  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    if (readFault) {
      if (auto r = readFault(buffer)) return *r;
    }
    auto p = in_->pop();
    if (!p) return fail("device closed");
    const std::size_t n = std::min(p->size(), buffer.size());
    std::copy_n(p->begin(), n, buffer.begin());
    return n;
  }
  Result<std::size_t> Write(std::span<const std::uint8_t> packet) override {
    if (writeFault) {
      if (auto r = writeFault(packet)) return *r;
    }
    out_->push({packet.begin(), packet.end()});
    return packet.size();
  }
  void Close() override {
    if (closes->fetch_add(1) == 0) in_->close();
  }

 private:
  std::shared_ptr<PacketChannel> in_, out_;
};

// Two devices wired back to back.
inline std::pair<std::unique_ptr<MemoryDevice>, std::unique_ptr<MemoryDevice>> devicePair() {
  auto ab = std::make_shared<PacketChannel>(), ba = std::make_shared<PacketChannel>();
  return {std::make_unique<MemoryDevice>(ba, ab), std::make_unique<MemoryDevice>(ab, ba)};
}

}  // namespace vardel::testing
