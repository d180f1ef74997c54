/*
 * Loads wintun.dll after a digest check, builds the adapter and its session, and copies packets
 * between the session's ring and the callers' buffers. Opening goes step by step, each step
 * registering its reversal in a Cleanup that is dismissed only on success. Afterwards Read, Write
 * and Close may meet on different threads: closed_ says whether new work may start, readers_
 * counts the reads under way, and the stop event wakes those that wait. Close sets the flag,
 * signals the event, waits for the readers and writers, and only then ends the session.
 */
#include "windows/tunnel/device_windows.h"

#include <openssl/evp.h>

#include <boost/asio/error.hpp>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <utility>

#include "core/base/cleanup.h"
#include "core/base/io_error.h"
#include "core/base/system_error.h"

namespace vardel::tunnel {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kChanged = "wintun.dll изменён после проверки";
constexpr std::string_view kOtherFile = "загружен не тот wintun.dll, что был проверен";
constexpr std::string_view kBadSize = "неверный размер IP пакета";

Error endOfStream() { return ioError(asio::error::eof); }
Error shortBuffer() { return ioError(asio::error::message_size); }
Error closedDevice() { return ioError(asio::error::bad_descriptor); }

// Goes through char8_t because a path built from a plain std::string is read in the ANSI code page
// on Windows, which would garble non-ASCII folder names.
std::wstring widePath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end())).wstring();
}

