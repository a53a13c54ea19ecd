// The engine's diagnostic files: private, never through a link, opened late.
#include "diagnostics.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "xqtestsupport.h"

namespace fs = std::filesystem;

namespace {

using xqtest::ReadFile;
using xqtest::WriteFile;

}  // namespace

TEST(PLookDiagnostics, PrivateFileEmptiedOnOpen) {
  xqtest::TempDir dir("velmora_diag_");
  const fs::path file = dir.path() / "state" / "delete.txt";
  {
    auto out = PLookOpenDiagnosticFile(file);
    ASSERT_TRUE(out->good());
    *out << 1.5 << "\t" << 2 << "\n";
  }
  EXPECT_EQ(ReadFile(file), "1.5\t2\n");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  // Reopening empties it, and a file that was readable by others is replaced
  // by a private one.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  { auto out = PLookOpenDiagnosticFile(file); }
  EXPECT_EQ(ReadFile(file), "");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(PLookDiagnostics, LinksAreNotFollowed) {
  xqtest::TempDir dir("velmora_diag_");
  const fs::path target = dir.path() / "target.txt";
  WriteFile(target, "keep");
  const fs::path missing = dir.path() / "missing.txt";
  struct Case {
    const char* name;
    fs::path to;
  };
  for (const Case& c : {Case{"link.txt", target}, Case{"dangling.txt", missing}}) {
    SCOPED_TRACE(c.name);
    const fs::path link = dir.path() / c.name;
    fs::create_symlink(c.to, link);
    auto out = PLookOpenDiagnosticFile(link);
    EXPECT_TRUE(out->fail());
    *out << "dropped\n";  // writes to a failed stream are dropped
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  }
  EXPECT_EQ(ReadFile(target), "keep");
  EXPECT_FALSE(fs::exists(missing));

  // A folder at the name cannot be opened either.
  fs::create_directory(dir.path() / "folder.txt");
  EXPECT_TRUE(PLookOpenDiagnosticFile(dir.path() / "folder.txt")->fail());
}

// The two streams open together on first use, in the state folder named by
// the environment at that moment.
TEST(PLookDiagnostics, StreamsInStateFolder) {
  xqtest::TempDir dir("velmora_diag_");
  ASSERT_EQ(setenv("HOME", dir.path().c_str(), 1), 0);
  ASSERT_EQ(setenv("XDG_STATE_HOME", "relative/ignored", 1), 0);
  EXPECT_EQ(PLookStateFolder(), dir.path() / ".local" / "state" / "velmora");
  ASSERT_EQ(setenv("XDG_STATE_HOME", dir.path().c_str(), 1), 0);
  EXPECT_EQ(PLookStateFolder(), dir.path() / "velmora");
  EXPECT_FALSE(fs::exists(dir.path() / "velmora"));

  PLookDiagnosticStream() << "Age\t" << 12.5 << "\n" << std::flush;
  EXPECT_EQ(ReadFile(dir.path() / "velmora" / "delete.txt"), "Age\t12.5\n");
  EXPECT_TRUE(fs::exists(dir.path() / "velmora" / "delete2.txt"));
  EXPECT_EQ(fs::file_size(dir.path() / "velmora" / "delete2.txt"), 0u);
  EXPECT_TRUE(PLookDiagnosticStream2().good());
}
