// Driver provisioning: archive checks on archives the tests build, downloads
// from a local HTTPS server with a test CA, and Ensure on a temporary data
// folder.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <filesystem>
#include <map>
#include <fmt/format.h>
#include <thread>

#include "driver/archive.h"
#include "driver/download.h"
#include "tests/support/loopback_servers.h"
#include "tests/support/protocol_helpers.h"
#include "tests/support/zip_writer.h"
#ifdef _WIN32
#include "tests/windows/support/folder_double.h"
#endif

namespace vardel::driver {
namespace {

namespace fs = std::filesystem;
namespace http = testing::http;
using namespace std::chrono_literals;
using testing::errorOf;
using testing::failedWith;
using testing::HttpsServer;
using testing::makeResponse;
using testing::makeZip;
using testing::runCoroutine;
using testing::ZipItem;

// u8string() gives UTF-8 on each platform, and C++20 makes its characters char8_t, hence the copy
// byte by byte. path::string() would go through the code page on Windows, which may not hold the
// Cyrillic name TempFolder uses.
std::string fsPathText(const fs::path& p) {
  const auto s = p.u8string();
  return std::string(s.begin(), s.end());
}

const std::string kLibrary = std::string("MZ fake wintun library ") + std::string(5000, 'L');
const std::string kLicence = "Prebuilt Binaries License (test)";

// The arm64 library comes first and shares its file name with the wanted one, so a match on
// "wintun.dll" alone would return "arm64". The false stores the licence uncompressed while the
// library is compressed, so Extract has to read both kinds of entry.
std::string goodArchive() {
  return makeZip({{"wintun/README.md", "readme"},
                  {"wintun/bin/arm64/wintun.dll", "arm64"},
                  {"wintun/LICENSE.txt", kLicence, false},
                  {"wintun/bin/amd64/wintun.dll", kLibrary}});
}

TEST(Extract, ChecksTheDigestAndTakesTheTwoEntries) {
  const std::string good = goodArchive();
  auto extracted = Extract(good, vardel::driver::sha256Hex(good));
  ASSERT_TRUE(extracted) << extracted.error().message();
  EXPECT_EQ(extracted->library, kLibrary);
  EXPECT_EQ(extracted->licence, kLicence);

  // Two entries carry the exact amd64 path, "first" and "second", and the later one wins. The last
  // is also stored rather than compressed, so the choice does not depend on the method.
  const std::string duplicate = makeZip({{"wintun/bin/amd64/wintun.dll", "first"},
                                         {"wintun/LICENSE.txt", kLicence},
                                         {"Wintun/bin/amd64/wintun.dll", "case differs"},
                                         {"wintun\\bin\\amd64\\wintun.dll", "backslashes"},
                                         {"wintun/bin/amd64/wintun.dll", "second", false}});
  extracted = Extract(duplicate, vardel::driver::sha256Hex(duplicate));
  ASSERT_TRUE(extracted) << extracted.error().message();
  EXPECT_EQ(extracted->library, "second");

  const std::string checksum = "контрольная сумма Wintun не совпадает; файл не будет загружен";
  const std::string missing = "в архиве нет драйвера amd64 или лицензии";
  const std::string noLicence = makeZip({{"wintun/bin/amd64/wintun.dll", kLibrary}});
  // An entry that is present but has no bytes counts as missing and gives the same error as an
  // archive without a licence.
  const std::string emptyLibrary = makeZip({{"wintun/bin/amd64/wintun.dll", ""}, {"wintun/LICENSE.txt", kLicence}});
  // The fourth field overrides the size the archive declares: 16777217 bytes, one over the limit,
  // for content of about 5 KB. The refusal therefore comes from the declared size and not from the
  // bytes unpacked.
  const std::string declaredHuge = makeZip(
      {{"wintun/bin/amd64/wintun.dll", kLibrary, true, 16 * 1024 * 1024 + 1}, {"wintun/LICENSE.txt", kLicence}});
  // Nearly 4 GiB is declared for an entry Extract does not need. The archive must still be
  // accepted, so the size limit applies to the wanted entries and not to the archive's whole
  // listing.
  const std::string hugeElsewhere =
      makeZip({{"wintun/other.bin", "x", true, 0xffffffff}, {"wintun/bin/amd64/wintun.dll", kLibrary},
               {"wintun/LICENSE.txt", kLicence}});
  const std::string notZip = "this is not a zip archive at all";
  // An empty error means success. Cases about the content carry the digest of their own archive to
  // get past the digest check, which comes first: the empty archive fails on its checksum, not as
  // a bad zip.
  const struct {
    const char* name;
    std::string archive;
    std::string digest;
    std::string error;
  } cases[] = {
      {"wrong digest", good, vardel::driver::sha256Hex(good + "x"), checksum},
      {"the real digest", good, std::string(kWintunSha256), checksum},
      {"empty archive", "", std::string(kWintunSha256), checksum},
      {"not a zip", notZip, vardel::driver::sha256Hex(notZip), "zip: not a valid zip file"},
      {"no licence", noLicence, vardel::driver::sha256Hex(noLicence), missing},
      {"empty library", emptyLibrary, vardel::driver::sha256Hex(emptyLibrary), missing},
      {"declared over 16 MiB", declaredHuge, vardel::driver::sha256Hex(declaredHuge), "слишком большой файл Wintun"},
      {"other entries are not looked at", hugeElsewhere, vardel::driver::sha256Hex(hugeElsewhere), ""},
  };
  for (const auto& c : cases) {
    auto result = Extract(c.archive, c.digest);
    EXPECT_EQ(errorOf(result), c.error.empty() ? "<no error>" : c.error) << c.name;
  }
}

TEST(ZipReader, RefusesDamagedEntries) {
  std::string archive = makeZip({{"a", std::string(1000, 'a')}, {"b", "stored", false}});
  auto zip = ZipReader::open(archive);
  ASSERT_TRUE(zip);
  ASSERT_EQ(zip->entries().size(), 2u);
  // A limit below the entry's size cuts the result and is not an error: 1000 bytes read with a
  // limit of 100 give the first 100.
  EXPECT_EQ(zip->read(zip->entries()[0], 100).value(), std::string(100, 'a'));  // the limit
  // A flipped byte in the stored content fails the checksum.
  archive[archive.find("stored")] = 'S';
  // Opening still succeeds, as only content changed and the directory is intact; the damage shows
  // when the entry is read. Entry "b" is stored, which is why its text could be found in the raw
  // archive.
  zip = ZipReader::open(archive);
  EXPECT_EQ(errorOf(zip->read(zip->entries()[1], 1000)), "zip: checksum error");
  // Without its last byte the record that ends a zip is incomplete, so here open itself refuses,
  // before there are entries to read.
  EXPECT_FALSE(ZipReader::open(archive.substr(0, archive.size() - 1)));
}

// The network sources on a loopback HTTPS server, by path.
struct Sources {
  using Response = testing::Response;
  // The handler keeps a pointer to this object, so a Sources must stay at one address while its
  // server can still answer.
  explicit Sources(asio::any_io_executor ex)
      : server(ex, testing::testPki().server, [this](const testing::Request& r) { return answer(r); }) {}

