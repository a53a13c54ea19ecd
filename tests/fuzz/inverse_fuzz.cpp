// The inverse file of an interrupted logged commit, beside a table with a
// log. At start the target leaves a comma-separated table in each of a few
// states that kills leave (a commit, or a batch of two under the caller's
// write lock, killed at several calls: once its log said committed, at its
// inverse file's first write, once concluded, at the unlock's conclusion).
// The input's first byte picks a state and one of its commits' inverse
// files; the rest of the input is that file's bytes. The writable open then
// either refuses naming that file, or settles the log so that it agrees
// with the table: the table holds a commit's edits (and every earlier
// commit's of its batch) exactly where the log says it committed.
//
// Transaction identifiers are the times the commits began, so the seeds
// (tests/fuzz/corpus/inverse/) keep two stand-ins, first and later, in the
// places an inverse file names a commit (its header, the header's check of
// the batch's first commit, the note); each is put back as the state's own
// identifier, with the checksum over it made again where it held before.
// VELMORA_INVERSE_FUZZ_SEEDS=<folder> writes the states' own files there as
// seeds and ends.
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "csvfile.h"
#include "driver_fuzz.h"
#include "port/xqport.h"
#include "xqbytes.h"
#include "xqfile.h"
#include "xqfilerecord.h"
#include "xqinversefile.h"
#include "xqrecordaction.h"
#include "xqtransaction.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kDigits = 17;
const std::string kFirstStandIn(kDigits, '1');
const std::string kLaterStandIn(kDigits, '2');

uint32_t Crc(const char* p, size_t n) {
  return static_cast<uint32_t>(crc32_z(crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(p), n));
}

// ---- The states ----

enum class KillAt { kAfterRecord, kInverseWrite, kConcluded, kUnlocking };

struct State {
  fs::path dir;                   // the files as the kill left them
  std::vector<std::string> ids;   // the commits, oldest first
  std::vector<std::string> tables;  // the table before any commit, and after each
};

std::string g_sWatched;  // the folder the killed child works in
KillAt g_killAt;
bool g_bMarker = false, g_bRecord = false, g_bArmed = false;

bool Concluded() {
  for (const auto& e : fs::directory_iterator(g_sWatched)) {
    const std::string s = e.path().filename().string();
    if (s.rfind("Yv_", 0) == 0 && s.ends_with(".c")) return true;
  }
  return false;
}

std::string NameOf(int iFile, const char* sPath) {
  if (sPath != nullptr) return fs::path(sPath).filename().string();
  std::error_code ec;
  return fs::read_symlink("/proc/self/fd/" + std::to_string(iFile), ec).filename().string();
}

bool KillHook(xqport::IoCall call, int iFile, const char* sPath) {
  const std::string sName = NameOf(iFile, sPath);
  switch (g_killAt) {
    case KillAt::kAfterRecord:
      if (g_bRecord) kill(getpid(), SIGKILL);
      if (call == xqport::IoCall::kCreate && sName.rfind("Yv_", 0) == 0 && sName.ends_with(".j")) g_bMarker = true;
      if (g_bMarker && call == xqport::IoCall::kSync && sName.ends_with(".xlg")) g_bRecord = true;
      break;
    case KillAt::kInverseWrite:
      // The first write of an inverse file once armed (before the commit
      // whose file it is).
      if (g_bArmed && call == xqport::IoCall::kWrite && sName.rfind("Yv_", 0) == 0 &&
          sName.find_last_not_of("0123456789") == sName.size() - kDigits - 1)
        kill(getpid(), SIGKILL);
      break;
    case KillAt::kConcluded:
      if (Concluded()) kill(getpid(), SIGKILL);
      break;
    case KillAt::kUnlocking:
      if (g_bArmed && call == xqport::IoCall::kRename) kill(getpid(), SIGKILL);
      break;
  }
  return true;
}

std::unique_ptr<CSVFile> Open(const std::string& sPath) {
  auto p = std::make_unique<CSVFile>();
  p->GuessOpen(sPath.c_str(), 3, true);
  return p;
}

void Fill(XqFileRecord& record, int i) {
  record.PutField(0, std::to_string(i).c_str(), 0);
  record.PutField(1, "2024", 0);
  record.PutField(2, std::to_string(i * 11).c_str(), 0);
}

// The commits: the first appends two records and changes record 5, the
// later (in a batch) appends one and deletes record 2. iCommits of them,
// under a write lock of the caller's where bBatch.
void Commit(XqFile& file, int iCommit) {
  std::unique_ptr<XqFileRecord> pRecord(file.GetNewRecord());
  XqTransactionNew* pTransaction = file.StartTransaction(1, "edits");
  if (iCommit == 0) {
    for (int i = 0; i < 2; ++i) {
      Fill(*pRecord, 100 + i);
      file.AppendRecord(pTransaction, pRecord.get());
    }
    file.SaveRecord(pTransaction, 5, pRecord.get());
  } else {
    Fill(*pRecord, 102);
    file.AppendRecord(pTransaction, pRecord.get());
    XqDeleteAction remove(2);
    pTransaction->AddAction(file, remove);
  }
  pTransaction->Commit();
  file.EndTransaction(pTransaction);
}

