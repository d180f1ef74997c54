#include "windows/app/connection_windows.h"

namespace vardel::app {

Status runTunnel(const ContextPtr& ctx, const std::string& seed, const run::StatusFunc& status,
                 const profile::Profile& profile) {
  (void)ctx, (void)seed, (void)status, (void)profile;
  return fail("виртуальный адаптер недоступен");
}

}  // namespace vardel::app
