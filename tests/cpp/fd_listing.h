// A child program that lists the descriptors it was started with, and the sockets this process holds.
#pragma once

#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace kavelo::testing {

// A Python script that writes "<fd> <target>" lines for every descriptor open at its start (the one it lists
// /proc/self/fd through is gone again when it checks, so it drops out) into the file named by its first argument
// or, when that is a URL, by the environment variable KAVELO_TEST_FD_LOG.
inline void write_fd_lister(const std::filesystem::path& script) {
  std::ofstream(script) << "#!" << KAVELO_TEST_PYTHON << "\n"
                        << R"(import os, sys
out = sys.argv[1] if len(sys.argv) > 1 and "://" not in sys.argv[1] else os.environ["KAVELO_TEST_FD_LOG"]
lines = []
for name in os.listdir("/proc/self/fd"):
    try:
        lines.append("%s %s" % (name, os.readlink("/proc/self/fd/" + name)))
    except OSError:
        pass
with open(out + ".tmp", "w") as f:
    f.write("\n".join(lines))
os.rename(out + ".tmp", out)
)";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
}

// What the lister wrote: descriptor to target.
inline std::map<int, std::string> read_fd_listing(const std::filesystem::path& log) {
  std::map<int, std::string> out;
  std::ifstream in(log);
  int fd;
  std::string target;
  while (in >> fd >> target) out[fd] = target;
  return out;
}

// Runs the lister with a plain posix_spawn (descriptors without close-on-exec are inherited) and returns its list.
inline std::map<int, std::string> descriptors_of_plain_child(const std::filesystem::path& script,
                                                             const std::filesystem::path& log) {
  std::string s = script.string(), l = log.string();
  char* argv[] = {s.data(), l.data(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, s.c_str(), nullptr, nullptr, argv, environ) != 0) return {};
  int status = 0;
  waitpid(pid, &status, 0);
  return read_fd_listing(log);
}

// "socket:[inode]" of every TCP socket of this process connected to 127.0.0.1:`port`.
inline std::vector<std::string> sockets_connected_to(int port) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.ss_family != AF_INET) continue;
    if (ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port) != port) continue;
    out.push_back("socket:[" + std::to_string(st.st_ino) + "]");
  }
  return out;
}

}  // namespace kavelo::testing
