// The Python fakes (tests/fakes) as child processes, scripted and inspected over their JSON-line channel.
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
#include <vector>

extern char** environ;

namespace kavelo::testing {

// A fake of tests/fakes as a child process (`python -m fakes ARGS...`), scripted and inspected over its
// JSON-line channel.
class FakeServer {
 public:
  explicit FakeServer(std::vector<std::string> args) {
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) || pipe2(from_child, O_CLOEXEC)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addchdir_np(&actions, KAVELO_TEST_FAKES_DIR);
    args.insert(args.begin(), {KAVELO_TEST_PYTHON, "-m", "fakes"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, KAVELO_TEST_PYTHON, &actions, nullptr, argv.data(), environ))
      throw std::runtime_error("spawn fake");
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    in_ = fdopen(to_child[1], "w");
    out_ = fdopen(from_child[0], "r");
    hello_ = read_line();
    port_ = hello_.at("port").get<int>();
  }
  ~FakeServer() {
    fclose(in_);  // the fake stops at end of input
    fclose(out_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return port_; }
  nlohmann::json requests() { return call({{"op", "requests"}}).at("requests"); }
  nlohmann::json events() { return call({{"op", "events"}}).at("events"); }
  bool wait_closed(int count, double timeout = 5.0) {
    return call({{"op", "wait_closed"}, {"count", count}, {"timeout", timeout}}).at("ok").get<bool>();
  }
  void reset() { call({{"op", "reset"}}); }

 protected:
  const nlohmann::json& hello() const { return hello_; }
  nlohmann::json call(const nlohmann::json& cmd) {
    std::string line = cmd.dump() + "\n";
    fputs(line.c_str(), in_);
    fflush(in_);
    return read_line();
  }

 private:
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
  nlohmann::json hello_;
  int port_ = 0;
};

// The REST fake.
class FakeRest : public FakeServer {
 public:
  // With `tls_dir`, serves HTTPS with a fresh test CA written there (ca() is its certificate).
  explicit FakeRest(const std::string& tls_dir = "")
      : FakeServer(tls_dir.empty() ? std::vector<std::string>{"rest"}
                                   : std::vector<std::string>{"rest", "--tls", tls_dir}) {
    if (hello().contains("ca")) ca_ = hello()["ca"].get<std::string>();
  }

  std::string base_url() const {
    return (ca_.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(port());
  }
  const std::string& ca() const { return ca_; }

  // Each reply: {"status":..., "body":..., "headers":[[k,v]], "delay":s, "stall_after":n, "close":true, ...}
  void script(const std::string& method, const std::string& path, nlohmann::json replies) {
    call({{"op", "script"}, {"method", method}, {"path", path}, {"replies", std::move(replies)}});
  }

 private:
  std::string ca_;
};

// A forward proxy that tunnels CONNECT requests (recorded as its requests) and refuses every other method.
class FakeConnectProxy : public FakeServer {
 public:
  FakeConnectProxy() : FakeServer({"proxy"}) {}
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  // How later CONNECTs are answered: {"mode": ..., ...} as tests/fakes/connect_proxy.py takes it.
  void answer(nlohmann::json how) {
    how["op"] = "answer";
    call(how);
  }
};

}  // namespace kavelo::testing
