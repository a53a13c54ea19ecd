// Whole-file operations as one edit of the table's own files (see the header).
#include "xqwholefile.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "port/xqport.h"
#include "xqexcept.h"
#include "xqiointerface.h"
#include "xqjournal.h"

namespace {

constexpr const char* kClass = "XqWholeFile";
// The block each file's new content is written in: large enough for the
// disk, small beside any table.
constexpr uint32_t kBlock = 1u << 20;

std::string AsidePrefix(const char* sTable) {
  return "." + std::filesystem::path(xqport::FullPath(sTable)).filename().string() + ".aside.";
}

}  // namespace

void XqWholeFile::WriteBack(const std::vector<Content>& files) try {
  if (files.empty()) return;
  // Every byte of the old content is journaled at once: the new content
  // may differ anywhere.
  std::vector<XqJournalSession::File> members;
  for (const Content& f : files) {
    if (f.pTarget == nullptr) XqGenerateException("Invalid parameter (null) in WriteBack", kClass);
    f.pTarget->Flush();
    const uint64_t ullOld = f.pTarget->GetFileSize64();
    std::vector<XqRollbackJournal::Range> ranges;
    if (ullOld > 0) ranges.push_back({0, ullOld});
    members.push_back({f.pTarget, ranges});
  }
  XqJournalSession session(members);
  try {
    std::vector<char> block(kBlock);
    for (const Content& f : files) {
      const uint32_t ulUnit = std::clamp<uint32_t>(f.ulUnit, 1, kBlock);
      const uint32_t ulBlock = kBlock / ulUnit * ulUnit;
      for (uint64_t ullAt = 0; ullAt < f.ullLength;) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(ulBlock, f.ullLength - ullAt));
        f.read(ullAt, block.data(), n);
        f.pTarget->WriteTo(ullAt, block.data(), n);
        ullAt += n;
      }
      f.pTarget->Flush();
      const uint64_t ullSize = f.pTarget->GetFileSize64();
      if (ullSize > f.ullLength) f.pTarget->Truncate64(ullSize - f.ullLength);
      session.NoteWritten(*f.pTarget);
    }
    session.Commit();
  } catch (XqException&) {
    try {
      session.Rollback();
    } catch (XqException&) {
    }
    throw;
  }
}
XQ_CATCH("WriteBack()", kClass)

std::function<void(uint64_t, char*, uint32_t)> XqWholeFile::FromFile(int iFile, const std::string& sName) {
  return [iFile, sName](uint64_t ullAt, char* pBuffer, uint32_t ulCount) {
    const int64_t llRead = xqport::ReadFileAt(iFile, ullAt, pBuffer, ulCount);
    if (llRead < 0) XqGenerateOSException("Could not read \"%s\" -- ", false, kClass, sName.c_str());
    if (static_cast<uint64_t>(llRead) != ulCount)
      XqGenerateException("\"%s\" ended before the content built in it", kClass, sName.c_str());
  };
}

int XqWholeFile::MakeAside(const char* sTable, std::string& sPath) try {
  const std::filesystem::path table(xqport::FullPath(sTable));
  const int iFile = xqport::CreateTempFile(table.parent_path().c_str(), AsidePrefix(sTable).c_str(), sPath);
  if (iFile < 0) XqGenerateOSException("Could not create a file beside \"%s\" -- ", false, kClass, sTable);
  // Locked while its writer lives: an open removes only one nobody holds.
  if (!xqport::LockRange(iFile, true, 0, 0)) {
    xqport::CloseFile(iFile);
    xqport::RemoveFile(sPath.c_str());
    XqGenerateOSException("Could not lock \"%s\" -- ", false, kClass, sPath.c_str());
  }
  return iFile;
}
XQ_CATCH("MakeAside()", kClass)

void XqWholeFile::RemoveLeftAside(const char* sTable) {
  const std::filesystem::path table(xqport::FullPath(sTable));
  const std::string sPrefix = AsidePrefix(sTable);
  std::error_code error;
  std::vector<std::string> found;
  for (std::filesystem::directory_iterator it(table.parent_path(), error), end; !error && it != end;
       it.increment(error)) {
    const std::string sName = it->path().filename().string();
    // The prefix and the six characters the temporary name adds.
    if (sName.size() == sPrefix.size() + 6 && sName.compare(0, sPrefix.size(), sPrefix) == 0)
      found.push_back(it->path().string());
  }
  for (const std::string& s : found) {
    const xqport::ScopedFile file(xqport::OpenFile(s.c_str(), xqport::kOpenWrite, false));
    if (file.Get() < 0) continue;
    if (xqport::TryLockRange(file.Get(), true, 0, 0) != xqport::LockResult::kGranted) continue;
    xqport::RemoveFile(s.c_str());
  }
}
