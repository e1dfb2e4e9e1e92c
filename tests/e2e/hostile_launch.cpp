// Starts a program the way a careless parent might: with signals ignored or blocked, standard
// input closed, stray descriptors open, an address-space limit, another working directory, or a
// small or read-only tmpfs over a directory (in a mount namespace of its own, root only).
//
//   hostile-launch [--ignore-sigchld] [--ignore-signals] [--block-signals] [--close-stdin]
//                  [--stray-fds] [--as-limit BYTES] [--chdir DIR] [--tmpfs DIR:OPTIONS] -- PROGRAM
//                  ARGS...
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "hostile-launch: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(125);
}

void mount_tmpfs(const std::string& what) {
  auto colon = what.find(':');
  std::string dir = what.substr(0, colon);
  std::string options = colon == std::string::npos ? "" : what.substr(colon + 1);
  unsigned long flags = 0;
  if (options.starts_with("ro,") || options == "ro") {
    flags |= MS_RDONLY;
    options = options.size() > 2 ? options.substr(3) : "";
  }
  if (::unshare(CLONE_NEWNS) != 0) fail("unshare");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    fail("mount --make-rprivate /");
  if (::mount("tmpfs", dir.c_str(), "tmpfs", flags, options.c_str()) != 0)
    fail("mount tmpfs " + dir);
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--ignore-sigchld") {
      ::signal(SIGCHLD, SIG_IGN);
    } else if (arg == "--ignore-signals") {
      for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM})
        ::signal(sig, SIG_IGN);
    } else if (arg == "--block-signals") {
      sigset_t all;
      sigfillset(&all);
      ::sigprocmask(SIG_BLOCK, &all, nullptr);
    } else if (arg == "--close-stdin") {
      ::close(STDIN_FILENO);
    } else if (arg == "--stray-fds") {
      // Without close-on-exec, like descriptors a sloppy parent forgot to close.
      for (int n = 0; n < 3; ++n) {
        if (::open("/dev/null", O_RDONLY) < 0) fail("open /dev/null");
      }
      int pipe_fds[2];
      if (::pipe(pipe_fds) != 0) fail("pipe");
    } else if (arg == "--as-limit" && i + 1 < argc) {
      rlim_t bytes = std::strtoull(argv[++i], nullptr, 10);
      rlimit limit{bytes, bytes};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) fail("setrlimit");
    } else if (arg == "--umask" && i + 1 < argc) {
      ::umask(static_cast<mode_t>(std::strtoul(argv[++i], nullptr, 8)));
    } else if (arg == "--chdir" && i + 1 < argc) {
      if (::chdir(argv[++i]) != 0) fail("chdir");
    } else if (arg == "--tmpfs" && i + 1 < argc) {
      mount_tmpfs(argv[++i]);
    } else {
      std::fprintf(stderr, "hostile-launch: unknown option %s\n", arg.c_str());
      return 125;
    }
  }
  if (i >= argc) {
    std::fprintf(stderr, "hostile-launch: no program\n");
    return 125;
  }
  ::execv(argv[i], argv + i);
  fail(std::string{"exec "} + argv[i]);
}
