/*
 * Exercises the token layer: checks on an access token given directly or through the environment,
 * reading the access/refresh pair from a directory, and writing that pair with private
 * permissions. Each file-based test gets a fresh temporary directory from the fixture. On teardown
 * the fixture restores owner permissions before removing the tree, so tests that change modes can
 * still be cleaned up. The helpers read and write raw bytes and report only a path's permission
 * bits, which are what the assertions compare.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "auth_tokens_util.h"
#include "kavelo/auth/token.h"

namespace kavelo::auth {
namespace {

namespace fs = std::filesystem;
using kavelo::testing::jwt_expiring_in;

class AuthTokenFiles : public ::testing::Test {
 protected:
  void SetUp() override { root_ = kavelo::testing::make_temp_dir("kavelo-auth"); }
  void TearDown() override {
    std::error_code ec;
    // Owner permissions come back first so remove_all can enter directories whose mode a test
    // changed; the error_code overloads keep teardown from throwing.
    fs::permissions(root_, fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }
  static void write_file(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }
  static std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // The extra parentheses stop the declaration being read as a function, and binary mode returns
    // the bytes as stored, so trailing newlines compare exactly.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static unsigned mode_of(const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    // st is zero-initialised, so a failed stat reports mode 0; masking keeps only the owner, group
    // and other bits, so a regular file with mode 0100600 yields 0600.
    return st.st_mode & 0777;
  }
  fs::path root_;
};

TEST(AuthTokens, OverrideAndEnvironmentTokenChecks) {
  // 5 s left: fine for the environment (no margin), refused as an override (10 s margin).
  auto soon = jwt_expiring_in(5);
  EXPECT_EQ(token_from_environment(soon).value(), soon);
  EXPECT_EQ(new_with_token(soon).error().display(), "Access token without refresh is expired.");

  auto later = jwt_expiring_in(3600);
  auto held = new_with_token(later);
  ASSERT_TRUE(held.has_value());
  // A valid override yields the AccessTokenOnly alternative, carrying the token string unchanged.
  EXPECT_EQ(std::get<AccessTokenOnly>(*held).token, later);

  // A string with no dot and the empty string fail in the same way; the environment message wraps
  // the parser's text and adds its own period after it.
  EXPECT_EQ(token_from_environment("nodot").error().display(),
            "The KAVELO_CLOUD_ACCESS_TOKEN environment variable authentication token is invalid with: No payload in "
            "token..");
  EXPECT_EQ(token_from_environment("").error().display(),
            "The KAVELO_CLOUD_ACCESS_TOKEN environment variable authentication token is invalid with: No payload in "
            "token..");
  EXPECT_EQ(token_from_environment(jwt_expiring_in(-1)).error().display(),
            "The KAVELO_CLOUD_ACCESS_TOKEN environment variable authentication token has expired.");
  // The override path words the same parse failure differently from the environment path.
  EXPECT_EQ(new_with_token("nodot").error().display(), "The access token is invalid: No payload in token.");
}

TEST_F(AuthTokenFiles, ReadsThePairByteForByte) {
  write_file(root_ / "cloud_access_token", "access\n");
  // With only the access file present the pair is incomplete, so reading reports not found instead
  // of returning half a pair.
  EXPECT_EQ(read_tokens_from_disk(root_).error().display(), "Authentication token was not found.");
  write_file(root_ / "cloud_refresh_token", "refresh");
  auto pair = read_tokens_from_disk(root_);
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->access_token, "access\n");  // no trimming
  EXPECT_EQ(pair->refresh_token, "refresh");
  write_file(root_ / "cloud_refresh_token", "\xff\xfe");
  // Refresh bytes that the reader rejects make the whole pair not found, even though both files
  // exist.
  EXPECT_EQ(read_tokens_from_disk(root_).error().display(), "Authentication token was not found.");
  // A directory that does not exist gives the same error as a missing file.
  EXPECT_EQ(read_tokens_from_disk(root_ / "missing").error().display(), "Authentication token was not found.");
}

TEST_F(AuthTokenFiles, AnyFailureToReadIsNotFound) {
  // A directory, or a file that is not there, where either token should be: never an escaped exception.
  for (const char* name : {"cloud_access_token", "cloud_refresh_token"}) {
    SCOPED_TRACE(name);
    write_file(root_ / "cloud_access_token", "access");
    write_file(root_ / "cloud_refresh_token", "refresh");
    // One token at a time is replaced, first by a directory and then by a symlink to a path that
    // does not exist. Both files are rewritten at the top of each pass, so only one entry is wrong
    // at a time.
    fs::remove(root_ / name);
    fs::create_directory(root_ / name);
    EXPECT_EQ(read_tokens_from_disk(root_).error().display(), "Authentication token was not found.");
    fs::remove(root_ / name);
    fs::create_symlink(root_ / "nowhere", root_ / name);
    EXPECT_EQ(read_tokens_from_disk(root_).error().display(), "Authentication token was not found.");
    fs::remove(root_ / name);
  }
  write_file(root_ / "file", "");
  // A regular file given where the directory belongs also maps to not found.
  EXPECT_EQ(read_tokens_from_disk(root_ / "file").error().display(), "Authentication token was not found.");
}

TEST_F(AuthTokenFiles, WritesPrivateFilesAtomically) {
  // Three levels are missing below the fixture root, so write_tokens has to create the
  // intermediate directories; both the leaf and the first level it creates must end up 0700.
  auto dir = root_ / "a" / "b" / "kavelo_cloud";
  ASSERT_TRUE(write_tokens(dir, "A1", "R1").has_value());
  EXPECT_EQ(read_file(dir / "cloud_access_token"), "A1");
  EXPECT_EQ(read_file(dir / "cloud_refresh_token"), "R1");
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(root_ / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "cloud_access_token"), 0600u);
  EXPECT_EQ(mode_of(dir / "cloud_refresh_token"), 0600u);

  // Existing world-readable files are replaced by private ones; nothing else is left in the directory.
  fs::permissions(dir / "cloud_access_token", fs::perms(0644));
  // The second write starts from a 0644 access file, and the result must be 0600 again with the
  // new contents.
  ASSERT_TRUE(write_tokens(dir, "A2", "R2").has_value());
  EXPECT_EQ(mode_of(dir / "cloud_access_token"), 0600u);
  EXPECT_EQ(read_file(dir / "cloud_access_token"), "A2");
  EXPECT_EQ(read_file(dir / "cloud_refresh_token"), "R2");
  // Exactly two entries means no temporary file from the atomic replacement is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

TEST_F(AuthTokenFiles, AFailedWriteNeverPairsANewAccessTokenWithAnOldRefreshToken) {
  ASSERT_TRUE(write_tokens(root_, "A1", "R1").has_value());
  // The refresh file cannot be replaced: the access file must keep its old token too.
  fs::remove(root_ / "cloud_refresh_token");
  // The refresh path becomes a non-empty directory, so no file can be put in its place and the
  // write has to fail.
  fs::create_directories(root_ / "cloud_refresh_token" / "x");
  auto replaced = write_tokens(root_, "A2", "R2");
  EXPECT_EQ(replaced.error().display(), "Authentication token was not found.");
  EXPECT_EQ(replaced.error().cause, "Is a directory");  // the system's reason travels beside the text
  // The access file still holds A1, so a failed write leaves the old pair matched.
  EXPECT_EQ(read_file(root_ / "cloud_access_token"), "A1");
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 2);  // no temporary left

  write_file(root_ / "file", "");
  // Creating a directory below a regular file, or using that file as the directory, fails with the
  // system's Not a directory cause.
  auto under_a_file = write_tokens(root_ / "file" / "sub", "A", "R");
  EXPECT_EQ(under_a_file.error().display(), "Authentication token was not found.");
  EXPECT_EQ(under_a_file.error().cause, "Not a directory");
  EXPECT_EQ(write_tokens(root_ / "file", "A", "R").error().cause, "Not a directory");
}

}  // namespace
}  // namespace kavelo::auth
