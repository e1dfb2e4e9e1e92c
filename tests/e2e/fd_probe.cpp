// Stands in for a program the installer starts (apt-get, id, …; it is linked under that name).
// Records what it inherited — open descriptors and signal state — to $KALDO_PROBE_DIR/NAME.probe
// before it opens anything itself, then runs $KALDO_PROBE_DIR/NAME.sh with its arguments for
// whatever the test wants that program to do.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The root shell passes on only an allow-list of variables, so below it the probe directory is
// found beside the tools directory on PATH that holds this program's name.
std::string probe_dir(const std::string& name) {
  if (const char* dir = std::getenv("KALDO_PROBE_DIR")) return dir;
  const char* path = std::getenv("PATH");
  std::string entries = path ? path : "";
  for (std::size_t at = 0; at <= entries.size();) {
    std::size_t end = std::min(entries.find(':', at), entries.size());
    std::string entry = entries.substr(at, end - at);
    if (!entry.empty() && ::access((entry + "/" + name).c_str(), X_OK) == 0 &&
        ::access((entry + "/../probe").c_str(), F_OK) == 0)
      return entry + "/../probe";
    at = end + 1;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = argv[0];
  name = name.substr(name.rfind('/') + 1);
  const std::string found = probe_dir(name);
  if (found.empty()) return 125;
  const char* dir = found.c_str();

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
