// The comma-separated table that commit tests edit, and what its log and
// folder say after a commit was killed or recovered.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "csvfile.h"
#include "port/xqport.h"
#include "xqfile.h"
#include "xqinversefile.h"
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

// The folder "to" made to hold what "from" holds again, each file in both
// written over in place: the files keep who they are (device, inode,
// birth), as they do when a kill is followed by the next open, so that a
// journal that holds a file whole still knows it. Files only in to go.
inline void RestoreFiles(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::vector<std::filesystem::path> gone;
  for (const auto& e : std::filesystem::directory_iterator(to))
    if (!std::filesystem::exists(from / e.path().filename())) gone.push_back(e.path());
  for (const auto& p : gone) std::filesystem::remove_all(p);
  for (const auto& e : std::filesystem::directory_iterator(from))
    xqtest::WriteFile(to / e.path().filename(), xqtest::ReadFile(e.path()));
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
// call: each time the folder work starts again from saved (in place), a child runs
// open() and is killed at the call, and check() looks at what is left. It
// ends once an opening runs through unkilled.
template <class Open, class Check>
void KillEveryCallOfRecovery(const std::filesystem::path& saved, const std::filesystem::path& work, Open open,
                             Check check) {
  bool bFinished = false;
  for (int iKillAt = 1; !bFinished; ++iKillAt) {
    SCOPED_TRACE(iKillAt);
    ASSERT_LT(iKillAt, 2000);
    RestoreFiles(saved, work);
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

// ---- Commits killed at their commit point ----

namespace detail {
inline std::filesystem::path g_dir;
inline std::string g_sLogCopy;
inline bool g_bMarker = false;  // the commit's journal marker ".j" is made: its edits began
inline bool g_bRecord = false;  // the commit's record went to the log
inline bool g_bKeepLog = false;

inline std::string NameOf(int iFile, const char* sPath) {
  return std::filesystem::path(sPath != nullptr ? std::string(sPath) : xqtest::PathOfDescriptor(iFile))
      .filename()
      .string();
}

inline bool EndsWith(const std::string& s, const char* sEnd) {
  const size_t n = std::char_traits<char>::length(sEnd);
  return s.size() >= n && s.compare(s.size() - n, n, sEnd) == 0;
}

// Watches a committing child: its record is the first write of the log
// once its journal's marker is made. With g_bKeepLog the log is kept aside
// just before that write and the child is killed once its journal is
// concluded (".c"); otherwise it is killed at the first call after the log
// was forced.
inline bool AtTheRecord(xqport::IoCall call, int iFile, const char* sPath) {
  const std::string sName = NameOf(iFile, sPath);
  if (call == xqport::IoCall::kCreate && sName.rfind("Yv_", 0) == 0 && EndsWith(sName, ".j")) g_bMarker = true;
  const bool bLog = EndsWith(sName, ".xlg");
  if (g_bKeepLog) {
    if (g_bMarker && !g_bRecord && call == xqport::IoCall::kWrite && bLog) {
      g_bRecord = true;
      xqtest::WriteFile(g_sLogCopy, xqtest::ReadFile(xqtest::PathOfDescriptor(iFile)));
    }
    if (g_bRecord && HasConcludedCommit(g_dir)) kill(getpid(), SIGKILL);
    return true;
  }
  if (g_bRecord) kill(getpid(), SIGKILL);
  if (g_bMarker && call == xqport::IoCall::kSync && bLog) g_bRecord = true;
  return true;
}

inline std::string LogOf(const std::string& sData) {
  return std::filesystem::path(sData).replace_extension(".xlg").string();
}
}  // namespace detail

// A commit made in a child by commit(), killed once its record "committed"
// was forced to the log, before its journal concluded: the journal puts
// the table back, and the next writable open settles the log.
template <class Commit>
void KillCommitAfterItsRecord(Commit commit) {
  const int iStatus = xqtest::InChild([&] {
    detail::g_bMarker = detail::g_bRecord = detail::g_bKeepLog = false;
    xqport::SetIoHook(&detail::AtTheRecord);
    commit();
    return 0;
  });
  ASSERT_EQ(xqtest::EndOf(iStatus), xqtest::ChildEnd::kKilled) << "wait status " << iStatus;
}

// The files the release before this one left when a commit of its was
// killed once its journal was concluded (".c"): that release wrote the
// log's record after the lock went, so its log still said committing, and
// the inverse file carried the mark that the edits were durable. The next
// writable open must apply the inverses. (Commits now write their record
// first and never leave these files; they are made here from a commit by
// commit() in a child, killed once its journal was concluded, with the log
// put back as it was before the record and the inverse file as that
// release wrote it.)
template <class Commit>
void LeaveEarlierConcludedCommit(const std::string& sData, Commit commit) {
  const std::filesystem::path dir = std::filesystem::path(sData).parent_path();
  detail::g_dir = dir;
  detail::g_sLogCopy = (dir / ".log-before-record").string();
  const int iStatus = xqtest::InChild([&] {
    detail::g_bMarker = detail::g_bRecord = false;
    detail::g_bKeepLog = true;
    xqport::SetIoHook(&detail::AtTheRecord);
    commit();
    return 0;
  });
  ASSERT_EQ(xqtest::EndOf(iStatus), xqtest::ChildEnd::kKilled) << "wait status " << iStatus;
  ASSERT_TRUE(HasConcludedCommit(dir));
  ASSERT_TRUE(std::filesystem::exists(detail::g_sLogCopy));
  xqtest::WriteFile(detail::LogOf(sData), xqtest::ReadFile(detail::g_sLogCopy));
  std::filesystem::remove(detail::g_sLogCopy);
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string s = e.path().filename().string();
    if (s.rfind("Yv_", 0) != 0 || s.find_last_not_of("0123456789") != s.size() - 18) continue;
    const int iFile = xqport::OpenFile(e.path().c_str(), xqport::kOpenRead, false);
    const xqinverse::Contents c = xqinverse::Read(iFile, s.substr(s.size() - 17));
    xqport::CloseFile(iFile);
    ASSERT_TRUE(c.bComplete && c.sDamage.empty()) << c.sDamage;
    std::string sBytes = xqtest::ReadFile(e.path().string());
    std::string sHeader;
    xqinverse::PutHeader(sHeader, c.sId, c.before, false);
    sBytes.replace(0, sHeader.size(), sHeader);
    sBytes.resize(c.ullEnd);
    xqinverse::PutDurable(sBytes, c.ullEnd - xqinverse::kTrailerSize);
    xqtest::WriteFile(e.path().string(), sBytes);
  }
}

}  // namespace committest