  // Paths match exactly, and one without a route answers 404. A test makes a source fail simply by
  // giving it no route.
  Response answer(const testing::Request& r) {
    const std::string target(r.target());
    if (auto it = routes.find(target); it != routes.end()) return it->second;
    return makeResponse(http::status::not_found, "no such file");
  }
  Options options(const std::string& digest) const {
    Options o;
#ifdef _WIN32
    // Wine keeps no folder security of its own.
    o.folders = &testing::FolderDouble::get().calls();
#endif
    o.digest = digest;
    // Both sources are paths on the same server, in the order they are tried: first the mirror,
    // then the official site. The server's request count therefore covers both.
    o.urls = {server.url("/wintun.zip"), server.url("/builds/wintun-0.14.1.zip")};
    o.roots = testing::testPki().ca.certPem;
    return o;
  }
  HttpsServer server;
  // Fill this before the call that makes the requests: under BackgroundSources the handler reads
  // it on another thread, without a lock.
  std::map<std::string, Response> routes;
};

TEST(Download, TriesTheMirrorThenTheOfficialSite) {
  const std::string archive = goodArchive();
  asio::io_context io;
  EXPECT_TRUE(runCoroutine(io, [&]() -> asio::awaitable<void> {
    Sources sources(co_await asio::this_coro::executor);
    auto options = sources.options(vardel::driver::sha256Hex(archive));
    std::vector<std::string> progress;
    auto record = [&](const std::string& text) { progress.push_back(text); };

    // Mirror 404, official site good.
    sources.routes["/builds/wintun-0.14.1.zip"] = makeResponse(http::status::ok, archive);
    // The mirror's 404 leaves no trace in the result once the second source succeeds; only the
    // progress shows that it was tried.
    auto got = co_await download(Context::make(), downloadClient(options), record, options);
    EXPECT_EQ(errorOf(got), "<no error>");
    EXPECT_TRUE(got && *got == archive);
    EXPECT_EQ(progress, (std::vector<std::string>{"Загрузка Wintun: " + options.urls[0],
                                                  "Загрузка Wintun: " + options.urls[1]}));

    // Both fail: every reason, in order, one per line.
    sources.routes["/builds/wintun-0.14.1.zip"] = makeResponse(http::status::ok, "damaged");
    // The official site now answers 200 with the wrong bytes. The digest is checked per source, so
    // this counts as that source's failure and is listed after the mirror's 404.
    got = co_await download(Context::make(), downloadClient(options), record, options);
    EXPECT_EQ(errorOf(got), "не удалось скачать Wintun: " + options.urls[0] + ": HTTP 404\n" + options.urls[1] +
                                ": контрольная сумма Wintun не совпадает; файл не будет загружен");

    // Redirects are followed.
    sources.routes["/wintun.zip"] = makeResponse(http::status::found, "", {{"Location", "/r2"}});
    sources.routes["/r2"] = makeResponse(http::status::moved_permanently, "", {{"Location", "/files/w.zip"}});
    sources.routes["/files/w.zip"] = makeResponse(http::status::ok, archive);
    progress.clear();
    got = co_await download(Context::make(), downloadClient(options), record, options);
    EXPECT_EQ(errorOf(got), "<no error>");
    // Two redirects, /wintun.zip to /r2 to /files/w.zip, are still one source: progress names the
    // configured address once and not each hop. The second source is not reached.
    EXPECT_EQ(progress.size(), 1u);

    // Cancelled before the first source: nothing asked, nothing reported.
    const int before = sources.server.state().requests;
    auto cancelled = Context::make();
    cancelled->cancel();
    progress.clear();
    got = co_await download(cancelled, downloadClient(options), record, options);
    EXPECT_TRUE(failedWith(got, ErrorKind::Cancelled)) << errorOf(got);
    EXPECT_TRUE(progress.empty());
    EXPECT_EQ(sources.server.state().requests, before);
    // The server and the routes live in this coroutine's frame, so the server is stopped before
    // the frame goes.
    sources.server.stop();
  }));
}

TEST(Download, LimitsTheArchiveTo16MiB) {
  asio::io_context io;
  EXPECT_TRUE(runCoroutine(io, [&]() -> asio::awaitable<void> {
    Sources sources(co_await asio::this_coro::executor);
    sources.routes["/exact"] = makeResponse(http::status::ok, std::string(16 * 1024 * 1024, 'a'));
    sources.routes["/over"] = makeResponse(http::status::ok, std::string(16 * 1024 * 1024 + 1, 'a'));
    auto client = downloadClient(sources.options(""));
    // downloadFrom fetches one address and does not judge the content: a body of 16777216 letters
    // passes. One byte more is refused, so the limit itself is still allowed.
    auto exact = co_await downloadFrom(Context::make(), client, sources.server.url("/exact"));
    EXPECT_EQ(errorOf(exact), "<no error>");
    EXPECT_TRUE(exact && exact->size() == 16u * 1024 * 1024);
    auto over = co_await downloadFrom(Context::make(), client, sources.server.url("/over"));
    EXPECT_EQ(errorOf(over), "архив Wintun слишком большой");
    sources.server.stop();
  }));
}

// A temporary data folder whose name is not ASCII, removed afterwards.
struct TempFolder {
  TempFolder() {
    // The counter starts at 0 in each process, so the first folder always ends in "-0". One left
    // by an earlier run that was cut short has the same name and must be cleared before use.
    path = fs::temp_directory_path() / fs::path(u8"vardel-driver-тест-");
    // += extends the last name, where / would make a subfolder.
    path += std::to_string(counter++);
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempFolder() {
    // With an error code, remove_all reports a file still in use instead of throwing; an exception
    // leaving a destructor would end the whole test program.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  std::string text() const { return fsPathText(path); }
  // A driver root inside, not made yet.
  fs::path root() const { return path / "Vardel"; }
  std::string rootText() const { return fsPathText(root()); }
  fs::path path;
  static inline int counter = 0;
};

// Folders as an earlier connection left them; on Windows, folders only
// administrators may change.
void madeByTheProgram(const fs::path& root) {
  // This makes the root as well, so both folders exist before their security is set below.
  fs::create_directories(root / "driver-0.14.1-amd64");
#ifdef _WIN32
  for (const auto& p : {root, root / "driver-0.14.1-amd64"}) {
    testing::FolderDouble::get().setSecurity(p.wstring(), std::wstring(safe::kAdminOnlySddl));
  }
#endif
}

// The HTTPS sources on a thread of their own, as Ensure blocks its caller.
struct BackgroundSources {
  // The order of the members matters: the work guard exists before the thread starts, or run()
  // could find nothing to do and return at once. The thread comes last because it uses all the
  // others.
  BackgroundSources() : sources(io.get_executor()), thread([this] { io.run(); }) {}
  ~BackgroundSources() { finish(); }
  // Stops the server and its thread; afterwards its counters may be read.
  void finish() {
    // Tests call finish() early to read the counters, and the destructor calls it again; the
    // second call finds the thread already joined and does nothing.
    if (!thread.joinable()) return;
    // Posted so that the server is stopped on the thread that runs it. Dropping the guard then
    // lets run() return once the remaining handlers are done, and without that the join would wait
    // forever.
    asio::post(io, [this] {
      sources.server.stop();
      work.reset();
    });
    thread.join();
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  Sources sources;
  std::thread thread;
};

// Sets a time two days back, so that any rewrite shows as a clear change. The time is read back
// because a file system may round it, and a comparison with the unrounded value would then fail.
fs::file_time_type touchOld(const fs::path& p) {
  const auto old = fs::file_time_type::clock::now() - 48h;
  fs::last_write_time(p, old);
  return fs::last_write_time(p);
}

TEST(Ensure, DownloadsOnceThenWorksFromTheCache) {
  const std::string archive = goodArchive();
  TempFolder data, besideExe;
  const fs::path folder = data.root() / "driver-0.14.1-amd64";
  std::vector<std::string> progress;
  auto record = [&](const std::string& text) { progress.push_back(text); };
  {
    BackgroundSources net;
    // Only the official site has the archive, so a first install costs two requests and two
    // progress lines: the mirror's 404, then the download.
    net.sources.routes["/builds/wintun-0.14.1.zip"] = makeResponse(http::status::ok, archive);
    auto options = net.sources.options(vardel::driver::sha256Hex(archive));
    options.executableFolder = besideExe.text();
    auto installed = Ensure(Context::make(), data.rootText(), record, options);
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_EQ(fsPathText(folder / "wintun.dll"), installed->library);
    EXPECT_EQ(readFile(installed->library).value(), kLibrary);
    EXPECT_EQ(installed->librarySha256, vardel::driver::sha256Hex(kLibrary));
    EXPECT_EQ(readFile(fsPathText(folder / "LICENSE.txt")).value(), kLicence);
    EXPECT_EQ(readFile(fsPathText(folder / "wintun.zip")).value(), archive);
    EXPECT_EQ(progress.size(), 2u);
    // The count belongs to the server's thread, so it is read only after that thread has been
    // joined.
    net.finish();
    EXPECT_EQ(net.sources.server.state().requests, 2);
  }

  // From the cache: no network, no progress, and matching files untouched.
  BackgroundSources net;
  auto options = net.sources.options(vardel::driver::sha256Hex(archive));
  options.executableFolder = besideExe.text();
  const auto dllTime = touchOld(folder / "wintun.dll");
  const auto licenceTime = touchOld(folder / "LICENSE.txt");
  const auto zipTime = touchOld(folder / "wintun.zip");
  progress.clear();
  ASSERT_TRUE(Ensure(Context::make(), data.rootText(), record, options));
  EXPECT_TRUE(progress.empty());
  EXPECT_EQ(fs::last_write_time(folder / "wintun.dll"), dllTime);
  EXPECT_EQ(fs::last_write_time(folder / "LICENSE.txt"), licenceTime);
  EXPECT_EQ(fs::last_write_time(folder / "wintun.zip"), zipTime);

  // A library changed on disk is put back; the rest stays as it was, and
  // the digest is still that of the verified entry.
  ASSERT_TRUE(writeFile(fsPathText(folder / "wintun.dll"), "tampered"));
  auto mended = Ensure(Context::make(), data.rootText(), record, options);
  ASSERT_TRUE(mended);
  EXPECT_EQ(mended->librarySha256, vardel::driver::sha256Hex(kLibrary));
  EXPECT_EQ(readFile(fsPathText(folder / "wintun.dll")).value(), kLibrary);
  EXPECT_EQ(fs::last_write_time(folder / "LICENSE.txt"), licenceTime);
  EXPECT_EQ(fs::last_write_time(folder / "wintun.zip"), zipTime);
  net.finish();
  EXPECT_EQ(net.sources.server.state().requests, 0);
}

TEST(Ensure, FallsThroughTheCacheToTheCopyBesideTheProgramThenTheNetwork) {
  const std::string archive = goodArchive();
  TempFolder data, besideExe;
  const fs::path folder = data.root() / "driver-0.14.1-amd64";
  // Ensure has not run on this data folder yet, so the driver folder must be made before a damaged
  // cache can be put in it.
  madeByTheProgram(data.root());
  ASSERT_TRUE(writeFile(fsPathText(folder / "wintun.zip"), "damaged cache"));
  ASSERT_TRUE(writeFile(fsPathText(besideExe.path / "wintun-0.14.1.zip"), archive));
  std::vector<std::string> progress;
  auto record = [&](const std::string& text) { progress.push_back(text); };

  BackgroundSources net;
  auto options = net.sources.options(vardel::driver::sha256Hex(archive));
  options.executableFolder = besideExe.text();
  ASSERT_TRUE(Ensure(Context::make(), data.rootText(), record, options));
  EXPECT_EQ(readFile(fsPathText(folder / "wintun.zip")).value(), archive);  // the cache is mended
  // Empty progress shows that the copy beside the program was enough and the network was not
  // tried.
  EXPECT_TRUE(progress.empty());

  // Both local copies damaged, the network fails too: its error, unchanged.
  ASSERT_TRUE(writeFile(fsPathText(folder / "wintun.zip"), "damaged cache"));
  ASSERT_TRUE(writeFile(fsPathText(besideExe.path / "wintun-0.14.1.zip"), "damaged copy"));
  // The server has no routes, so both addresses answer 404. The error names only the network's
  // reasons and says nothing of the two damaged local copies.
  auto failed = Ensure(Context::make(), data.rootText(), record, options);
  EXPECT_EQ(errorOf(failed), "не удалось скачать Wintun: " + options.urls[0] + ": HTTP 404\n" + options.urls[1] +
                                 ": HTTP 404");
  EXPECT_EQ(progress.size(), 2u);

  // Bytes built into the program come before everything else.
  options.builtIn = archive;
  progress.clear();
  auto built = Ensure(Context::make(), data.rootText(), record, options);
  // A failure here was seen a few times in 50 runs under Wine and load:
  // tell a changed input from a changed digest.
  ASSERT_TRUE(built) << built.error().message() << "; digest given " << options.digest << ", of the bytes now "
                     << vardel::driver::sha256Hex(options.builtIn) << ", again " << vardel::driver::sha256Hex(archive)
                     << (options.builtIn == archive ? ", same bytes" : ", bytes differ");
  EXPECT_TRUE(progress.empty());
  net.finish();
  // Still the two requests of the failed call: the built-in bytes caused none.
  EXPECT_EQ(net.sources.server.state().requests, 2);

  // A data folder that cannot hold the driver folder.
  TempFolder blocked;
  ASSERT_TRUE(writeFile(fsPathText(blocked.path / "file"), "x"));
  // The data folder given is a regular file, so no driver folder can be made under it. The
  // built-in archive is still set, which leaves the folder as the reason for the failure.
  EXPECT_FALSE(Ensure(Context::make(), fsPathText(blocked.path / "file"), record, options));
}

TEST(Ensure, KnowsTheRunningExecutable) {
  auto exe = executablePath();
  ASSERT_TRUE(exe) << exe.error().message();
  // The path comes as UTF-8 text and goes through u8string, so that Windows does not read it in
  // its code page. Only the start of the name is compared, which allows for an ending such as
  // .exe.
  const auto name = fsPathText(fs::path(std::u8string(exe->begin(), exe->end())).filename());
  EXPECT_TRUE(name.starts_with("driver_test")) << *exe;
}

}  // namespace
}  // namespace vardel::driver