// The lowercase hex SHA-256 of what the handle reads from its start.
Result<std::string> digestOf(HANDLE file) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return fail("SHA-256 unavailable");
  std::vector<unsigned char> chunk(64 * 1024);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr)) {
      return fail(lastSystemError());
    }
    if (got == 0) break;
    EVP_DigestUpdate(md.get(), chunk.data(), got);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(md.get(), digest, &length);
  std::string hex;
  // Zero-padded, so byte 0x0a gives "0a" and a SHA-256 has 64 characters. The caller compares
  // strings exactly, so an uppercase expected digest would not match.
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// The file's volume serial number and index: the same pair is the same file.
Result<std::pair<DWORD, std::uint64_t>> identity(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) return fail(lastSystemError());
  // Widened before the shift, since shifting a 32-bit value by 32 is undefined; high 1 and low 2
  // give 0x100000002.
  return std::pair{info.dwVolumeSerialNumber,
                   (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// Whether the module the loader mapped is the file behind `verified`.
Status sameFile(HANDLE verified, HMODULE dll) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(dll, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return fail(lastSystemError());
    // A buffer that is too small gets a truncated path and a return value equal to its size, so
    // only a smaller n proves the path whole. Otherwise 260 characters grow to 520, and so on.
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  // Attributes only: no sharing conflict with the verified handle.
  HANDLE loaded = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (loaded == INVALID_HANDLE_VALUE) return fail(lastSystemError());
  auto mapped = identity(loaded);
  // Closed before the result is tested, so that both outcomes release the handle.
  CloseHandle(loaded);
  if (!mapped) return fail(std::move(mapped.error()));
  auto checked = identity(verified);
  if (!checked) return fail(std::move(checked.error()));
  if (*mapped != *checked) return fail(std::string(kOtherFile));
  return {};
}

// Loads the library only if the file still holds the verified bytes. The
// file stays open without write or delete sharing from the check until the
// loader has mapped it, so nobody can swap it in between; the mapped module
// must then be that very file.
Result<HMODULE> loadVerified(const DeviceSystem& system, const std::string& path, std::string_view expectedSha256) {
  const std::wstring wide = widePath(path);
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fail(lastSystemError());
  Cleanup closeFile;
  closeFile.add([file] { CloseHandle(file); });
  auto digest = digestOf(file);
  if (!digest) return fail(std::move(digest.error()));
  if (*digest != expectedSha256) return fail(std::string(kChanged));
  HMODULE dll = system.loadLibraryEx(wide.c_str(), nullptr, kLoadFlags);
  if (dll == nullptr) return fail(lastSystemError());
  // Needs the verified handle still open; closeFile releases it only when this function returns.
  if (auto same = sameFile(file, dll); !same) {
    FreeLibrary(dll);
    return fail(std::move(same.error()));
  }
  return dll;
}

// On failure `out` keeps its old value. The type of the caller's variable alone decides the
// signature; nothing checks it against the export.
template <class F>
Status lookUp(HMODULE dll, const char* name, F& out) {
  FARPROC p = GetProcAddress(dll, name);
  if (p == nullptr) return fail(lastSystemError());
  out = reinterpret_cast<F>(reinterpret_cast<void*>(p));
  return {};
}

}  // namespace

const DeviceSystem& systemDeviceCalls() {
  static const DeviceSystem calls{CreateEventW, LoadLibraryExW};
  return calls;
}

Result<std::shared_ptr<Device>> OpenDevice(const std::string& path, std::string_view expectedSha256) {
  return OpenDevice(systemDeviceCalls(), path, expectedSha256);
}

Result<std::shared_ptr<Device>> OpenDevice(const DeviceSystem& system, const std::string& path,
                                           std::string_view expectedSha256) {
  auto dll = loadVerified(system, path, expectedSha256);
  if (!dll) return fail(std::move(dll.error()));
  Cleanup undo;
  undo.add([dll = *dll] { FreeLibrary(dll); });

  std::shared_ptr<Device> d(new Device());
  d->dll_ = *dll;
  wintun::CreateAdapterFunc createAdapter = nullptr;
  wintun::StartSessionFunc startSession = nullptr;
  wintun::GetReadWaitEventFunc getReadWaitEvent = nullptr;
  wintun::GetAdapterLuidFunc getAdapterLuid = nullptr;
  // The whole list is evaluated before the loop starts, so every lookup runs; the first failure in
  // list order is the one returned.
  for (const Status& found : {
           lookUp(d->dll_, wintun::kCreateAdapter, createAdapter),
           lookUp(d->dll_, wintun::kCloseAdapter, d->closeAdapter_),
           lookUp(d->dll_, wintun::kStartSession, startSession),
           lookUp(d->dll_, wintun::kEndSession, d->end_),
           lookUp(d->dll_, wintun::kGetReadWaitEvent, getReadWaitEvent),
           lookUp(d->dll_, wintun::kReceivePacket, d->receive_),
           lookUp(d->dll_, wintun::kReleaseReceivePacket, d->release_),
           lookUp(d->dll_, wintun::kAllocateSendPacket, d->allocate_),
           lookUp(d->dll_, wintun::kSendPacket, d->send_),
           lookUp(d->dll_, wintun::kGetAdapterLuid, getAdapterLuid),
       }) {
    if (!found) return fail(found.error());
  }

  d->adapter_ = createAdapter(kAdapterName.data(), kTunnelType.data(), &kAdapterGuid);
  if (d->adapter_ == nullptr) return fail(errorf("создание адаптера Wintun: %w", lastSystemError()));
  // Holds its own reference: on a failed return the local `d` is destroyed before `undo`, and the
  // step still needs the device's pointers.
  undo.add([d] { d->closeAdapter_(d->adapter_); });

  d->session_ = startSession(d->adapter_, kRingCapacity);
  if (d->session_ == nullptr) return fail(errorf("запуск Wintun: %w", lastSystemError()));
  undo.add([d] { d->end_(d->session_); });

  d->readEvent_ = getReadWaitEvent(d->session_);
  // Manual reset keeps the event signalled, so one SetEvent releases all waiting readers. No later
  // step returns an error, so a non-null stopEvent_ marks a fully opened device, and the
  // destructor relies on that.
  d->stopEvent_ = system.createEvent(nullptr, TRUE, FALSE, nullptr);
  if (d->stopEvent_ == nullptr) return fail(lastSystemError());

  NET_LUID luid{};
  getAdapterLuid(d->adapter_, &luid);
  d->luid_ = luid.Value;
  undo.dismiss();
  return d;
}

Status DeleteDriver(const DeviceSystem& system, const std::string& path, std::string_view expectedSha256) {
  auto dll = loadVerified(system, path, expectedSha256);
  if (!dll) return fail(std::move(dll.error()));
  Cleanup unload;
  unload.add([dll = *dll] { FreeLibrary(dll); });
  wintun::DeleteDriverFunc deleteDriver = nullptr;
  // Looked up only here, so a library without this export can still open devices.
  if (auto found = lookUp(*dll, wintun::kDeleteDriver, deleteDriver); !found) return fail(found.error());
  if (!deleteDriver()) return fail(errorf("удаление драйвера Wintun: %w", lastSystemError()));
  return {};
}

// Covers an owner that drops the last reference without closing. After an explicit Close the
// handle value is still non-null, but once_ turns the second call into a no-op.
Device::~Device() {
  // Opened devices only: a failed open undid its own steps.
  if (stopEvent_ != nullptr) Close();
}

void Device::leaveRead() {
  {
    // Changed under the mutex, or Close could test the old count, miss the notification and sleep
    // on.
    std::lock_guard lock(readersMu_);
    --readers_;
  }
  readersLeft_.notify_all();
}

Result<std::size_t> Device::Read(std::span<std::uint8_t> buffer) {
  {
    // Registering in the same critical section as the test of closed_:
    // once Close has set it, no reader can register any more.
    std::unique_lock lock(mu_);
    if (closed_) return vardel::fail(endOfStream());
    // Taken inside mu_; Close never holds the two together, so the order cannot deadlock.
    std::lock_guard count(readersMu_);
    ++readers_;
  }
  // Runs on every return below; a path that skipped it would leave Close waiting forever.
  Cleanup leave;
  leave.add([this] { leaveRead(); });

  for (;;) {
    {
      // Held only for the test. From here the registration keeps the session alive, and a lock
      // held through the wait would stop Close from ever setting closed_.
      std::shared_lock lock(mu_);
      if (closed_) return vardel::fail(endOfStream());
    }
    DWORD size = 0;
    BYTE* packet = receive_(session_, &size);
    if (packet != nullptr) {
      // An oversized packet is given back to the ring and lost; the next Read gets the one after
      // it.
      if (size > buffer.size()) {
        release_(session_, packet);
        return vardel::fail(shortBuffer());
      }
      std::memcpy(buffer.data(), packet, size);
      release_(session_, packet);
      return static_cast<std::size_t>(size);
    }
    const DWORD err = GetLastError();
    if (err == ERROR_NO_MORE_ITEMS) {
      // Stop first: when both are signalled, stopping wins.
      const HANDLE events[2] = {stopEvent_, readEvent_};
      const DWORD woke = WaitForMultipleObjects(2, events, FALSE, INFINITE);
      if (woke == WAIT_FAILED) return vardel::fail(lastSystemError());
      if (woke == WAIT_OBJECT_0) return vardel::fail(endOfStream());
      // A wake is only a hint: another reader may have taken the packet, so the ring is asked
      // again.
      continue;
    }
    Error e = errorf("Wintun read: %w", systemError(err));
    reportFailure(e);
    return std::unexpected(std::move(e));
  }
}

Result<std::size_t> Device::Write(std::span<const std::uint8_t> packet) {
  const Piece one[] = {packet};
  return WriteGather(one);
}

Result<std::size_t> Device::WriteGather(std::span<const Piece> pieces) {
  std::size_t size = 0;
  for (const Piece& p : pieces) size += p.size();
  // Checked on the total: pieces of 20 and 1,380 bytes ask for one slot of 1,400, while a list of
  // empty pieces is refused.
  if (size == 0 || size > kMaxWrite) return vardel::fail(std::string(kBadSize));
  // Held across the whole send, so the teardown waits for it.
  std::shared_lock lock(mu_);
  if (closed_) return vardel::fail(closedDevice());
  BYTE* slot = allocate_(session_, static_cast<DWORD>(size));
  if (slot != nullptr) {
    for (const Piece& p : pieces) {
      // An empty piece may have a null pointer, which memcpy must not get even for zero bytes.
      if (!p.empty()) std::memcpy(slot, p.data(), p.size());
      slot += p.size();
    }
    // The loop moved `slot` forward by exactly `size`, so this is the start that allocate_
    // returned.
    send_(session_, slot - size);
    return size;
  }
  const DWORD err = GetLastError();
  // A full ring drops the packet rather than block the writer.
  if (err == ERROR_BUFFER_OVERFLOW) return size;
  Error e = errorf("Wintun write: %w", systemError(err));
  reportFailure(e);
  return std::unexpected(std::move(e));
}

void Device::Close() {
  std::call_once(once_, [this] {
    {
      std::unique_lock lock(mu_);
      closed_ = true;
    }
    // Also reaches a reader that tested closed_ just before it was set: its wait ends at once
    // because the event stays signalled.
    SetEvent(stopEvent_);
    {
      // mu_ must be free during this wait, since a reader going round its loop needs it to see
      // closed_ and leave.
      std::unique_lock lock(readersMu_);
      readersLeft_.wait(lock, [this] { return readers_ == 0; });
    }
    // Waits for writers in mid-send; those that come later find closed_ set.
    std::unique_lock lock(mu_);
    end_(session_);
    closeAdapter_(adapter_);
    CloseHandle(stopEvent_);
    // Last, because end_ and closeAdapter_ are code inside this library.
    FreeLibrary(dll_);
  });
}

}  // namespace vardel::tunnel
