/*
 * Checks how open_browser launches a URL by running it against shell-script launchers placed first
 * on PATH, each appending its arguments, one per line, to a log beside it and exiting with a
 * chosen status. The fixture saves PATH and BROWSER, puts the temporary directory in front of
 * PATH, clears BROWSER and installs an xdg-open that succeeds, so each test starts with only the
 * fallback launcher in play. Tests then read the logs to learn which launcher ran and with which
 * arguments, or that none ran at all.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "auth_tokens_util.h"
#include "fd_listing.h"
#include "kavelo/auth/browser.h"
#include "kavelo/core/runtime.h"
#include "net_rest_support.h"

namespace kavelo::auth {
namespace {

namespace fs = std::filesystem;

// Stand-in launchers first on PATH: each records its arguments, one per line, then exits with a chosen status.
class Browser : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kavelo::testing::make_temp_dir("kavelo-browser");
    // getenv may return null when PATH is unset; the empty string then stands for it when PATH is
    // restored.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    const char* browser = std::getenv("BROWSER");
    if (browser) old_browser_ = browser;
    ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
    ::unsetenv("BROWSER");
    // The default fallback exits 0; tests that need it to fail overwrite it with another status.
    stand_in("xdg-open", 0);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    if (old_browser_) ::setenv("BROWSER", old_browser_->c_str(), 1);
    fs::remove_all(dir_);
  }
  void stand_in(const std::string& name, int status) {
    auto path = dir_ / name;
    // Each argument goes on its own line through printf '%s\n', so an empty log means the launcher
    // never ran, and an argument holding shell syntax still lands on one line.
    std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '"
                        << (dir_ / (name + ".log")).string() << "'; done\nexit " << status << "\n";
    // owner_all sets read, write and execute for the owner only, which is enough for PATH lookup
    // to run the script.
    fs::permissions(path, fs::perms::owner_all);
  }
  // A launcher that never ran has no log file; the failed stream then yields an empty string.
  std::string log(const std::string& name) {
    std::ifstream in(dir_ / (name + ".log"));
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::expected<void, std::string> open(std::string url) { return kavelo::testing::run(open_browser(std::move(url))); }

  fs::path dir_;
  std::string old_path_;
  std::optional<std::string> old_browser_;
};

TEST_F(Browser, OpensWebUrlsAsOneArgument) {
  // Shell syntax in the URL stays inert: it is one argument, never a command line.
  std::string url = "https://auth.example/device?user_code=AB&x=$(touch%20pwned);ls";
  ASSERT_TRUE(open(url).has_value());
  EXPECT_EQ(log("xdg-open"), url + "\n");
  // A relative path, so this looks in the test's working directory for a file the URL's command
  // substitution would have made.
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(Browser, RefusesOtherSchemesWithoutStartingAnything) {
  // Schemes other than http and https, a leading dash that could read as an option, and a URL with
  // a space are all refused.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "-h", "ftp://x", "https://a b"}) {
    auto r = open(url);
    EXPECT_FALSE(r.has_value()) << url;
  }
  EXPECT_EQ(log("xdg-open"), "");
}

TEST_F(Browser, BrowserVariableComesFirstAndFailuresFallThrough) {
  stand_in("mybrowser", 0);
  ::setenv("BROWSER", "mybrowser --new-window %s", 1);
  ASSERT_TRUE(open("http://127.0.0.1/x").has_value());
  EXPECT_EQ(log("mybrowser"), "--new-window\nhttp://127.0.0.1/x\n");
  EXPECT_EQ(log("xdg-open"), "");

  stand_in("broken", 3);
  ::setenv("BROWSER", "broken", 1);
  // Succeeds because xdg-open, still exiting 0, runs after the BROWSER command exits with 3.
  ASSERT_TRUE(open("http://127.0.0.1/y").has_value());  // xdg-open after the failing one
  EXPECT_EQ(log("broken"), "http://127.0.0.1/y\n");
  EXPECT_EQ(log("xdg-open"), "http://127.0.0.1/y\n");

  // BROWSER still names the failing command, so both launchers now fail and the error reports the
  // last status.
  stand_in("xdg-open", 4);
  auto failed = open("http://127.0.0.1/z");
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().find("exit status 4"), std::string::npos) << failed.error();
}

TEST_F(Browser, TheLauncherInheritsNoDescriptorBeyondTheStandardThree) {
  // A socket opened without close-on-exec, as a library in the host process might hold one.
  int leaky = ::socket(AF_INET, SOCK_STREAM, 0);
  // A number of 3 or more shows the socket lies beyond the standard three descriptors.
  ASSERT_GE(leaky, 3);
  auto lister = dir_ / "lister";
  kavelo::testing::write_fd_lister(lister);
  auto log = dir_ / "fds";
  // The lister itself sees inherited descriptors: a plain child gets the socket.
  EXPECT_EQ(kavelo::testing::descriptors_of_plain_child(lister, dir_ / "plain").count(leaky), 1u);

  ::setenv("KAVELO_TEST_FD_LOG", log.c_str(), 1);
  ::setenv("BROWSER", lister.c_str(), 1);
  // The lister runs as the BROWSER command and writes what it inherited to the path in
  // KAVELO_TEST_FD_LOG.
  auto opened = open("http://127.0.0.1/x");
  ::unsetenv("KAVELO_TEST_FD_LOG");
  ::close(leaky);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  auto seen = kavelo::testing::read_fd_listing(log);
  ASSERT_FALSE(seen.empty());
  // Only 0, 1 and 2 may be open in the launcher; the target is printed on failure to name the
  // leak.
  for (const auto& [fd, target] : seen) EXPECT_LE(fd, 2) << target;
}

}  // namespace
}  // namespace kavelo::auth