void Run(const std::string& sPath, int iCommits, bool bBatch, bool bKill) {
  auto pFile = Open(sPath);
  if (bBatch) pFile->Lock(XqFile::kLockWrite);
  for (int i = 0; i < iCommits; ++i) {
    // Armed before the commit whose inverse file's first write kills: a
    // single commit, or a batch's later one.
    if (bKill && g_killAt == KillAt::kInverseWrite && i == iCommits - 1) g_bArmed = true;
    Commit(*pFile, i);
  }
  if (bBatch) {
    if (bKill) g_bArmed = true;
    pFile->Unlock(XqFile::kLockWrite);
  }
}

std::string MakeTable(const fs::path& dir) {
  fs::create_directories(dir);
  std::string s = "site,year,cases\r\n";
  for (int i = 0; i < 12; ++i)
    s += std::to_string(i % 7) + "," + std::to_string(1990 + i % 30) + "," + std::to_string(i) + "\r\n";
  const std::string sPath = (dir / "registry.csv").string();
  fuzz::WriteFile(sPath, s.data(), s.size());
  return sPath;
}

bool MakeState(const fs::path& root, const char* sName, bool bBatch, KillAt killAt, State& state) {
  const int iCommits = bBatch ? 2 : 1;
  // The tables each commit leaves, made whole.
  const fs::path made = root / (std::string(sName) + ".made");
  const std::string sMade = MakeTable(made);
  state.tables = {fuzz::ReadFile(sMade)};
  for (int n = 1; n <= iCommits; ++n) {
    fs::remove_all(made);
    MakeTable(made);
    Run(sMade, n, bBatch, false);
    state.tables.push_back(fuzz::ReadFile(sMade));
  }
  fs::remove_all(made);
  state.dir = root / sName;
  const std::string sPath = MakeTable(state.dir);
  g_sWatched = state.dir.string();
  const pid_t pid = fork();
  if (pid == 0) {
    g_killAt = killAt;
    g_bMarker = g_bRecord = g_bArmed = false;
    xqport::SetIoHook(&KillHook);
    try {
      Run(sPath, iCommits, bBatch, true);
    } catch (...) {
    }
    _exit(3);
  }
  int iStatus = 0;
  waitpid(pid, &iStatus, 0);
  if (!WIFSIGNALED(iStatus)) return false;
  const std::set<std::string> ids = xqinverse::FindTransactions(sPath);
  state.ids.assign(ids.begin(), ids.end());
  return state.ids.size() == static_cast<size_t>(iCommits);
}

const std::vector<State>& States() {
  static const std::vector<State> states = [] {
    fuzz::Init();
    struct Kind {
      const char* sName;
      bool bBatch;
      KillAt killAt;
    };
    const Kind kinds[] = {
        {"single_after_record", false, KillAt::kAfterRecord},
        {"single_inverse_write", false, KillAt::kInverseWrite},
        {"single_concluded", false, KillAt::kConcluded},
        {"batch_concluded", true, KillAt::kConcluded},
        {"batch_inverse_write", true, KillAt::kInverseWrite},
        {"batch_unlocking", true, KillAt::kUnlocking},
    };
    std::vector<State> made;
    const fs::path root = fuzz::Folder() / "states";
    for (const Kind& k : kinds) {
      State state;
      if (!MakeState(root, k.sName, k.bBatch, k.killAt, state)) {
        std::fprintf(stderr, "inverse fuzz: the state %s could not be made\n", k.sName);
        std::abort();
      }
      made.push_back(std::move(state));
    }
    return made;
  }();
  return states;
}

// ---- Identifiers in an inverse file ----

// The file's bytes with the commits it names as first and later changed
// from one pair of identifiers to the other; a checksum over a changed
// name is made again only where it held before.
std::string Rename(std::string s, const std::string& sFromFirst, const std::string& sFromLater,
                   const std::string& sToFirst, const std::string& sToLater) {
  const auto to = [&](const std::string& sDigits) -> const std::string* {
    if (sDigits == sFromFirst) return &sToFirst;
    if (sDigits == sFromLater) return &sToLater;
    return nullptr;
  };
  const auto firstCrc = [](const std::string& sDigits) { return Crc(sDigits.data(), sDigits.size()); };
  // The header.
  if (s.size() >= xqinverse::kHeaderSize && s.compare(0, 8, "XQINV001") == 0 &&
      Crc(s.data(), 56) == xqbytes::GetU32(s.data() + 56)) {
    if (const std::string* pTo = to(s.substr(8, kDigits))) s.replace(8, kDigits, *pTo);
    if (s[26] == xqinverse::kBatchNoteMark && xqbytes::GetU32(s.data() + 27) == firstCrc(sFromFirst))
      xqbytes::PutU32(s.data() + 27, firstCrc(sToFirst));
    xqbytes::PutU32(s.data() + 56, Crc(s.data(), 56));
  }
  // Notes, wherever one reads.
  for (size_t u = 0; u + xqinverse::kBatchNoteSize <= s.size(); ++u) {
    if (xqbytes::GetU32(s.data() + u) != xqinverse::kBatchMark ||
        Crc(s.data() + u + 8, xqinverse::kBatchNoteSize - 8) != xqbytes::GetU32(s.data() + u + 4))
      continue;
    if (const std::string* pTo = to(s.substr(u + 8, kDigits))) {
      s.replace(u + 8, kDigits, *pTo);
      xqbytes::PutU32(s.data() + u + 4, Crc(s.data() + u + 8, xqinverse::kBatchNoteSize - 8));
    }
  }
  return s;
}

