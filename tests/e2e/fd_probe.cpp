// Stands in for a program the installer starts (apt-get, id, …; it is linked under that name).
// Records what it inherited — open descriptors and signal state — to $KALDO_PROBE_DIR/NAME.probe
// before it opens anything itself, then runs $KALDO_PROBE_DIR/NAME.sh with its arguments for
// whatever the test wants that program to do.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  const char* dir = std::getenv("KALDO_PROBE_DIR");
  if (dir == nullptr) return 125;
  std::string name = argv[0];
  name = name.substr(name.rfind('/') + 1);

  std::string report;
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    int own = ::dirfd(fds);
    while (dirent* entry = ::readdir(fds)) {
      if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
      char target[4096] = {};
      ssize_t n = ::readlink((std::string{"/proc/self/fd/"} + entry->d_name).c_str(), target,
                             sizeof target - 1);
      report += std::string{entry->d_name} + " -> " + (n > 0 ? std::string(target, n) : "?") + "\n";
    }
    ::closedir(fds);
  }
  std::ifstream status{"/proc/self/status"};
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:")) report += line + "\n";
  }
  std::ofstream{std::string{dir} + "/" + name + ".probe", std::ios::app} << report;

  std::string script = std::string{dir} + "/" + name + ".sh";
  std::vector<char*> args{const_cast<char*>("/bin/sh"), script.data()};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execv("/bin/sh", args.data());
  return 126;
}
