// The system resolver without systemd-resolved: /etc/resolv.conf is pointed
// at the tunnel's DNS servers while connected. The original file (or the
// symbolic link it was) is saved first in a backup folder, and the file we
// write names that folder on its first line, so a start after a crash can
// put the original back.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace vardel::linuxhost {

struct ResolvConf {
  std::filesystem::path file = "/etc/resolv.conf";
  std::filesystem::path backupDir;  // where the original is kept meanwhile

  // Saves the original and writes our file. The returned action restores
  // the original and removes the backup.
  Result<std::function<void()>> point(const std::vector<boost::asio::ip::address>& servers) const;
  // When `file` is one of ours (left by a killed run), puts back the
  // original its first line names. True when it did.
  Result<bool> restoreLeftover() const;
};

}  // namespace vardel::linuxhost
