// A platform and a session that record what the run sequence asks of them,
// in one shared journal, and fail where a test tells them to.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/run/platform.h"
#include "core/run/run.h"

namespace vardel::run::testing {

namespace ip = boost::asio::ip;

// Stands in for the system and the proxy session, so that the run sequence can be tested by the
// order of its calls. Platform, bypasses, device and session write to one journal, and a test
// reads it back or waits on it from another thread. Failures come from a map of call names to
// messages. The journal and the fault map are held by reference, so they must outlive the objects
// and the undo actions made with them. Blocking calls wait on a condition variable until Close.
class Journal {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mu_);
    // The name and its thread go in under one lock, so equal indexes in the two vectors belong to
    // the same call.
    entries_.push_back(std::move(entry));
    threads_.push_back(std::this_thread::get_id());
    cv_.notify_all();
  }
  // Counts start again from zero, also for waitFor.
  void clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
    threads_.clear();
  }
  // The threads that journalled any of `names`.
  std::set<std::thread::id> threadsOf(const std::set<std::string>& names) const {
    std::lock_guard lock(mu_);
    std::set<std::thread::id> out;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (names.contains(entries_[i])) out.insert(threads_[i]);
    }
    return out;
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  // Entries from the first `from` on, without those in `skip`.
  std::vector<std::string> after(const std::string& from, const std::set<std::string>& skip = {}) const {
    std::vector<std::string> out;
    bool on = false;
    // entries() returns a copy, so the lock is not held while filtering.
    for (const auto& e : entries()) {
      // Stays on from the first match, and `from` itself is part of the result unless skipped. If
      // it was never journalled, the result is empty.
      on = on || e == from;
      if (on && !skip.contains(e)) out.push_back(e);
    }
    return out;
  }
  int count(const std::string& entry) const {
    int n = 0;
    for (const auto& e : entries()) n += e == entry;
    return n;
  }
  // Entries made before the call count as well. Returns false if the number is not reached within
  // 10 s.
  bool waitFor(const std::string& entry, int times = 1) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      int n = 0;
      // Counts by hand because count() would lock mu_ again, and wait_for already holds it here.
      for (const auto& e : entries_) n += e == entry;
      return n >= times;
    });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> entries_;
  std::vector<std::thread::id> threads_;  // of each entry
};

// Which operation fails, by the journal name of the call ("refresh#2" for
// the second refresh), with this message.
using Faults = std::map<std::string, std::string>;

class FakeDevice final : public Device {
 public:
  explicit FakeDevice(Journal& j) : j_(j) {}
  std::string name() const override { return "fake0"; }
  std::uint64_t luid() const override { return 7; }
  // No packet ever arrives: a reader sleeps until Close and then gets an error, which lets its
  // loop end.
  Result<std::size_t> Read(std::span<std::uint8_t>) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
    return fail("closed");
  }
  // Reports the whole packet as written and drops it.
  Result<std::size_t> Write(std::span<const std::uint8_t> p) override { return p.size(); }
  void Close() override {
    {
      std::lock_guard lock(mu_);
      // A second Close leaves no entry, so "device.close" appears once per device.
      if (closed_) return;
      closed_ = true;
    }
    cv_.notify_all();
    j_.add("device.close");
  }

 private:
  Journal& j_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

class FakeBypasses final : public Bypasses {
 public:
  // The fault map is shared, so a fault set later still works; the unroutable addresses are a
  // copy, fixed at this point.
  FakeBypasses(Journal& j, const Faults& faults, std::set<std::string> unroutable)
      : j_(j), faults_(faults), unroutable_(std::move(unroutable)) {}
  bool add(const ip::address& a) override {
    // A refused address is not journalled.
    if (unroutable_.contains(a.to_string())) return false;
    j_.add("bypass.add " + a.to_string());
    return true;
  }
  Status refresh() override {
    // Faults are numbered from 1 but the journal entry is not: with a fault for "refresh#2" the
    // first call succeeds, the second fails, and both are journalled as "refresh".
    const std::string name = "refresh#" + std::to_string(++refreshes_);
    j_.add("refresh");
    if (auto f = faults_.find(name); f != faults_.end()) return fail(f->second);
    return {};
  }
  void remove() override { j_.add("bypass.remove"); }
  Status reroute() override {
    const std::string name = "reroute#" + std::to_string(++reroutes_);
    j_.add("reroute");
    if (auto f = faults_.find(name); f != faults_.end()) return fail(f->second);
    return {};
  }

