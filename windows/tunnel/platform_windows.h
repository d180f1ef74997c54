// The Windows machine changes of a connection, for the shared run
// sequence: the driver provisioned before anything else, the Wintun
// adapter, IP Helper bypass and full-tunnel routes, the WFP block outside
// the tunnel (outside_windows.h) and DNS filters (every interface while
// connecting, then all but the adapter) and
// netsh DNS servers (set while configuring the adapter, so setDNS has
// nothing left to do). On a machine with IPv6 switched off the adapter
// gets its IPv4 half only; the IPv6 DNS filters stay all the same.
#pragma once

#ifndef _WIN32
#error "platform_windows.h is for Windows builds"
#endif

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/run/platform.h"
#include "driver/download.h"
#include "windows/tunnel/configure_windows.h"
#include "windows/tunnel/outside_windows.h"
#include "windows/tunnel/routes_windows.h"

namespace vardel::tunnel {

// Opens the adapter over the verified wintun.dll at `library`.
using DeviceOpener =
    std::function<Result<std::shared_ptr<run::Device>>(const std::string& library, std::string_view sha256)>;
DeviceOpener wintunDevices();

class WindowsPlatform final : public run::Platform {
 public:
  struct Options {
    driver::Options driver;                  // the real sources unless a test build says otherwise
    // The folder that holds the driver folder; %ProgramData%\Vardel when empty.
    std::optional<std::string> driverRoot;
    DeviceOpener openDevice;                 // wintunDevices() when empty
    // Where the network watch says what it goes without; the debugger's
    // output when empty.
    std::function<void(const std::string&)> note;
  };
  WindowsPlatform(const System& system, Options options);

  Status prepare(const ContextPtr& ctx, const std::function<void(const std::string&)>& progress) override;
  std::unique_ptr<run::Bypasses> newBypasses() override;
  Result<run::Undo> blockDNS() override;
  Result<run::Undo> blockOutside(const run::OutsidePermits& permits) override;
  Result<run::Undo> permitDevice(run::Device& device) override;
  Result<std::shared_ptr<run::Device>> openDevice() override;
  Status configureDevice(const ContextPtr& ctx, run::Device& device) override;
  Result<run::Undo> protectDNS(run::Device& device) override;
  Result<run::Undo> installRoutes(run::Device& device) override;
  Result<run::Undo> setDNS(const ContextPtr& ctx, run::Device& device) override;
  void flushDNS() override;
  Result<run::Undo> watchNetwork(std::function<void()> changed) override;

 private:
  const System& system_;
  Options options_;
  std::string library_;  // the driver step's wintun.dll
  std::string librarySha256_;
  std::shared_ptr<void> driverHold_;  // the driver folder, held from the check to the load
  std::shared_ptr<OwnRoutes> own_ = std::make_shared<OwnRoutes>();  // the adapter's, the bypasses'
  bool ipv6_ = true;  // the adapter has IPv6; without it, no IPv6 half-space routes
  std::shared_ptr<OutsideBlock> outside_;  // the block outside the tunnel while it is in place
};

}  // namespace vardel::tunnel
