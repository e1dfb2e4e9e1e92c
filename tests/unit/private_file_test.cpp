/*
 * Checks create_private_file, which puts a file of the given name into a fresh directory below
 * TMPDIR. Its error holds either an operating system error or the reason why root must not use
 * that temporary directory, and install::describe turns both into the text shown to the user. The
 * fixture points TMPDIR at a scratch directory, so tests can plant files there or make the path
 * unusable. The closing test is separate and covers the phrases for HTTP status codes.
 */
#include "sys/private_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "install/temp_dir_text.hpp"
#include "net/status_phrase.hpp"

namespace kaldo::sys {
namespace {

namespace fs = std::filesystem;

class PrivateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Read before TMPDIR is changed, as temp_directory_path follows that variable; the process id
    // keeps parallel runs apart.
    tmp_ = fs::temp_directory_path() / ("kaldo-pf-" + std::to_string(::getpid()));
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TMPDIR");
    fs::remove_all(tmp_);
  }
  fs::path tmp_;
};

TEST_F(PrivateFileTest, EachFileGetsANewPrivateDirectory) {
  auto first = create_private_file("agent.deb");
  auto second = create_private_file("agent.deb");
  ASSERT_TRUE(first.has_value()) << install::describe(first.error());
  ASSERT_TRUE(second.has_value()) << install::describe(second.error());
  EXPECT_NE(first->path, second->path);
  fs::path dir = fs::path{first->path}.parent_path();
  // The new directory lies directly in TMPDIR, with no level in between whose permissions would
  // matter too.
  EXPECT_EQ(dir.parent_path(), tmp_);
  struct stat info {};
  ASSERT_EQ(::stat(dir.c_str(), &info), 0);
  // The mask strips the file type bits from st_mode and leaves the permissions: full access for
  // the owner, none for group and others.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(info.st_uid, ::geteuid());
}

TEST_F(PrivateFileTest, PlantedFilesAndLinksAreNeverWritten) {
  std::ofstream{tmp_ / "agent.deb"} << "planted";
  // The link leads to the planted file, so writing through either name would replace "planted"
  // with "new" and show in the final check.
  fs::create_symlink(tmp_ / "agent.deb", tmp_ / "link.deb");
  for (const char* name : {"agent.deb", "link.deb"}) {
    auto file = create_private_file(name);
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(write_all(file->fd.get(), "new").has_value());
  }
  std::ifstream planted{tmp_ / "agent.deb"};
  std::string content;
  planted >> content;
  EXPECT_EQ(content, "planted");
}

TEST_F(PrivateFileTest, MissingTemporaryDirectoryIsAnOsError) {
  ::setenv("TMPDIR", (tmp_ / "missing").c_str(), 1);
  auto file = create_private_file("agent.deb");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().os_error, ENOENT);
  // unsafe is set only for a rejected directory, so here it stays empty and os_error carries the
  // cause.
  EXPECT_FALSE(file.error().unsafe);
  EXPECT_EQ(install::describe(file.error()), "No such file or directory (os error 2)");
}

// As root, the error names the temporary directory, the directory on its path that another user
// could change, and why; both modes show that sentence.
TEST_F(PrivateFileTest, AsRootADirectoryAnotherUserCanChangeIsNamed) {
  // Root is also needed for the chown below.
  if (::geteuid() != 0) GTEST_SKIP() << "the check guards root runs only";
  using Problem = UnsafeTempDir::Problem;
  struct Case {
    std::string tmpdir;  // below the scratch directory, as is the one at fault
    std::function<void(const fs::path&)> prepare;
    std::string at_fault;
    Problem problem;
    std::string why;
  };
  // In the first row TMPDIR itself is at fault; in the other two it is the parent, whose owner or
  // writers could swap tmp for something else. That is why the whole path has to be examined and
  // not just its last directory.
  const Case cases[] = {
      {"file", [](const fs::path& s) { std::ofstream{s / "file"} << "x"; }, "file",
       Problem::not_a_directory, "ist kein Verzeichnis"},
      {"home/tmp",
       [](const fs::path& s) {
         fs::create_directories(s / "home/tmp");
         // ASSERT leaves only the lambda, which has to return void for it to compile.
         ASSERT_EQ(::chown((s / "home").c_str(), 65534, 65534), 0);
       },
       "home", Problem::not_owned_by_root, "gehört nicht root"},
      {"shared/tmp",
       [](const fs::path& s) {
         fs::create_directories(s / "shared/tmp");
         // Set explicitly because the umask would trim the mode at creation; the result is 0777
         // without the sticky bit.
         fs::permissions(s / "shared", fs::perms::all);
       },
       "shared", Problem::writable_by_others, "ist für andere beschreibbar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpdir);
    fs::path base = tmp_ / "case";
    // Rebuilt for each row, so the ownership and mode left by the previous one do not count.
    fs::remove_all(base);
    fs::create_directories(base);
    c.prepare(base);
    std::string tmpdir = (base / c.tmpdir).string();
    ::setenv("TMPDIR", tmpdir.c_str(), 1);
    auto file = create_private_file("agent.deb");
    ASSERT_FALSE(file.has_value()) << file->path;
    ASSERT_TRUE(file.error().unsafe) << install::describe(file.error());
    const UnsafeTempDir& unsafe = *file.error().unsafe;
    // dir is the configured directory and path the one that failed the check; they are equal only
    // in the first row.
    EXPECT_EQ(unsafe.dir, tmpdir);
    EXPECT_EQ(unsafe.path, (base / c.at_fault).string());
    EXPECT_EQ(unsafe.problem, c.problem);
    EXPECT_EQ(install::describe(file.error()),
              "Temporäres Verzeichnis " + tmpdir +
                  " ist für root nicht sicher: " + (base / c.at_fault).string() + " " + c.why);
  }
}

TEST_F(PrivateFileTest, RelativeTemporaryDirectoryIsTakenFromTheWorkingDirectory) {
  // "-x" would read as an option to the package tools if it reached them as is.
  fs::create_directories(tmp_ / "-x");
  fs::path saved = fs::current_path();
  fs::current_path(tmp_);
  ::setenv("TMPDIR", "-x", 1);
  auto file = create_private_file("agent.deb");
  // The working directory is process-wide and goes back before the first ASSERT, since TearDown
  // deletes the one in use here.
  fs::current_path(saved);
  ASSERT_TRUE(file.has_value()) << install::describe(file.error());
  EXPECT_TRUE(file->path.starts_with((tmp_ / "-x").string() + "/")) << file->path;
}

// Codes without a registered phrase still give a readable text that keeps the number, as 299 and
// 599 show.
TEST(StatusText, UsesTheStandardPhrase) {
  EXPECT_EQ(net::status_text(404), "404 Not Found");
  EXPECT_EQ(net::status_text(500), "500 Internal Server Error");
  EXPECT_EQ(net::status_text(302), "302 Found");
  EXPECT_EQ(net::status_text(413), "413 Content Too Large");
  EXPECT_EQ(net::status_text(422), "422 Unprocessable Content");
  EXPECT_EQ(net::status_text(299), "299 <unknown status code>");
  EXPECT_EQ(net::status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace kaldo::sys
