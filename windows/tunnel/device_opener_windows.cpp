/*
 * Adapts OpenDevice to the run's DeviceOpener type, passing errors through and handing the opened
 * device on as a shared run::Device.
 */
#include "windows/tunnel/device_windows.h"
#include "windows/tunnel/platform_windows.h"

namespace vardel::tunnel {

DeviceOpener wintunDevices() {
  return [](const std::string& library, std::string_view sha256) -> Result<std::shared_ptr<run::Device>> {
    auto device = OpenDevice(library, sha256);
    if (!device) return fail(device.error());
    return std::shared_ptr<run::Device>(std::move(*device));
  };
}

}  // namespace vardel::tunnel
