// What Wine's file system lacks for the safe folders: reparse points and
// stored security. Folders and handles are real; a folder marked as a
// junction is reported as a reparse point, and each folder's security is
// kept here: what the program gave it when it made it, or what a test says
// someone else gave it. A folder with neither was made by the user.
#pragma once

#include <mutex>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/base/safe_folder_windows.h"

namespace vardel::testing {

// The security of a folder the user made without elevation.
inline constexpr std::wstring_view kUserMadeSddl =
    L"O:S-1-5-21-0-0-0-1000D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;S-1-5-21-0-0-0-1000)";

class FolderDouble {
 public:
  static FolderDouble& get();
  const safe::FolderCalls& calls() const;
  void reset();

  // `path` stands for a junction to elsewhere.
  void junction(const std::wstring& path);
  // `path` carries this security (SDDL: owner and DACL).
  void setSecurity(const std::wstring& path, const std::wstring& sddl);
  // The SDDL of `path`'s owner and DACL as the double keeps it.
  std::wstring securityOf(const std::wstring& path);
  // Folders opened through the double so far, in order.
  std::vector<std::wstring> opened();

  // For the calls.
  std::mutex mu;
  std::set<std::wstring> junctions;
  std::map<std::wstring, std::wstring> security;
  std::map<HANDLE, std::wstring> handles;
  std::vector<std::wstring> opens;
};

// Lower case, backslashes, no trailing separator.
std::wstring folderKey(const std::wstring& path);

}  // namespace vardel::testing
