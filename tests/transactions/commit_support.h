// The comma-separated table that commit tests edit, and what its log and
// folder say after a commit was killed or recovered.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "csvfile.h"
#include "xqfile.h"
#include "xqkilltest.h"
#include "xqtestsupport.h"
#include "xqtransaction.h"

namespace committest {

// A registry's table of iRows records (site, year, cases) in dir.
inline std::string MakeRegistryCsv(const std::filesystem::path& dir, int iRows) {
  std::string s = "site,year,cases\r\n";
  for (int i = 0; i < iRows; ++i)
    s += std::to_string(i % 7) + "," + std::to_string(1990 + i % 30) + "," + std::to_string(i) + "\r\n";
  const std::string sPath = (dir / "registry.csv").string();
  xqtest::WriteFile(sPath, s);
  return sPath;
}

// The table opened for writing, its fields guessed from its first line.
inline std::unique_ptr<XqFile> OpenCsv(const std::string& sPath) {
  auto p = std::make_unique<CSVFile>();
  p->GuessOpen(sPath.c_str(), 3, true);
  return p;
}

// The state of the newest transaction in the table's log.
inline char NewestState(XqFile& file) {
  XqFileTransactionLog& log = *file.GetTransactionLog();
  auto pWalk = log.GetTransactions().begin();
  if (pWalk->AtEnd()) return 0;
  const char c = (**pWalk).GetStatus();
  pWalk->End();
  return c;
}

// Whether a commit's journal was concluded in dir (renamed to its inverse
// file's name and ".c"): the commit's edits are whole there.
inline bool HasConcludedCommit(const std::filesystem::path& dir) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string s = e.path().filename().string();
    if (s.rfind("Yv_", 0) == 0 && s.size() > 2 && s.substr(s.size() - 2) == ".c") return true;
  }
  return false;
}

// The names of a commit's inverse files, markers and journals left in dir.
inline std::string LeftOvers(const std::filesystem::path& dir) {
  std::string sNames;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string s = e.path().filename().string();
    if (s.rfind("Yv_", 0) == 0 || s.find("-journal") != std::string::npos) sNames += s + " ";
  }
  return sNames;
}

// Every file of from copied into to, emptied first.
inline void CopyFiles(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::remove_all(to);
  std::filesystem::create_directories(to);
  for (const auto& e : std::filesystem::directory_iterator(from))
    std::filesystem::copy_file(e.path(), to / e.path().filename());
}

// Runs f in a child process that may read the folder dir and its files but
// not write them: as another user when this process may write anything,
// else with the folder made read-only (given back its write permission
// after). Answers the child's wait status; f's answer is its exit code.
inline int InChildThatMayNotWrite(const std::filesystem::path& dir, const std::function<int()>& f) {
  const int iStatus = xqtest::InChild([&] {
    if (geteuid() == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) return 7;
    } else {
      std::filesystem::permissions(dir, std::filesystem::perms::owner_write, std::filesystem::perm_options::remove);
    }
    return f();
  });
  std::filesystem::permissions(dir, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
  return iStatus;
}

// The recovery that opening the table makes, killed in turn at every file
// call: each time the folder work starts again from saved, a child runs
// open() and is killed at the call, and check() looks at what is left. It
// ends once an opening runs through unkilled.
template <class Open, class Check>
void KillEveryCallOfRecovery(const std::filesystem::path& saved, const std::filesystem::path& work, Open open,
                             Check check) {
  bool bFinished = false;
  for (int iKillAt = 1; !bFinished; ++iKillAt) {
    SCOPED_TRACE(iKillAt);
    ASSERT_LT(iKillAt, 2000);
    CopyFiles(saved, work);
    const int iStatus = xqtest::InChild([&] {
      xqtest::KillAtFileCall(iKillAt);
      open();
      xqtest::StopKilling();
      return 0;
    });
    bFinished = WIFEXITED(iStatus);
    check();
  }
}

}  // namespace committest
