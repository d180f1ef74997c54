/*
 * Carries out a connection's platform steps on Windows by handing them to the tunnel functions and
 * wrapping what must be reversed in a run::Undo. Steps leave state for later ones: prepare stores
 * the library path, its hash and the folder hold for openDevice, openDevice records the adapter in
 * own_, and configureDevice's IPv6 result decides which routes installRoutes makes. blockOutside
 * has to precede permitDevice for the adapter to get its permit.
 */
#include "windows/tunnel/platform_windows.h"

#include "windows/tunnel/network_watch_windows.h"

namespace vardel::tunnel {

WindowsPlatform::WindowsPlatform(const System& system, Options options)
    : system_(system), options_(std::move(options)) {
  // Both callbacks are filled in here, so the later steps call them without checking for empty.
  if (!options_.openDevice) options_.openDevice = wintunDevices();
  if (!options_.note) {
    options_.note = [](const std::string& text) {
      const std::string line = "Vardel: " + text + "\n";
      // The first call measures, the second converts. The explicit length leaves the terminator
      // out of the count; the wstring supplies its own.
      std::wstring wide(MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr, 0), L'\0');
      MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), wide.data(),
                          static_cast<int>(wide.size()));
      OutputDebugStringW(wide.c_str());
    };
  }
}

Status WindowsPlatform::prepare(const ContextPtr& ctx, const std::function<void(const std::string&)>& progress) {
  // Not under the user's data folder: the user may change that one, and
  // this process runs elevated.
  std::string root;
  if (options_.driverRoot) {
    root = *options_.driverRoot;
  } else {
    auto known = driver::programDataRoot();
    if (!known) return fail(known.error());
    root = std::move(*known);
  }
  auto installed = driver::Ensure(ctx, root, progress, options_.driver);
  if (!installed) return fail(installed.error());
  library_ = installed->library;
  librarySha256_ = installed->librarySha256;
  driverHold_ = std::move(installed->hold);
  return {};
}

std::unique_ptr<run::Bypasses> WindowsPlatform::newBypasses() {
  // The bypasses record their hosts in the same own_ that the network watch reads, so writing a
  // bypass route is not reported back as a network change.
  return std::make_unique<IpHelperBypasses>(system_.ip, own_);
}

Result<run::Undo> WindowsPlatform::blockOutside(const run::OutsidePermits& permits) {
  auto block = OutsideBlock::install(system_.wfp, permits, programFile());
  if (!block) return fail(block.error());
  outside_ = *block;
  return run::Undo([this, block = *block] {
    block->close();
    // Clears the member only if it still refers to this block, so a late undo does not drop a
    // newer one. The undo captures `this` and must run while the platform exists.
    if (outside_ == block) outside_.reset();
  });
}

// Without the block there is nothing to let the adapter past.
Result<run::Undo> WindowsPlatform::permitDevice(run::Device& device) {
  if (!outside_) return run::Undo([] {});
  auto undo = outside_->permitDevice(device.luid());
  if (!undo) return fail(undo.error());
  return run::Undo(std::move(*undo));
}

Result<run::Undo> WindowsPlatform::blockDNS() {
  auto undo = tunnel::blockDNS(system_.wfp);
  if (!undo) return fail(undo.error());
  return run::Undo(std::move(*undo));
}

Result<std::shared_ptr<run::Device>> WindowsPlatform::openDevice() {
  auto device = options_.openDevice(library_, librarySha256_);
  // Loaded or not, the folder no longer needs holding.
  driverHold_.reset();
  // From here on, the adapter's routes and interface changes count as our own. A failed open
  // leaves own_ as it was.
  if (device) own_->setAdapter((*device)->luid());
  return device;
}

Status WindowsPlatform::configureDevice(const ContextPtr& ctx, run::Device& device) {
  auto configured = tunnel::configureDevice(ctx, system_, device.luid());
  if (!configured) return fail(configured.error());
  ipv6_ = configured->ipv6;
  if (!ipv6_) options_.note("IPv6 выключен в системе: адаптер работает только по IPv4");
  return {};
}

Result<run::Undo> WindowsPlatform::protectDNS(run::Device& device) {
  auto undo = tunnel::protectDNS(system_.wfp, device.luid());
  if (!undo) return fail(undo.error());
  return run::Undo(std::move(*undo));
}

Result<run::Undo> WindowsPlatform::installRoutes(run::Device& device) {
  auto rows = installVPNRoutes(system_.ip, device.luid(), ipv6_);
  if (!rows) return fail(rows.error());
  // The undo carries its own copies of the function table and the created rows: four with IPv6,
  // two without. A failed install has already removed its partial set.
  return run::Undo([ip = system_.ip, rows = std::move(*rows)] { removeVPNRoutes(ip, rows); });
}

Result<run::Undo> WindowsPlatform::setDNS(const ContextPtr&, run::Device&) {
  return run::Undo([] {});
}

void WindowsPlatform::flushDNS() { tunnel::flushDNS(system_); }

Result<run::Undo> WindowsPlatform::watchNetwork(std::function<void()> changed) {
  return tunnel::watchNetwork(system_.ip, own_, std::move(changed), options_.note);
}

}  // namespace vardel::tunnel
