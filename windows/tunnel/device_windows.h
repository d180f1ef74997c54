// The Wintun adapter and its packet session as the run's packet device.
// Each Read returns one IP packet that the system routed into the adapter,
// each Write hands one to the system as if it had arrived on the adapter,
// and Close tears the adapter down. No Wintun call touches a session after
// it has ended: readers register under the exclusive lock and Close waits
// for them, writers hold the shared lock across their whole send, and the
// teardown takes the exclusive lock. Windows builds only.
#pragma once

#ifndef _WIN32
#error "device_windows.h is for Windows builds"
#endif

#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/run/platform.h"
#include "windows/tunnel/srw_lock.h"
#include "windows/tunnel/wintun.h"

namespace vardel::tunnel {

inline constexpr std::wstring_view kAdapterName = L"Vardel";
inline constexpr std::wstring_view kTunnelType = L"Vardel VPN";
// The adapter's interface GUID, the same at every connect: Windows keys the
// network location (its name, its firewall profile, the first-connect
// prompt) and the interface's settings on it, so a new one each time would
// leave a new "network" behind each time.
inline constexpr GUID kAdapterGuid = {0x3e8b1f52, 0x9c47, 0x4d1a, {0xb6, 0x2e, 0x71, 0x0c, 0xd4, 0x5a, 0x93, 0xe8}};
inline constexpr DWORD kRingCapacity = 0x400000;
inline constexpr std::size_t kMaxWrite = 65535;
// The library is named by its full path; its own dependencies are system
// libraries and come from System32 alone, never from its folder.
inline constexpr DWORD kLoadFlags = LOAD_LIBRARY_SEARCH_SYSTEM32;

class Device;

// Loads the library at `path` (UTF-8) if its content still has the SHA-256
// that the driver step verified (`expectedSha256`, lowercase hex), then
// creates the adapter and its session. The caller owns the device and must
// Close it.
Result<std::shared_ptr<Device>> OpenDevice(const std::string& path, std::string_view expectedSha256);

// The Windows calls of OpenDevice that tests may replace.
struct DeviceSystem {
  HANDLE(WINAPI* createEvent)(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name);
  HMODULE(WINAPI* loadLibraryEx)(LPCWSTR path, HANDLE reserved, DWORD flags);
};
const DeviceSystem& systemDeviceCalls();
Result<std::shared_ptr<Device>> OpenDevice(const DeviceSystem& system, const std::string& path,
                                           std::string_view expectedSha256);

// Loads the verified library as OpenDevice does and asks it to remove the
// Wintun driver package from the machine, which Wintun does only when no
// adapter uses it. Fails when the library lacks that call or refuses.
Status DeleteDriver(const DeviceSystem& system, const std::string& path, std::string_view expectedSha256);

class Device final : public run::Device {
 public:
  ~Device() override;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  std::string name() const override { return "Vardel"; }
  // The adapter's NET_LUID.
  std::uint64_t luid() const override { return luid_; }

  // Blocks until a packet waits; end-of-stream once the device is closed.
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override;
  // 1 to 65,535 bytes; a full ring drops the packet and reports success.
  Result<std::size_t> Write(std::span<const std::uint8_t> packet) override;
  // The pieces go straight into one slot of the ring: no joining first.
  Result<std::size_t> WriteGather(std::span<const Piece> pieces) override;
  // Idempotent; a call made during the teardown returns once it is over.
  void Close() override;

 private:
  friend Result<std::shared_ptr<Device>> OpenDevice(const DeviceSystem&, const std::string&, std::string_view);
  Device() = default;

  void leaveRead();

  // Set by OpenDevice, then only read.
  HMODULE dll_ = nullptr;
  wintun::Adapter* adapter_ = nullptr;
  wintun::Session* session_ = nullptr;
  HANDLE readEvent_ = nullptr;  // the session's; never closed here
  HANDLE stopEvent_ = nullptr;  // manual reset; closed by Close
  std::uint64_t luid_ = 0;
  wintun::ReceivePacketFunc receive_ = nullptr;
  wintun::ReleaseReceivePacketFunc release_ = nullptr;
  wintun::AllocateSendPacketFunc allocate_ = nullptr;
  wintun::SendPacketFunc send_ = nullptr;
  wintun::EndSessionFunc end_ = nullptr;
  wintun::CloseAdapterFunc closeAdapter_ = nullptr;

  SrwLock mu_;           // guards closed_ and the life of the session
  bool closed_ = false;   // mu_
  // Reads in progress; Close waits for it to reach zero.
  std::mutex readersMu_;
  std::condition_variable readersLeft_;
  int readers_ = 0;  // readersMu_
  std::once_flag once_;
};

}  // namespace vardel::tunnel
