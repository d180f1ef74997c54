// A stand-in guardian program: writes to the file argv[1] the descriptors
// it was started with and which of the terminal signals it ignores, then
// waits on the guardian pipe and appends "byte" or "eof".
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::string line = "fds=";
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 1;
  std::string fds;
  for (dirent* e; (e = ::readdir(dir)) != nullptr;) {
    if (e->d_name[0] == '.' || std::atoi(e->d_name) == ::dirfd(dir)) continue;
    fds += std::string(fds.empty() ? "" : ",") + e->d_name;
  }
  ::closedir(dir);
  line += fds + " ignored=";
  for (const auto& [sig, name] : {std::pair{SIGINT, "INT"}, {SIGTERM, "TERM"}, {SIGHUP, "HUP"}, {SIGPIPE, "PIPE"}}) {
    struct sigaction now {};
    ::sigaction(sig, nullptr, &now);
    if (now.sa_handler == SIG_IGN) line += std::string(name) + ",";
  }
  FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) return 1;
  std::fputs(line.c_str(), out);
  std::fflush(out);
  char byte;
  const ssize_t n = ::read(3, &byte, 1);
  std::fputs(n == 1 ? " byte" : " eof", out);
  std::fclose(out);
  return 0;
}