void WriteSeeds(const char* sFolder) {
  fs::create_directories(sFolder);
  const std::vector<State>& states = States();
  for (size_t i = 0; i < states.size(); ++i) {
    const State& state = states[i];
    const std::string sLater = state.ids.size() > 1 ? state.ids[1] : std::string(kDigits, '-');
    for (size_t k = 0; k < state.ids.size(); ++k) {
      const std::string sInverse =
          xqinverse::For((state.dir / "registry.csv").string(), state.ids[k]).sInverse;
      if (!fs::exists(sInverse)) continue;
      std::string sSeed(1, static_cast<char>(i + states.size() * k));
      sSeed += Rename(fuzz::ReadFile(sInverse), state.ids[0], sLater, kFirstStandIn, kLaterStandIn);
      const std::string sOut = (fs::path(sFolder) / (fs::path(state.dir).filename().string() + "_" +
                                                      (k == 0 ? "first" : "later")))
                                   .string();
      fuzz::WriteFile(sOut, sSeed.data(), sSeed.size());
    }
  }
}

// Every file of from written into to, in place where it is there (so that
// a journal that holds a file whole still knows it); files only in to go.
void Restore(const fs::path& from, const fs::path& to) {
  std::vector<fs::path> gone;
  for (const auto& e : fs::directory_iterator(to))
    if (!fs::exists(from / e.path().filename())) gone.push_back(e.path());
  for (const auto& p : gone) fs::remove_all(p);
  for (const auto& e : fs::directory_iterator(from)) {
    const std::string s = fuzz::ReadFile(e.path().string());
    fuzz::WriteFile((to / e.path().filename()).string(), s.data(), s.size());
  }
}

char StateOf(XqFile& file, const std::string& sDigits) {
  XqTimestamp id;
  id.SetDigits(0, sDigits.c_str(), static_cast<int>(kDigits));
  try {
    return file.GetTransactionLog()->GetStatus(id).GetStatus();
  } catch (XqException&) {
    return 0;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* sSeeds = std::getenv("VELMORA_INVERSE_FUZZ_SEEDS")) {
    WriteSeeds(sSeeds);
    std::exit(0);
  }
  States();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize == 0) return 0;
  const std::vector<State>& states = States();
  const State& state = states[pData[0] % states.size()];
  const size_t k = (pData[0] / states.size()) % state.ids.size();
  const fs::path work = fuzz::Folder() / "work";
  fs::create_directories(work);
  Restore(state.dir, work);
  const std::string sPath = (work / "registry.csv").string();
  const std::string sInverse = xqinverse::For(sPath, state.ids[k]).sInverse;
  const std::string sLater = state.ids.size() > 1 ? state.ids[1] : std::string(kDigits, '-');
  const std::string sBytes = Rename(std::string(reinterpret_cast<const char*>(pData) + 1, uSize - 1), kFirstStandIn,
                                    kLaterStandIn, state.ids[0], sLater);
  fuzz::WriteFile(sInverse, sBytes.data(), sBytes.size());

  std::string sStates;
  try {
    auto pFile = Open(sPath);
    for (const std::string& sId : state.ids) sStates += StateOf(*pFile, sId);
  } catch (XqException& e) {
    const std::string sMessage = e.GetErrorMessage();
    FUZZ_CHECK(sMessage.find(sInverse) != std::string::npos, "the open refused without naming \"%s\": %s",
               sInverse.c_str(), sMessage.c_str());
    return 0;
  }
  // The table as the log says: every commit up to the last committed one
  // whole, none after it.
  size_t uCommitted = 0;
  while (uCommitted < sStates.size() && sStates[uCommitted] == 'C') ++uCommitted;
  for (size_t u = uCommitted; u < sStates.size(); ++u)
    FUZZ_CHECK(sStates[u] != 'C', "the log says a commit committed after one that did not: %s", sStates.c_str());
  const std::string sTable = fuzz::ReadFile(sPath);
  FUZZ_CHECK(sTable == state.tables[uCommitted],
             "the log (%s) does not agree with the table (%zu bytes; the table after %zu commits has %zu)",
             sStates.c_str(), sTable.size(), uCommitted, state.tables[uCommitted].size());
  return 0;
}
