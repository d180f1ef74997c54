#include "windows/tunnel/platform_windows.h"

namespace vardel::tunnel {

DeviceOpener wintunDevices() {
  return [](const std::string&, std::string_view) -> Result<std::shared_ptr<run::Device>> {
    return fail("Wintun: адаптер недоступен");
  };
}

}  // namespace vardel::tunnel
