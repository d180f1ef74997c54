// The system resolver without systemd-resolved: /etc/resolv.conf is pointed
// at the tunnel's DNS servers while connected. The original file (or the
// symbolic link it was) is saved first in a backup folder, and the file we
// write names that folder on its first line. The undo journal names it
// too, so a start after a crash puts the original back; after a reboot,
// which takes the journal, the first line does.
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
  // the original and removes the backup. A file that is ours already has
  // its original put back first, never saved as the original.
  Result<std::function<void()>> point(const std::vector<boost::asio::ip::address>& servers) const;
  // After a kill at any moment of point() or of its undo: puts the original
  // back from `backupDir` when `file` is ours or gone meanwhile (it was a
  // link), else only drops the backup. True when it put one back; an error
  // (ours, yet no backup) keeps the file as it is.
  Result<bool> restore() const;
};

}  // namespace vardel::linuxhost
