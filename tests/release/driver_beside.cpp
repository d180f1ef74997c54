// The driver step as the installed program runs it, with no network: the
// archive must be found beside the program in the given install folder.
// The driver folder goes to DATA_FOLDER\Vardel, checked through the folder
// double, since Wine keeps no folder security.
//   driver_beside.exe INSTALL_FOLDER DIGEST DATA_FOLDER
#include <cstdio>
#include <string>

#include "driver/download.h"
#include "tests/windows/support/folder_double.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: driver_beside INSTALL_FOLDER DIGEST DATA_FOLDER\n", stderr);
    return 2;
  }
  vardel::driver::Options options;
  options.executableFolder = argv[1];
  options.digest = argv[2];
  options.urls.clear();  // nothing but the folder may serve
  options.folders = &vardel::testing::FolderDouble::get().calls();
  auto installed = vardel::driver::Ensure(nullptr, std::string(argv[3]) + "\\Vardel", [](const std::string&) {}, options);
  if (!installed) {
    std::fprintf(stderr, "%s\n", installed.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", installed->library.c_str());
  return 0;
}
