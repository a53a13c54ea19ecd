// The engine's diagnostic files: private, never through a link, opened late.
#include "diagnostics.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace fs = std::filesystem;

namespace {

class TempFolder {
 public:
  TempFolder() {
    path_ = fs::temp_directory_path() / ("velmora_diag_" + std::to_string(std::random_device{}()));
    fs::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

}  // namespace

TEST(PLookDiagnostics, PrivateFileEmptiedOnOpen) {
  TempFolder dir;
  const fs::path file = dir.path() / "state" / "delete.txt";
  {
    auto out = PLookOpenDiagnosticFile(file);
    ASSERT_TRUE(out->good());
    *out << 1.5 << "\t" << 2 << "\n";
  }
  EXPECT_EQ(ReadAll(file), "1.5\t2\n");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  // Reopening empties it, and a file that was readable by others is replaced
  // by a private one.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  { auto out = PLookOpenDiagnosticFile(file); }
  EXPECT_EQ(ReadAll(file), "");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(PLookDiagnostics, LinksAreNotFollowed) {
  TempFolder dir;
  const fs::path target = dir.path() / "target.txt";
  WriteAll(target, "keep");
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
  EXPECT_EQ(ReadAll(target), "keep");
  EXPECT_FALSE(fs::exists(missing));

  // A folder at the name cannot be opened either.
  fs::create_directory(dir.path() / "folder.txt");
  EXPECT_TRUE(PLookOpenDiagnosticFile(dir.path() / "folder.txt")->fail());
}

// The two streams open together on first use, in the state folder named by
// the environment at that moment.
TEST(PLookDiagnostics, StreamsInStateFolder) {
  TempFolder dir;
  ASSERT_EQ(setenv("HOME", dir.path().c_str(), 1), 0);
  ASSERT_EQ(setenv("XDG_STATE_HOME", "relative/ignored", 1), 0);
  EXPECT_EQ(PLookStateFolder(), dir.path() / ".local" / "state" / "velmora");
  ASSERT_EQ(setenv("XDG_STATE_HOME", dir.path().c_str(), 1), 0);
  EXPECT_EQ(PLookStateFolder(), dir.path() / "velmora");
  EXPECT_FALSE(fs::exists(dir.path() / "velmora"));

  PLookDiagnosticStream() << "Age\t" << 12.5 << "\n" << std::flush;
  EXPECT_EQ(ReadAll(dir.path() / "velmora" / "delete.txt"), "Age\t12.5\n");
  EXPECT_TRUE(fs::exists(dir.path() / "velmora" / "delete2.txt"));
  EXPECT_EQ(fs::file_size(dir.path() / "velmora" / "delete2.txt"), 0u);
  EXPECT_TRUE(PLookDiagnosticStream2().good());
}
