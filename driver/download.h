// Provisioning of the Wintun library: find the vendor's release archive in
// the driver folder's cache, beside the program or on the network; accept
// it only with the expected SHA-256 digest; keep the amd64 library, its
// licence and the archive in the versioned driver folder.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/dial.h"
#include "core/base/error.h"
#include "core/protocol/https_client.h"

namespace vardel::safe {
struct FolderCalls;
}

namespace vardel::driver {

inline constexpr std::string_view kDriverFolder = "driver-0.14.1-amd64";
// What the driver step keeps in the driver folder (the uninstall removes
// exactly these).
inline constexpr std::string_view kLibraryFile = "wintun.dll";
inline constexpr std::string_view kLicenceFile = "LICENSE.txt";
inline constexpr std::string_view kCacheFile = "wintun.zip";
inline constexpr std::string_view kExecutableSideArchive = "wintun-0.14.1.zip";
// The vendor's published SHA2-256 of wintun-0.14.1.zip.
inline constexpr std::string_view kWintunSha256 = "07c256185d6ee3652e09fa55c0b673e2624b565e02c4b9091c79ca7d2f24ef51";
inline constexpr std::string_view kMirrorUrl = "https://mirror.vardel.app/wintun.zip";
inline constexpr std::string_view kOfficialUrl = "https://www.wintun.net/builds/wintun-0.14.1.zip";
inline constexpr std::size_t kMaxArchive = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxEntry = 16 * 1024 * 1024;

using Progress = std::function<void(const std::string&)>;

struct Extracted {
  std::string library;  // wintun/bin/amd64/wintun.dll
  std::string licence;  // wintun/LICENSE.txt
};

// What a deployment or a test may change; the defaults are the real values.
struct Options {
  std::string digest{kWintunSha256};
  std::vector<std::string> urls{std::string(kMirrorUrl), std::string(kOfficialUrl)};
  // Archive bytes built into the program: when not empty they are the
  // archive and nothing else is consulted. Empty as delivered.
  std::string builtIn;
  // The folder searched for wintun-0.14.1.zip; by default the running
  // executable's.
  std::optional<std::string> executableFolder;
  // The downloads' connections (direct TCP by default) and trusted roots
  // (PEM; empty means the platform's).
  DialFunc dial;
  std::string roots;
  // Windows: the file-system calls that open, check and make the driver
  // folder; the system's when null.
  const safe::FolderCalls* folders = nullptr;
};

// Lowercase hex SHA-256 of `bytes`.
std::string sha256Hex(std::string_view bytes);

// Checks the digest of the whole archive, then takes the two wanted
// entries out of it.
Result<Extracted> Extract(std::string_view archive, std::string_view expectedDigest = kWintunSha256);

// One GET; the body, at most 16 MiB.
asio::awaitable<Result<std::string>> downloadFrom(ContextPtr ctx, std::shared_ptr<protocol::HttpClient> client,
                                                  std::string url);

// Tries each URL in order until one delivers a body that passes `test`.
asio::awaitable<Result<std::string>> downloadVerified(ContextPtr ctx, std::shared_ptr<protocol::HttpClient> client,
                                                      std::vector<std::string> urls,
                                                      std::function<Status(const std::string&)> test,
                                                      Progress progress);

// The network sources (mirror, then the official site), checked by Extract.
asio::awaitable<Result<std::string>> download(ContextPtr ctx, std::shared_ptr<protocol::HttpClient> client,
                                              Progress progress, const Options& options = {});

// The client for the downloads: 45 s per request, redirects followed up
// to 10.
std::shared_ptr<protocol::HttpClient> downloadClient(const Options& options = {});

// The installed library, and the digest of the bytes that were verified
// inside the archive, so that the loader can tell whether the file on disk
// is still those bytes.
struct Installed {
  std::string library;        // path of wintun.dll (UTF-8)
  std::string librarySha256;  // lowercase hex SHA-256 of the library entry
  // Keeps the driver folder and its parents from being renamed or swapped
  // for a link until the library is loaded; null where there is no need.
  std::shared_ptr<void> hold;
};

// Makes sure the driver folder under `root` (UTF-8) holds the verified
// files; returns where the library is. On Windows the root and the driver
// folder are folders only administrators may change (made so, or moved
// aside and made anew) and neither may be a reparse point. Blocks; the
// downloads run on an event loop of the calling thread.
Result<Installed> Ensure(ContextPtr ctx, const std::string& root, Progress progress,
                         const Options& options = {});

// Platform pieces.
Result<std::string> executablePath();                                   // UTF-8
Result<std::string> readFile(const std::string& path);                  // UTF-8 path
Status writeFile(const std::string& path, std::string_view content);    // create or truncate
Status createFolders(const std::string& path);
// Makes the driver folder `root`\kDriverFolder ready for writing and
// loading, and keeps it so while the returned hold lives.
Result<std::shared_ptr<void>> holdDriverFolder(const std::string& root, const Options& options);
#ifdef _WIN32
// %ProgramData%\Vardel: the driver folder's root on a real machine.
Result<std::string> programDataRoot();
#endif

}  // namespace vardel::driver
