// vardel-linux: the command-line client for Linux. Manages the saved
// profiles and runs one connection through the same run sequence as the
// Windows client, on a TUN device with routes, nftables blocks (everything
// outside the tunnel, DNS) and the system resolver pointed at the tunnel.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "client/sessions.h"
#include "core/base/context.h"
#include "core/profile/profile.h"
#include "core/run/run.h"
#include "core/run/throughput.h"
#include "linux/guard.h"
#include "core/run/timeline.h"
#include "linux/memory_trim.h"
#include "linux/rtnl.h"
#include "linux/platform.h"
#include "linux/replay.h"
#include "overlay/node.h"
#include "profile/link.h"
#include "profile/store.h"

namespace {

using namespace vardel;
namespace ip = boost::asio::ip;

// The defaults quoted here are only text: cmdConnect sets the resolver, the probe host and the DNS
// servers solely when they are given, so a default changed where it is defined has to be changed
// here too. The guard command is left out because starting() runs it, not a user.
constexpr const char* kUsage =
    "Использование:\n"
    "  vardel-linux add --name ИМЯ --host АДРЕС --port ПОРТ --peer URI [--peer URI]…\n"
    "  vardel-linux add --link vardel://…\n"
    "  vardel-linux list\n"
    "  vardel-linux link ИМЯ|N         ссылка vardel:// на профиль\n"
    "  vardel-linux remove N\n"
    "  vardel-linux connect [N] [--diagnostics] [--resolver URL] [--probe-host ИМЯ]\n"
    "                       [--ca-file ФАЙЛ] [--dns АДРЕС]… [--lan|--no-lan] [--timeline]\n"
    "\n"
    "connect (нужен root) подключает профиль N из списка list, без N — выбранный.\n"
    "Пока подключение активно (и пока оно восстанавливается после обрыва), мимо\n"
    "туннеля не уходит ничего, кроме связи узла с пирами, DHCP и обнаружения соседей.\n"
    "Ctrl-C или SIGTERM отключает и возвращает все изменения системы.\n"
    "  --diagnostics       печатать диагностику с каждым статусом\n"
    "  --timeline          при подключении печатать начало и длительность каждого шага\n"
    "  --resolver URL      DNS over HTTPS (по умолчанию https://1.1.1.1/dns-query)\n"
    "  --probe-host ИМЯ    сервис проверки прокси (по умолчанию check.torproject.org)\n"
    "  --ca-file ФАЙЛ      дополнительные корневые сертификаты (PEM)\n"
    "  --dns АДРЕС         DNS-серверы системы на время подключения\n"
    "                      (по умолчанию 1.1.1.1 и 2606:4700:4700::1111)\n"
    "  --lan, --no-lan     пускать ли мимо туннеля в локальную сеть (кроме DNS);\n"
    "                      по умолчанию — настройка allow_lan хранилища (включена)\n"
    "Те же настройки из окружения: VARDEL_RESOLVER, VARDEL_PROBE_HOST, VARDEL_CA_FILE,\n"
    "VARDEL_DNS (адреса через пробел).\n";

// Held for a whole line with its newline and flush, since the signal thread prints while the run
// reports its status.
std::mutex outputMu;
// Global because a signal handler gets no context pointer. starting() creates both ends before it
// installs onSignal, so the handler does not write to -1.
int signalPipe[2] = {-1, -1};

// Does no more than write one byte, as a handler may only call async-signal-safe functions:
// printing or cancelling here could deadlock on a lock the interrupted thread holds. The thread
// made in starting() reads the byte and does both.
void onSignal(int) {
  // write may change errno while the interrupted code is about to read its own, so the old value
  // is put back at the end.
  const int saved = errno;
  const char byte = 's';
  (void)!::write(signalPipe[1], &byte, 1);
  errno = saved;
}

void say(const std::string& line) {
  std::lock_guard lock(outputMu);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  // Flushed per line, or status lines sent to a pipe or a log would sit in the buffer for as long
  // as the connection is quiet.
  std::fflush(stdout);
}

void complain(const std::string& line) {
  std::lock_guard lock(outputMu);
  std::fputs(line.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// The commands return this 2 as the exit status for a wrong command line; a failed load, save or
// connection gives 1.
int usageError(const std::string& why) {
  complain("vardel-linux: " + why);
  complain(kUsage);
  return 2;
}

// Adds two spaces at the start and after each newline, so a two-line report is shifted as a block
// under its status line. A text that ends in a newline gets two trailing spaces after it.
std::string indent(const std::string& text) {
  std::string out = "  ";
  for (const char c : text) {
    out.push_back(c);
    if (c == '\n') out += "  ";
  }
  return out;
}

// An empty variable counts as unset, so an exported but blank VARDEL_DNS leaves the default in
// force.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// --flag value or --flag=value.
bool takeValue(const std::vector<std::string>& args, std::size_t& i, const std::string& flag, std::string& out) {
  const std::string& a = args[i];
  // Steps the caller's index onto the value: for "--port 443" at i = 0, out is "443" and i becomes
  // 1, which the caller's loop then passes. The next word is taken whatever it looks like. A flag
  // that ends the line matches neither form, so callers report it as an unknown argument.
  if (a == flag && i + 1 < args.size()) {
    out = args[++i];
    return true;
  }
  // For "--port=443" the prefix is 7 characters long and the rest, "443", is the value. Later
  // equals signs stay in the value, which peer URIs may need, and "--port=" gives an empty one.
  if (a.starts_with(flag + "=")) {
    out = a.substr(flag.size() + 1);
    return true;
  }
  return false;
}

int cmdAdd(const std::vector<std::string>& args) {
  std::string name, host, port, value, link;
  std::vector<std::string> peers;
  // Set by the presence of a flag, not by its value, so a link together with an empty --name is
  // still refused as a mix.
  bool fields = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (takeValue(args, i, "--name", name) || takeValue(args, i, "--host", host) ||
        takeValue(args, i, "--port", port)) {
      fields = true;
      continue;
    }
    if (takeValue(args, i, "--peer", value)) {
      peers.push_back(value);
      fields = true;
      continue;
    }
    if (takeValue(args, i, "--link", link)) continue;
    return usageError("непонятный аргумент add: " + args[i]);
  }
  if (!link.empty() && fields) return usageError("add: либо --link, либо поля профиля");
  std::string joined;
  // profile::New takes the peers as one string, so they are joined with single spaces and none in
  // front of the first.
  for (const auto& p : peers) joined += (joined.empty() ? "" : " ") + p;
  auto p = link.empty() ? profile::New(name, host, port, joined) : profile::FromLink(link);
  if (!p) {
    complain("vardel-linux: " + p.error().message());
    return 1;
  }
  auto store = profile::Load();
  if (!store) {
    complain("vardel-linux: " + store.error().message());
    return 1;
  }
  store->Profiles.push_back(*p);
  // The new profile becomes the selected one. Selected counts from 0 and the message from 1: a
  // third profile is stored as 2 and announced as 3.
  store->Selected = static_cast<std::int64_t>(store->Profiles.size() - 1);
  if (auto ok = profile::Save(*store); !ok) {
    complain("vardel-linux: Не удалось сохранить настройки: " + ok.error().message());
    return 1;
  }
  say("Добавлен профиль " + std::to_string(store->Profiles.size()) + ": " + p->Name);
  return 0;
}

int cmdList(const std::vector<std::string>& args) {
  if (!args.empty()) return usageError("list не принимает аргументов");
  auto store = profile::Load();
  if (!store) {
    complain("vardel-linux: " + store.error().message());
    return 1;
  }
  // An empty store is a normal answer with status 0, unlike one that fails to load.
  if (store->Profiles.empty()) {
    say("Профилей нет; добавьте: vardel-linux add …");
    return 0;
  }
  const auto selected = client::selectedIndex(*store);
  for (std::size_t i = 0; i < store->Profiles.size(); ++i) {
    const auto& p = store->Profiles[i];
    // A selected second profile prints as "* 2. name  [host]:port"; the brackets keep the port
    // apart from the colons of an IPv6 host.
    std::string line = (i == selected ? "* " : "  ") + std::to_string(i + 1) + ". " + p.Name + "  [" + p.Host +
                       "]:" + std::to_string(p.Port);
    for (const auto& peer : p.Peers) line += "  " + peer;
    say(line);
  }
  return 0;
}

// The link of a profile named by its name or its number in the list.
int cmdLink(const std::vector<std::string>& args) {
  if (args.size() != 1) return usageError("link ждёт имя или номер профиля");
  auto store = profile::Load();
  if (!store) {
    complain("vardel-linux: " + store.error().message());
    return 1;
  }
  // Names are tried before numbers, so a profile called "2" is found by its name even when it is
  // not the second. Of equal names the first in the list wins.
  for (const auto& p : store->Profiles) {
    if (p.Name == args[0]) {
      say(profile::Link(p));
      return 0;
    }
  }
  // The result indexes Profiles directly, so it has to count from 0 and stay below the size passed
  // in, while the list shows numbers from 1.
  if (const auto index = client::parseNumber(args[0], store->Profiles.size())) {
    say(profile::Link(store->Profiles[*index]));
    return 0;
  }
  complain("vardel-linux: нет профиля " + args[0]);
  return 1;
}

int cmdRemove(const std::vector<std::string>& args) {
  if (args.size() != 1) return usageError("remove ждёт номер профиля");
  auto store = profile::Load();
  if (!store) {
    complain("vardel-linux: " + store.error().message());
    return 1;
  }
  const auto index = client::parseNumber(args[0], store->Profiles.size());
  if (!index) {
    complain("vardel-linux: нет профиля с номером " + args[0]);
    return 1;
  }
  // Copied before the erase, after which the same index names the following profile or none.
  const std::string name = store->Profiles[*index].Name;
  store->Profiles.erase(store->Profiles.begin() + static_cast<std::ptrdiff_t>(*index));
  // Erasing moves the later profiles down by one, so an old index could point at a different
  // profile or past the end. The selection goes back to the first one, also when another profile
  // was removed.
  store->Selected = 0;
  if (auto ok = profile::Save(*store); !ok) {
    complain("vardel-linux: Не удалось сохранить настройки: " + ok.error().message());
    return 1;
  }
  say("Удалён профиль " + name);
  return 0;
}

// Returns the bytes as they are; whether they hold PEM certificates is not checked here.
Result<std::string> readCertificates(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(errnoError(errno, "open " + path));
  std::ostringstream data;
  data << in.rdbuf();
  // The limit is 524288 bytes and a file of exactly that size still passes. The check comes after
  // the whole file has been read into memory.
  if (data.str().size() > 512 * 1024) return fail(errorf("%s: больше 512 КиБ", path));
  return data.str();
}

Result<std::vector<ip::address>> parseAddresses(const std::vector<std::string>& texts) {
  std::vector<ip::address> out;
  for (const auto& t : texts) {
    // One text may hold several addresses, as VARDEL_DNS does, so each is split at whitespace: the
    // texts "a b" and "c" give three addresses in that order. The first bad word fails the whole
    // list.
    std::istringstream words(t);
    for (std::string w; words >> w;) {
      boost::system::error_code ec;
      auto a = ip::make_address(w, ec);
      if (ec) return fail(errorf("неверный адрес DNS: %s", w));
      out.push_back(a);
    }
  }
  return out;
}

// The Linux side of a connect: the journal a killed run left, the guardian
// that replays this run's should this process be killed, and the signals
// that cancel the run.
class LinuxHost final : public client::Host {
 public:
  // lockFd is borrowed: the ConnectLock in cmdConnect owns it and has to outlive this host, which
  // does not close it.
  LinuxHost(std::shared_ptr<linuxhost::Netlink> netlink, std::filesystem::path journal, int lockFd, ContextPtr ctx,
            std::string profileName)
      : netlink_(std::move(netlink)),
        journal_(std::move(journal)),
        lockFd_(lockFd),
        ctx_(std::move(ctx)),
        profileName_(std::move(profileName)) {}

  // Needs the connect lock to be held, which cmdConnect sees to before it makes the host:
  // otherwise this could undo the changes of a connection that is still running.
  std::vector<std::string> clearLeftovers() override {
    return linuxhost::replayJournal(journal_, linuxhost::machineUndo(*netlink_));
  }
  void leftover(const std::string& line) override { complain("vardel-linux: после прошлого запуска: " + line); }

  // The order matters: the guardian first, then the pipe, then the handlers that write to it, then
  // the thread that reads it. Both failures return before a handler is installed, so the default
  // signal actions still apply then.
  Status starting() override {
    // A fresh copy of this program in its guard mode (see cmdGuard), holding
    // the connect lock until it is done.
    auto guardian =
        linuxhost::Guardian::Start("/proc/self/exe", {"vardel-linux", "guard", "--journal", journal_.string()}, lockFd_);
    if (!guardian) return fail(errorf("запуск охраны: %w", guardian.error()));
    guardian_.emplace(std::move(*guardian));

    // Signals can land on any thread (the overlay's runtime has threads of
    // its own from the start), so a handler passes them through a pipe to
    // one thread that cancels the run.
    if (::pipe2(signalPipe, O_CLOEXEC) != 0) return fail(errnoError(errno, "pipe2"));
    struct sigaction action {};
    action.sa_handler = onSignal;
    // Without SA_RESTART a signal could make blocking calls on unrelated threads, and the read
    // below, fail with EINTR.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);
    // The thread holds its own reference to the context and does not touch the host. It ends at
    // the 'q' from finished(); bytes leave the pipe in order, so a signal written before that is
    // still handled.
    signalThread_ = std::thread([ctx = ctx_] {
      char byte;
      while (::read(signalPipe[0], &byte, 1) == 1 && byte == 's') {
        // A second Ctrl-C while the run is winding down finds the context done and is swallowed.
        if (!ctx->done()) {
          say("Отключение…");
          ctx->cancel();
        }
      }
    });
    say("Подключение… " + profileName_);
    return {};
  }

  // Call only after starting() has succeeded: join() throws on a thread that was not started, and
  // guardian_ would be empty.
  void finished() override {
    const char stop = 'q';
    (void)!::write(signalPipe[1], &stop, 1);
    signalThread_.join();
    // Tells the guardian that the client ended by itself, so it does not replay the journal. The
    // machine's changes have to be undone by now, as a kill after this point is no longer covered.
    guardian_->done();
  }

 private:
  std::shared_ptr<linuxhost::Netlink> netlink_;
  std::filesystem::path journal_;
  int lockFd_;
  ContextPtr ctx_;
  std::string profileName_;
  // Empty until starting() has launched the guardian.
  std::optional<linuxhost::Guardian> guardian_;
  std::thread signalThread_;
};

// The run's timeline once per connection (each "Подключено" repeats it):
// when each step began and how long it took, in ms from the run's start,
// and the time from the program's start to the connection.
class TimelinePrinter {
 public:
  explicit TimelinePrinter(Clock::time_point programStart) : programStart_(programStart) {}
  void print(const run::StatusReport& report) {
    // Repeated reports of one connection carry the same text and are dropped by the comparison; a
    // new connection with new timings differs and is printed.
    if (!report.Connected || report.Timeline.empty() || report.Timeline == printed_) return;
    printed_ = report.Timeline;
    // Measured when the report is printed, so it also covers what comes before the run's own
    // start, such as reading the profile and taking the lock.
    const auto total = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - programStart_);
    std::string text = std::string(run::kTimelineHeading) + "\n" + report.Timeline;
    text += "от запуска программы до «Подключено»: " + std::to_string(total.count()) + " мс";
    say(indent(text));
  }

 private:
  const Clock::time_point programStart_;
  std::string printed_;
};

// Works in stages: parse flags over environment, pick the profile, build the configuration, then
// check for root, take the lock and open the journal before handing over to client::connect. The
// locals made on the way, the lock above all, live until that call has returned.
int cmdConnect(const std::vector<std::string>& args, Clock::time_point programStart) {
  bool diagnostics = false, timeline = false;
  std::optional<bool> allowLan;  // the store's switch unless given
  std::optional<std::string> number;
  std::string resolver, probeHost, caFile, value;
  std::vector<std::string> dnsTexts;
  // Read before the flags, which write to the same strings and so win. An empty flag value clears
  // the variable's one and brings back the default.
  if (const char* v = env("VARDEL_RESOLVER")) resolver = v;
  if (const char* v = env("VARDEL_PROBE_HOST")) probeHost = v;
  if (const char* v = env("VARDEL_CA_FILE")) caFile = v;
  std::vector<std::string> dnsFlags;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--diagnostics") {
      diagnostics = true;
    } else if (args[i] == "--timeline") {
      timeline = true;
    } else if (args[i] == "--lan" || args[i] == "--no-lan") {
      // The last of --lan and --no-lan wins; with neither, the optional stays empty and the
      // store's setting is used.
      allowLan = args[i] == "--lan";
    } else if (takeValue(args, i, "--resolver", resolver) || takeValue(args, i, "--probe-host", probeHost) ||
               takeValue(args, i, "--ca-file", caFile)) {
    } else if (takeValue(args, i, "--dns", value)) {
      dnsFlags.push_back(value);
    } else if (!args[i].starts_with("-") && !number) {
      // Only the first bare word is the profile number; a second one falls through to the usage
      // error.
      number = args[i];
    } else {
      return usageError("непонятный аргумент connect: " + args[i]);
    }
  }
  // The --dns flags replace the variable's list as a whole: with two addresses in VARDEL_DNS and
  // one --dns, only that one is used.
  if (!dnsFlags.empty()) {
    dnsTexts = dnsFlags;
  } else if (const char* v = env("VARDEL_DNS")) {
    dnsTexts.push_back(v);
  }

  auto choice = client::pick(number);
  if (!choice) {
    switch (choice.error().problem) {
      case client::PickProblem::LoadFailed:
        complain("vardel-linux: " + choice.error().error.message());
        break;
      case client::PickProblem::NoProfiles:
        complain("vardel-linux: профилей нет; добавьте: vardel-linux add …");
        break;
      case client::PickProblem::NoSuchProfile:
        complain("vardel-linux: нет профиля с номером " + *number);
        break;
      case client::PickProblem::SaveFailed:
        complain("vardel-linux: Не удалось сохранить настройки: " + choice.error().error.message());
        break;
    }
    return 1;
  }

  linuxhost::PlatformOptions platformOptions;
  // With no addresses given the field is not touched, which keeps the platform's own default
  // servers.
  if (!dnsTexts.empty()) {
    auto dns = parseAddresses(dnsTexts);
    if (!dns) {
      complain("vardel-linux: " + dns.error().message());
      // A malformed address counts as a wrong command line, hence 2, also when it came from the
      // environment.
      return 2;
    }
    platformOptions.dns = *dns;
  }
  run::Config config;
  config.seed = choice->seed;
  config.profile = choice->profile;
  config.allowLan = allowLan.value_or(choice->options.AllowLan);
  if (!caFile.empty()) {
    auto pem = readCertificates(caFile);
    if (!pem) {
      complain("vardel-linux: " + pem.error().message());
      return 1;
    }
    config.certificates = *pem;
  }
  engine::SessionOptions sessionOptions;
  if (!resolver.empty()) sessionOptions.resolver = resolver;
  if (!probeHost.empty()) sessionOptions.probeHost = probeHost;
  config.newSession = client::engineSessions(sessionOptions);

  // Checked this late so that a wrong argument, a missing profile or an unreadable certificate
  // file is reported without root, and before the lock or journal under /run is touched.
  if (::geteuid() != 0) {
    complain("vardel-linux: connect меняет маршруты и DNS системы: нужен root");
    return 1;
  }
  auto netns = linuxhost::netnsId();
  if (!netns) {
    complain("vardel-linux: " + netns.error().message());
    return 1;
  }
  // The id of the network namespace goes into the lock, journal and backup names, so connections
  // in separate namespaces do not share state. Namespace 5 would use net-5.lock and net-5.journal.
  const std::string tag = "net-" + std::to_string(*netns);
  const std::filesystem::path runDir = "/run/vardel";
  // Taken before the journal is opened or replayed, since a journal whose lock is held belongs to
  // a live connection. The guardian gets the same descriptor, so the lock outlasts a killed client
  // until the replay is done.
  auto lock = linuxhost::ConnectLock::Take(runDir / (tag + ".lock"));
  if (!lock) {
    complain("vardel-linux: " + lock.error().message());
    return 1;
  }
  // Kept under /var/lib because /run is emptied at boot: backups have to survive a restart, while
  // the lock and the journal describe only the running system.
  platformOptions.backupDir = std::filesystem::path("/var/lib/vardel") / tag;
  // Beside the lock: whoever holds it may replay it.
  const std::filesystem::path journalPath = runDir / (tag + ".journal");
  auto journal = linuxhost::Journal::Open(journalPath);
  if (!journal) {
    complain("vardel-linux: " + journal.error().message());
    return 1;
  }
  // The platform gets the writer and the host only the path, from which clearLeftovers() replays
  // what an earlier run left.
  platformOptions.journal = std::move(*journal);

  auto nl = linuxhost::Netlink::Open();
  if (!nl) {
    complain("vardel-linux: " + nl.error().message());
    return 1;
  }
  // Shared by the host, which undoes leftovers through it, and the platform, which uses it for the
  // run.
  std::shared_ptr<linuxhost::Netlink> netlink = std::move(*nl);
  auto ctx = Context::make();
  LinuxHost host(netlink, journalPath, lock->fd(), ctx, config.profile.Name);
  linuxhost::LinuxPlatform platform(netlink, platformOptions);
  auto outcome = client::connect(
      ctx, platform, host,
      [diagnostics, meter = std::make_shared<run::RateMeter>(),
       timelines = timeline ? std::make_shared<TimelinePrinter>(programStart) : nullptr,
       // Every 10 s: the node's own upkeep fills the Go heap towards its
       // 4 MiB goal between collections, and a 30 s period let an idle
       // client's RSS swing by about 1.5 MiB.
       trim = std::make_shared<linuxhost::MemoryTrim>(std::chrono::seconds(10), overlay::releaseGoMemory)](const run::StatusReport& report) {
        // Trimming is driven by the status reports, so its real period is that of the first report
        // after the interval has passed.
        trim->tick(Clock::now());
        say(report.Text);
        if (report.Connected && report.TrafficNow) {
          // The rates over the reports' interval, from the node's link bytes.
          const run::Traffic traffic = report.TrafficNow();
          // The totals and the peer lines come from the single snapshot above, so the figures
          // printed together agree.
          const auto totals = run::linkTotals(traffic.peers);
          meter->add(Clock::now(), totals.received, totals.sent);
          say(indent(run::throughputLine(meter->rates(), traffic.peers) + "\n" + run::peerLines(traffic.peers)));
        } else {
          // Drops the samples at a break, so the rates after a reconnection are not computed
          // across the gap.
          meter->clear();
        }
        if (diagnostics && !report.Diagnostics.empty()) say(indent(report.Diagnostics));
        if (timelines) timelines->print(report);
      },
      config);
  switch (outcome.kind) {
    // A run stopped on request is a success and gives status 0; the other two kinds carry an
    // error, which is dereferenced below.
    case client::Outcome::Kind::Stopped:
      say("Соединение остановлено");
      return 0;
    case client::Outcome::Kind::NotStarted:
      complain("vardel-linux: " + outcome.error->message());
      return 1;
    case client::Outcome::Kind::Failed:
      break;
  }
  complain("Не удалось подключиться");
  complain("Ошибка: " + outcome.error->message());
  return 1;
}

