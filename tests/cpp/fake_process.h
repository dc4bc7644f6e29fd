// A child process speaking a line protocol on stdout (the fakes under tests/fakes), stopped when dropped.
// Its stdout is drained by a thread of ours, so a chatty child never blocks on a full pipe.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kavelo::testing {

class FakeProcess {
 public:
  explicit FakeProcess(std::vector<std::string> argv, std::vector<std::string> env = {}) {
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(in[0]);
    stdin_ = in[1];
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("spawn " + argv[0]);
    }
    reader_ = std::thread([this, fd = out[0]] {
      std::string partial;
      char chunk[65536];
      for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        partial.append(chunk, static_cast<size_t>(n));
        size_t start = 0;
        std::lock_guard lock(mutex_);
        for (size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1)
          lines_.push_back(partial.substr(start, nl - start));
        partial.erase(0, start);
        cv_.notify_all();
      }
      ::close(fd);
      std::lock_guard lock(mutex_);
      closed_ = true;
      cv_.notify_all();
    });
  }
  FakeProcess(const FakeProcess&) = delete;
  FakeProcess& operator=(const FakeProcess&) = delete;
  ~FakeProcess() {
    ::close(stdin_);
    // Fakes keep nothing worth flushing, and a gRPC server may take its time over a polite stop.
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    reader_.join();
  }

  // Writes one line to the child's standard input.
  void send(const std::string& text) {
    std::string l = text + "\n";
    for (size_t done = 0; done < l.size();) {
      ssize_t n = ::write(stdin_, l.data() + done, l.size() - done);
      if (n <= 0) throw std::runtime_error("child stdin closed");
      done += static_cast<size_t>(n);
    }
  }

  // The next stdout line, or nothing after `timeout` or once the child is gone.
  std::optional<std::string> line(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return !lines_.empty() || closed_; }) || lines_.empty()) return std::nullopt;
    std::string l = std::move(lines_.front());
    lines_.pop_front();
    return l;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool closed_ = false;
};

}  // namespace kavelo::testing