 private:
  Journal& j_;
  const Faults& faults_;
  std::set<std::string> unroutable_;
  int refreshes_ = 0, reroutes_ = 0;
};

class FakePlatform : public Platform {
 public:
  Journal journal;
  Faults faults;
  std::map<std::string, std::vector<std::string>> names;  // host -> addresses
  std::set<std::string> unroutable;
  std::shared_ptr<FakeDevice> device;
  std::map<std::string, std::function<void()>> hooks;  // run inside that call
  OutsidePermits permits;                               // as blockOutside was given them

  Result<std::vector<ip::address>> resolve(const ContextPtr&, const std::string& host) override {
    journal.add("resolve " + host);
    auto it = names.find(host);
    if (it == names.end()) {
      // A host without an entry in `names` still resolves if it is an address literal, which comes
      // back as it is.
      boost::system::error_code ec;
      auto literal = ip::make_address(host, ec);
      if (ec) return fail("no such host");
      return std::vector<ip::address>{literal};
    }
    std::vector<ip::address> out;
    // This make_address throws on bad text, so the lists in `names` must hold literals.
    for (const auto& a : it->second) out.push_back(ip::make_address(a));
    return out;
  }
  Status prepare(const ContextPtr&, const std::function<void(const std::string&)>& progress) override {
    journal.add("prepare");
    // Progress is reported before the fault is looked up, so a failing prepare reports it too.
    progress("Загрузка драйвера…");
    return check("prepare");
  }
  std::unique_ptr<Bypasses> newBypasses() override {
    return std::make_unique<FakeBypasses>(journal, faults, unroutable);
  }
  Result<Undo> blockDNS() override { return undoable("blockDNS"); }
  Result<Undo> blockOutside(const OutsidePermits& p) override {
    // Stored before the fault check, so a test can look at the permits even if the call fails.
    permits = p;
    return undoable("blockOutside");
  }
  Result<Undo> permitDevice(Device&) override { return undoable("permitDevice"); }
  Result<std::shared_ptr<Device>> openDevice() override {
    journal.add("openDevice");
    if (auto ok = check("openDevice"); !ok) return fail(ok.error());
    // The test keeps the same device that the run gets. After a fault in openDevice, `device`
    // stays as it was.
    device = std::make_shared<FakeDevice>(journal);
    return std::shared_ptr<Device>(device);
  }
  Status configureDevice(const ContextPtr&, Device&) override {
    journal.add("configureDevice");
    return check("configureDevice");
  }
  Result<Undo> protectDNS(Device&) override { return undoable("protectDNS"); }
  Result<Undo> installRoutes(Device&) override { return undoable("installRoutes"); }
  Result<Undo> setDNS(const ContextPtr&, Device&) override { return undoable("setDNS"); }
  void flushDNS() override { journal.add("flushDNS"); }
  Result<Undo> watchNetwork(std::function<void()> changed) override {
    journal.add("watchNetwork");
    if (auto ok = check("watchNetwork"); !ok) return fail(ok.error());
    {
      std::lock_guard lock(watchMu_);
      changed_ = std::move(changed);
    }
    // Takes the lock that changeNetwork holds during its callback, so once this undo returns no
    // callback is running and no new one can start.
    return Undo([this] {
      std::lock_guard lock(watchMu_);
      changed_ = nullptr;
      journal.add("undo watchNetwork");
    });
  }
  // What the system does on a change: calls the watch, if one is set.
  bool changeNetwork() {
    // The callback runs under watchMu_, so it must not undo the watch or call changeNetwork on
    // this thread.
    std::lock_guard lock(watchMu_);
    if (changed_) changed_();
    return static_cast<bool>(changed_);
  }