// The guardian of a connect, started by it (never by hand) with the read
// end of its pipe and the connect lock: when the client ends without its
// byte, the client's undo journal is replayed here, in a process of its own.
int cmdGuard(const std::vector<std::string>& args) {
  std::string journal;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // takeValue moves i past the value, so the loop sees only flags; anything but --journal is
    // refused.
    if (!takeValue(args, i, "--journal", journal)) {
      complain("vardel-linux guard: непонятный аргумент " + args[i]);
      return 2;
    }
  }
  if (journal.empty()) {
    complain("vardel-linux guard: нужен --journal ФАЙЛ");
    return 2;
  }
  ::prctl(PR_SET_NAME, "vardel-guard");
  // True when the client ended without its byte on the pipe, which covers SIGKILL and crashes,
  // where no handler could clean up.
  auto died = linuxhost::clientDied();
  if (!died) {
    complain("vardel-linux guard: " + died.error().message());
    return 2;
  }
  // The client has undone its own changes, so the journal is left alone and no netlink socket is
  // opened.
  if (!*died) return 0;
  auto own = linuxhost::Netlink::Open();
  if (!own) {
    complain("vardel-linux: клиент завершился без отключения; " + own.error().message());
    return 1;
  }
  // The connect lock is still held by this process, so a new connect cannot start in the middle of
  // the replay. Each returned line is printed, but the status stays 0.
  for (const auto& line : linuxhost::replayJournal(journal, linuxhost::machineUndo(**own))) {
    complain("vardel-linux: клиент завершился без отключения: " + line);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Taken before any other work, as the timeline's total is counted from here.
  const auto started = Clock::now();
  linuxhost::limitArenas();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    // Help that was asked for goes to stdout with status 0, so it can be piped; a bare call is an
    // error and goes to stderr with status 2.
    std::fputs(kUsage, args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  const std::string command = args[0];
  // The commands see only their own arguments, counted from 0.
  args.erase(args.begin());
  if (command == "add") return cmdAdd(args);
  if (command == "list") return cmdList(args);
  if (command == "link") return cmdLink(args);
  if (command == "remove") return cmdRemove(args);
  if (command == "connect") return cmdConnect(args, started);
  if (command == "guard") return cmdGuard(args);
  return usageError("неизвестная команда " + command);
}
