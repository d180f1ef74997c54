/*
 * Ensure() takes hold of the driver folder, then looks for an archive: built-in bytes, else the
 * cache, the folder beside the program and finally the network. Extract() is the gate for each
 * source, checking the digest before the zip is parsed. The network path is layered:
 * downloadFrom() makes one request, downloadVerified() walks the URLs, and download() supplies the
 * test built on Extract(). The library, licence and archive are then written where they differ,
 * and the hold passes to the caller.
 */
#include "driver/download.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>

#include "core/base/network_thread.h"
#include "core/protocol/tcp_stream.h"
#include "driver/archive.h"

namespace vardel::driver {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLibraryEntry = "wintun/bin/amd64/wintun.dll";
constexpr std::string_view kLicenceEntry = "wintun/LICENSE.txt";

// Going through char8_t makes the path read the bytes as UTF-8; on Windows a plain char string
// would be taken in the active code page.
fs::path fsPath(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }
std::string utf8(const fs::path& p) {
  const auto s = p.u8string();
  return std::string(s.begin(), s.end());
}

// Binary mode on both platforms: text mode on Windows would translate line ends and change the
// bytes that are hashed and compared.
FILE* openFile(const std::string& path, bool write) {
#ifdef _WIN32
  return _wfopen(fsPath(path).c_str(), write ? L"wb" : L"rb");
#else
  return std::fopen(path.c_str(), write ? "wb" : "rb");
#endif
}

}  // namespace

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  // Two digits per byte keep leading zeros, so byte 7 becomes "07" and the text can be compared
  // with a digest constant.
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

Result<std::string> readFile(const std::string& path) {
  FILE* f = openFile(path, false);
  if (f == nullptr) return fail(errnoError(errno, "open " + path));
  std::string content;
  char buffer[64 * 1024];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, f);
    content.append(buffer, n);
    // A short read means end of file or an error, told apart by ferror below. A file of exactly 64
    // KiB takes a second read, which returns 0.
    if (n < sizeof buffer) break;
  }
  const bool failed = std::ferror(f) != 0;
  // Saved before fclose, which may overwrite errno.
  const int err = errno;
  std::fclose(f);
  if (failed) return fail(errnoError(err, "read " + path));
  return content;
}

Status writeFile(const std::string& path, std::string_view content) {
  FILE* f = openFile(path, true);
  if (f == nullptr) return fail(errnoError(errno, "open " + path));
  // Empty content counts as written, since 0 equals 0, and leaves an empty file.
  const bool written = std::fwrite(content.data(), 1, content.size(), f) == content.size();
  const int err = errno;
  // fclose flushes the buffered bytes, so a full disk may show only here. A failed write is still
  // reported first, with its own errno.
  const bool closed = std::fclose(f) == 0;
  if (!written) return fail(errnoError(err, "write " + path));
  if (!closed) return fail(errnoError(errno, "close " + path));
  return {};
}

Status createFolders(const std::string& path) {
  std::error_code ec;
  fs::create_directories(fsPath(path), ec);
  // Folders that already exist are not an error, so calling this again succeeds.
  if (!ec) return {};
#ifdef _WIN32
  // The library may report a Win32 code or an errno value; the category tells which, and the same
  // number means different things in each.
  const ErrorKind kind = ec.category() == std::system_category() ? ErrorKind::System : ErrorKind::Errno;
#else
  const ErrorKind kind = ErrorKind::Errno;
#endif
  return fail(Error(fmt::format("mkdir {}: {}", path, ec.message()), ErrorCode{kind, ec.value()}));
}

Result<Extracted> Extract(std::string_view archive, std::string_view expectedDigest) {
  // Hashing comes first, so the zip reader only meets bytes that match the digest.
  if (sha256Hex(archive) != expectedDigest) {
    return fail("контрольная сумма Wintun не совпадает; файл не будет загружен");
  }
  auto zip = ZipReader::open(archive);
  if (!zip) return fail(std::move(zip.error()));
  Extracted out;
  for (const auto& entry : zip->entries()) {
    const bool library = entry.name == kLibraryEntry;
    if (!library && entry.name != kLicenceEntry) continue;
    // The declared size is refused before anything is inflated; read() applies the same limit to
    // the actual output.
    if (entry.uncompressedSize > kMaxEntry) return fail("слишком большой файл Wintun");
    auto content = zip->read(entry, kMaxEntry);
    if (!content) return fail(std::move(content.error()));
    (library ? out.library : out.licence) = std::move(*content);
  }
  // A missing entry and an empty one are treated alike, and both files are required.
  if (out.library.empty() || out.licence.empty()) return fail("в архиве нет драйвера amd64 или лицензии");
  return out;
}

asio::awaitable<Result<std::string>> downloadFrom(ContextPtr ctx, std::shared_ptr<protocol::HttpClient> client,
                                                  std::string url) {
  protocol::HttpRequest request;
  request.url = std::move(url);
  request.bodyLimit = kMaxArchive + 1;  // one byte more tells an archive that is too large
  auto response = co_await client->Do(std::move(ctx), std::move(request));
  if (!response) co_return fail(std::move(response.error()));
  if (response->status != 200) co_return fail(errorf("HTTP %d", response->status));
  if (response->body.size() > kMaxArchive) co_return fail("архив Wintun слишком большой");
  co_return std::move(response->body);
}

