/*
 * Turns the system's route and interface notifications, and a resume from sleep, into calls of one
 * callback per watch. watchNetwork puts a Watch into a process-wide registry and gives the system
 * its number as the context. routeChanged and interfaceChanged look that number up, drop changes
 * that OwnRoutes counts as the program's own, and fire the watch for the rest; notifyResume fires
 * without that filter. The returned undo cancels the registrations, takes the number out, then
 * stops the watch.
 */
#include "windows/tunnel/network_watch_windows.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace vardel::tunnel {

namespace {

// One watch's calls: none starts after stop, and stop waits for those
// running.
class Watch {
 public:
  Watch(std::function<void()> changed, std::shared_ptr<const OwnRoutes> own)
      : changed_(std::move(changed)), own_(std::move(own)) {}

  const OwnRoutes& own() const { return *own_; }

  // The count goes up under the lock, but changed_ runs outside it, so calls from several threads
  // may overlap and stop can take the lock while they run.
  void fire() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      ++running_;
    }
    changed_();
    {
      std::lock_guard lock(mu_);
      --running_;
    }
    // Notifying after the unlock works because the callers hold a shared_ptr: the Watch outlives
    // this line even if stop has already returned.
    idle_.notify_all();
  }

  void stop() {
    std::unique_lock lock(mu_);
    stopped_ = true;
    idle_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  const std::function<void()> changed_;
  const std::shared_ptr<const OwnRoutes> own_;
  std::mutex mu_;
  std::condition_variable idle_;
  bool stopped_ = false;  // mu_
  int running_ = 0;       // mu_
};

// The active watches, by number. The system's callbacks get the number, not
// a pointer, so a late one (after the cancel) finds nothing.
class Watches {
 public:
  std::uintptr_t add(std::shared_ptr<Watch> w) {
    std::lock_guard lock(mu_);
    // Counting starts at 1, so a null context matches no watch.
    const std::uintptr_t id = ++last_;
    active_[id] = std::move(w);
    return id;
  }
  void remove(std::uintptr_t id) {
    std::lock_guard lock(mu_);
    active_.erase(id);
  }
  std::shared_ptr<Watch> find(void* context) {
    std::lock_guard lock(mu_);
    auto it = active_.find(reinterpret_cast<std::uintptr_t>(context));
    return it == active_.end() ? nullptr : it->second;
  }
  // Returns copies, so notifyResume runs the callbacks without holding the registry's lock.
  std::vector<std::shared_ptr<Watch>> all() {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<Watch>> out;
    for (const auto& [id, w] : active_) out.push_back(w);
    return out;
  }

 private:
  std::mutex mu_;
  std::uintptr_t last_ = 0;                                   // mu_
  std::map<std::uintptr_t, std::shared_ptr<Watch>> active_;  // mu_
};

Watches& watches() {
  static Watches instance;
  return instance;
}

void WINAPI routeChanged(void* context, RouteRow* row, ULONG) {
  auto w = watches().find(context);
  // A null row cannot be checked for ownership, so it counts as somebody else's change.
  if (!w || (row && w->own().ours(*row))) return;
  w->fire();
}

void WINAPI interfaceChanged(void* context, InterfaceRow* row, ULONG) {
  auto w = watches().find(context);
  if (!w) return;
  const std::uint64_t adapter = w->own().adapter();
  // Adapter 0 means none has been set yet, and then no interface is filtered out.
  if (row && adapter != 0 && row->InterfaceLuid == adapter) return;
  w->fire();
}

}  // namespace

run::Undo watchNetwork(const IpHelper& ip, std::shared_ptr<const OwnRoutes> own, std::function<void()> changed,
                       const std::function<void(const std::string&)>& note) {
  auto w = std::make_shared<Watch>(std::move(changed), std::move(own));
  // Registered before the system is asked, so a callback that arrives during the registration
  // already finds its watch.
  const std::uintptr_t id = watches().add(w);
  void* context = reinterpret_cast<void*>(id);

  std::vector<HANDLE> handles;
  auto keep = [&](std::string_view name, DWORD code, HANDLE handle) {
    if (auto ok = api(name, code); !ok) {
      if (note) note("Смена сети будет замечена лишь при плановом обновлении маршрутов: " + ok.error().message());
      return;
    }
    handles.push_back(handle);
  };
  HANDLE routes = nullptr;
  const DWORD routeCode = ip.NotifyRouteChange2(kFamilyAny, &routeChanged, context, FALSE, &routes);
  keep("NotifyRouteChange2", routeCode, routes);
  HANDLE interfaces = nullptr;
  const DWORD interfaceCode = ip.NotifyIpInterfaceChange(kFamilyAny, &interfaceChanged, context, FALSE, &interfaces);
  keep("NotifyIpInterfaceChange", interfaceCode, interfaces);

  return [cancel = ip.CancelMibChangeNotify2, id, w, handles] {
    // The system waits here for its callbacks in progress; the stop then
    // waits for a resume call, and for a callback of a system that did not.
    for (HANDLE h : handles) (void)cancel(h);
    // Removal comes before stop: a notifyResume from here on no longer sees the watch, and one
    // that copied it earlier is turned away or waited for by stop.
    watches().remove(id);
    w->stop();
  };
}

void notifyResume() {
  for (const auto& w : watches().all()) w->fire();
}

}  // namespace vardel::tunnel
