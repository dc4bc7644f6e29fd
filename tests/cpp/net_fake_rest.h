// The Python REST fake (tests/fakes) as a child process, scripted and inspected over its JSON-line channel.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

extern char** environ;

namespace kavelo::testing {

class FakeRest {
 public:
  // With `tls_dir`, serves HTTPS with a fresh test CA written there (ca() is its certificate).
  explicit FakeRest(const std::string& tls_dir = "") {
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) || pipe2(from_child, O_CLOEXEC)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addchdir_np(&actions, KAVELO_TEST_FAKES_DIR);
    const char* plain[] = {KAVELO_TEST_PYTHON, "-m", "fakes", "rest", nullptr};
    const char* tls[] = {KAVELO_TEST_PYTHON, "-m", "fakes", "rest", "--tls", tls_dir.c_str(), nullptr};
    const char** argv = tls_dir.empty() ? plain : tls;
    if (posix_spawn(&pid_, KAVELO_TEST_PYTHON, &actions, nullptr, const_cast<char**>(argv), environ))
      throw std::runtime_error("spawn fake");
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    in_ = fdopen(to_child[1], "w");
    out_ = fdopen(from_child[0], "r");
    auto hello = read_line();
    port_ = hello.at("port").get<int>();
    if (hello.contains("ca")) ca_ = hello["ca"].get<std::string>();
  }
  ~FakeRest() {
    fclose(in_);  // the fake stops at end of input
    fclose(out_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  FakeRest(const FakeRest&) = delete;
  FakeRest& operator=(const FakeRest&) = delete;

  int port() const { return port_; }
  std::string base_url() const {
    return (ca_.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(port_);
  }
  const std::string& ca() const { return ca_; }

  // Each reply: {"status":..., "body":..., "headers":[[k,v]], "delay":s, "stall_after":n, "close":true, ...}
  void script(const std::string& method, const std::string& path, nlohmann::json replies) {
    call({{"op", "script"}, {"method", method}, {"path", path}, {"replies", std::move(replies)}});
  }
  nlohmann::json requests() { return call({{"op", "requests"}}).at("requests"); }
  nlohmann::json events() { return call({{"op", "events"}}).at("events"); }
  bool wait_closed(int count, double timeout = 5.0) {
    return call({{"op", "wait_closed"}, {"count", count}, {"timeout", timeout}}).at("ok").get<bool>();
  }
  void reset() { call({{"op", "reset"}}); }

 private:
  nlohmann::json call(const nlohmann::json& cmd) {
    std::string line = cmd.dump() + "\n";
    fputs(line.c_str(), in_);
    fflush(in_);
    return read_line();
  }
  nlohmann::json read_line() {
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t n = getline(&buf, &cap, out_);
    std::string line = n > 0 ? std::string(buf, n) : std::string();
    free(buf);
    if (line.empty()) throw std::runtime_error("fake ended");
    return nlohmann::json::parse(line);
  }

  pid_t pid_ = 0;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
  int port_ = 0;
  std::string ca_;
};

}  // namespace kavelo::testing