 private:
  std::mutex watchMu_;
  std::function<void()> changed_;  // watchMu_

  Status check(const std::string& name) {
    if (auto f = faults.find(name); f != faults.end()) return fail(f->second);
    return {};
  }
  // The order is journal, hook, fault: a failing call is journalled too, and its hook has run by
  // then. Just a successful call returns an undo, so "undo blockDNS" in the journal means that
  // blockDNS had worked.
  Result<Undo> undoable(const std::string& name) {
    journal.add(name);
    if (auto hook = hooks.find(name); hook != hooks.end()) hook->second();
    if (auto ok = check(name); !ok) return fail(ok.error());
    // The name is captured by value because the undo runs after this call has returned.
    return Undo([this, name] { journal.add("undo " + name); });
  }
};

// How the fake session's probe behaves.
enum class ProbeMode { Ok, Fail, BlockUntilClosed };

class FakeSession final : public Session {
 public:
  FakeSession(Journal& j, ProbeMode mode, const Faults& faults, FailureSignalPtr failures)
      : j_(j), mode_(mode), faults_(faults), failures_(std::move(failures)) {}
  // The signal the run made the session with.
  FailureSignal& failures() { return *failures_; }
  std::string Address() const override { return "200:db8::5"; }
  Status Probe() override {
    j_.add("probe");
    if (mode_ == ProbeMode::Fail) return fail("прокси недоступен: probe HTTP 502");
    // Lets a test close the session while the probe is still waiting; the probe then fails as a
    // cancelled one would.
    if (mode_ == ProbeMode::BlockUntilClosed) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closed_; });
      return fail("прокси недоступен: context canceled");
    }
    return {};
  }
  Status AttachDevice(std::unique_ptr<PacketDevice> device) override {
    j_.add("attach");
    if (faults_.contains("attach")) {
      // The session owns the device from the call on, so on a fault it closes it here; device_
      // stays empty and Close has nothing more to do.
      device->Close();
      return fail(faults_.at("attach"));
    }
    device_ = std::move(device);
    return {};
  }
  std::string Diagnostics() const override { return "CONNECT attempts=1 ok=1"; }
  // The node's peer table as the session tells it: none until set.
  void setPeers(std::vector<PeerTraffic> peers) {
    std::lock_guard lock(mu_);
    peers_ = std::move(peers);
  }
  Traffic TrafficNow() const override {
    std::lock_guard lock(mu_);
    // The totals are always 0; just the peers can be set.
    return Traffic{0, 0, peers_};
  }
  void RetryPeers() override {
    // The lock is held while journalling, so the entry tells truly whether Close had already
    // marked the session closed.
    std::lock_guard lock(mu_);
    j_.add(closed_ ? "retryPeers after close" : "retryPeers");
  }
  // The overlay node's milestones as the session tells them: none until added.
  void addMilestone(std::string_view name, Clock::time_point at) {
    std::lock_guard lock(mu_);
    milestones_.push_back({name, at});
  }
  std::vector<OverlayMilestone> OverlayMilestones() const override {
    std::lock_guard lock(mu_);
    return milestones_;
  }
  void Close() override {
    {
      std::lock_guard lock(mu_);
      // A repeated Close neither journals again nor closes the device twice.
      if (closed_) return;
      closed_ = true;
    }
    cv_.notify_all();
    // Journalled before the attached device is closed, so that device's own entry, if it makes
    // one, comes after "session.close".
    j_.add("session.close");
    if (device_) device_->Close();
  }

 private:
  Journal& j_;
  ProbeMode mode_;
  const Faults& faults_;
  FailureSignalPtr failures_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::vector<OverlayMilestone> milestones_;
  std::vector<PeerTraffic> peers_;
  std::unique_ptr<PacketDevice> device_;
};

}  // namespace vardel::run::testing