asio::awaitable<Result<std::string>> downloadVerified(ContextPtr ctx, std::shared_ptr<protocol::HttpClient> client,
                                                      std::vector<std::string> urls,
                                                      std::function<Status(const std::string&)> test,
                                                      Progress progress) {
  if (!ctx) ctx = Context::make();
  std::string failures;
  for (const auto& url : urls) {
    // Checked before each URL, so a cancelled run returns the context's error instead of going on
    // to the next source.
    if (auto why = ctx->err()) co_return fail(std::move(*why));
    if (progress) progress("Загрузка Wintun: " + url);
    auto body = co_await downloadFrom(ctx, client, url);
    // The test runs only on a body that arrived; a failed request and a failed test both end up in
    // `passed`.
    Status passed = body ? test(*body) : Status(fail(std::move(body.error())));
    if (passed) co_return std::move(*body);
    if (!failures.empty()) failures += "\n";
    // One line per URL, so the final error shows why each source was turned down.
    failures += errorf("%s: %w", url, passed.error()).message();
  }
  // Catches a cancellation during the last attempt, which the check at the top of the loop cannot
  // see.
  if (auto why = ctx->err()) co_return fail(std::move(*why));
  co_return fail(errorf("не удалось скачать Wintun: %w", Error(failures)));
}

asio::awaitable<Result<std::string>> download(ContextPtr ctx, std::shared_ptr<protocol::HttpClient> client,
                                              Progress progress, const Options& options) {
  // Named, not temporaries of the co_await expression: GCC 12 destroys such
  // temporaries twice.
  std::function<Status(const std::string&)> test = [digest = options.digest](const std::string& archive) -> Status {
    // Run only for its verdict; the extracted files are dropped and Ensure() extracts again from
    // the returned archive.
    auto extracted = Extract(archive, digest);
    if (!extracted) return fail(std::move(extracted.error()));
    return {};
  };
  // The coroutine starts only when awaited, so `options` must still be alive then. After this copy
  // and the captured digest nothing reads it.
  std::vector<std::string> urls = options.urls;
  auto result = co_await downloadVerified(std::move(ctx), std::move(client), std::move(urls), std::move(test),
                                          std::move(progress));
  co_return result;
}

std::shared_ptr<protocol::HttpClient> downloadClient(const Options& options) {
  protocol::HttpClientOptions settings;
  settings.requestTimeout = std::chrono::seconds(45);
  settings.maxRedirects = 10;
  DialFunc dial = options.dial ? options.dial : DialFunc(protocol::DialTcp);
  auto client = protocol::HttpClient::make(std::move(dial), settings);
  if (!options.roots.empty()) client->SetRootCertificates(options.roots);
  return client;
}

Result<Installed> Ensure(ContextPtr ctx, const std::string& root, Progress progress, const Options& options) {
  if (!ctx) ctx = Context::make();
  const fs::path folder = fsPath(root) / fs::path(kDriverFolder);
  // Taken before any file in the folder is read or written, and it also creates the folder. An
  // early return below releases it.
  auto hold = holdDriverFolder(root, options);
  if (!hold) return fail(std::move(hold.error()));
  const std::string libraryPath = utf8(folder / fs::path(kLibraryFile));
  const std::string licencePath = utf8(folder / fs::path(kLicenceFile));
  const std::string cachePath = utf8(folder / fs::path(kCacheFile));

  std::string archive;
  // Built-in bytes that fail the digest are an error at the last Extract(), not a reason to try
  // another source.
  if (!options.builtIn.empty()) {
    archive = options.builtIn;
  } else {
    // An unreadable or absent cache becomes an empty archive, which Extract() refuses, so the
    // search simply moves on.
    archive = readFile(cachePath).value_or(std::string());
    if (!Extract(archive, options.digest)) {
      // Beside the program; failures here are silent.
      std::optional<std::string> besideFolder = options.executableFolder;
      if (!besideFolder) {
        if (auto exe = executablePath()) besideFolder = utf8(fsPath(*exe).parent_path());
      }
      if (besideFolder) {
        auto beside = readFile(utf8(fsPath(*besideFolder) / fs::path(kExecutableSideArchive)));
        if (beside && Extract(*beside, options.digest)) archive = std::move(*beside);
      }
    }
    if (!Extract(archive, options.digest)) {
      // On the network thread, whose io_context lives as long as the
      // process: one made here and dropped after the download left Asio's
      // timer thread for it running on freed memory under Wine.
      if (onNetworkThread()) return fail("Wintun download failed: called on the network thread");
      // This initial failure is what remains when catch (...) is reached, as that handler sets
      // nothing.
      Result<std::string> downloaded = fail("Wintun download failed");
      try {
        downloaded = blockOn(download(ctx, downloadClient(options), progress, options));
      } catch (const std::exception& ex) {
        // Keep what went wrong: the exception's own text.
        downloaded = fail(errorf("Wintun download failed: %w", fromException(ex)));
      } catch (...) {
      }
      if (!downloaded) return fail(std::move(downloaded.error()));
      archive = std::move(*downloaded);
    }
  }

  // The checks above discard their output, so this is where the files are obtained; for built-in
  // bytes it is also the only digest check.
  auto extracted = Extract(archive, options.digest);
  if (!extracted) return fail(std::move(extracted.error()));
  // Rewrite only what differs, so that matching files keep their times.
  const std::pair<const std::string*, const std::string*> files[] = {
      {&libraryPath, &extracted->library}, {&licencePath, &extracted->licence}, {&cachePath, &archive}};
  for (const auto& [path, content] : files) {
    // A file that cannot be read counts as different and is written. If a write fails, earlier
    // files stay replaced, and the next run compares all three again.
    if (auto current = readFile(*path); current && *current == *content) continue;
    if (auto written = writeFile(*path, *content); !written) return fail(std::move(written.error()));
  }
  return Installed{libraryPath, sha256Hex(extracted->library), std::move(*hold)};
}

}  // namespace vardel::driver
