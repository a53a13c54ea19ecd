// Refusals a user meets beside a table name the file they are about: a
// clustered file whose create a kill stopped before its index was sized, a
// user's own file where a copy's log would go, and a variable-line table
// renamed onto a name its data file would take. Each refusal leaves the
// files as they were.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "padfile.h"
#include "txdfile.h"
#include "xqinit.h"
#include "xqtestsupport.h"

namespace fs = std::filesystem;

namespace {

using xqtest::MessageOf;

class RefusalNamesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { XqInitialize(); }

 public:
  std::string Path(const char* sName) const { return m_sDir + "/" + sName; }

 protected:
  xqtest::TempDir m_tmp{"velmora_refusalnames_"};
  const std::string m_sDir = fs::canonical(m_tmp.path()).string();
};

vecXqFieldVector OneField() {
  vecXqFieldVector fields;
  fields.push_back(new XqField("Name", 0, 'A', 10, 0, 0));
  return fields;
}

TEST_F(RefusalNamesTest, EachRefusalNamesItsFileAndLeavesItAsItWas) {
  struct Row {
    const char* sWhat;
    // Lays out the files and returns the operation to refuse.
    std::function<std::function<void()>(RefusalNamesTest&)> setup;
    const char* sFile;  // the file the refusal is about
    const char* sMessage;  // its text, "%s" for the file's path
  };
  const Row rows[] = {
      {"a clustered create killed before its index was sized",
       [](RefusalNamesTest& t) -> std::function<void()> {
         vecXqFieldVector fields = OneField();
         fields.push_back(new XqField("Count", 1, 'W', 4, 0, 0));
         PADFileClustered maker;
         maker.PackFields(fields);
         maker.Create(t.Path("t.xqf").c_str(), fields, 1, false);
         xqtest::WriteFile(t.Path("t.xqx"), "");
         xqtest::WriteFile(t.Path("t.xqf"), std::string(3000, '\0'));
         return [&t] { PADFileClustered file(t.Path("t.xqf").c_str(), 3); };
       },
       "t.xqf", "Could not find any acceptable leaf size; file \"%s\" is probably not a PAD file"},
      {"a user's own file where a copy's log goes",
       [](RefusalNamesTest& t) -> std::function<void()> {
         vecXqFieldVector fields = OneField();
         TXDFile().Create(t.Path("t").c_str(), fields, 0, false);
         { TXDFile made(t.Path("t.txd").c_str(), 3); }
         xqtest::WriteFile(t.Path("c.xlg"), "mine, not a log\n");
         TXDFile().Copy(t.Path("c").c_str(), t.Path("t").c_str(), nullptr, true, true);
         return [&t] { TXDFile file(t.Path("c.txd").c_str(), 3); };
       },
       "c.xlg", "Bound-to file \"%s\" is not a list file"},
      {"a variable-line table renamed onto a name its data file would take",
       [](RefusalNamesTest& t) -> std::function<void()> {
         vecXqFieldVector fields = OneField();
         TXDFile().Create(t.Path("t").c_str(), fields, 0, false);
         fs::remove(t.Path("t.txd"));
         xqtest::WriteFile(t.Path("t.txv"), "one\ntwo\n");
         // Its structure names its own data file.
         std::string s = xqtest::ReadFile(t.Path("t.xqs"));
         s.replace(s.find("t.txd"), 5, "t.txv");
         xqtest::WriteFile(t.Path("t.xqs"), s);
         xqtest::WriteFile(t.Path("u.txv"), "mine\n");
         return [&t] { TXVFile().Rename(t.Path("u").c_str(), t.Path("t.txv").c_str()); };
       },
       "u.txv", "Data file \"%s\" already exists"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.sWhat);
    for (const auto& e : fs::directory_iterator(m_sDir)) fs::remove_all(e.path());
    const std::function<void()> refused = row.setup(*this);
    std::map<std::string, std::string> before;
    for (const auto& e : fs::directory_iterator(m_sDir)) before[e.path().string()] = xqtest::ReadFile(e.path());
    std::string sExpected = row.sMessage;
    sExpected.replace(sExpected.find("%s"), 2, Path(row.sFile));
    EXPECT_EQ(MessageOf(refused), sExpected);
    for (const auto& [sPath, sBytes] : before) EXPECT_EQ(xqtest::ReadFile(sPath), sBytes) << sPath;
  }
}

}  // namespace
