// Whole-file operations as one edit of the table's own files.
//
// A pack or a new password builds the new content of a table's files aside
// and then writes it into the files themselves, never putting a new file
// under a table's name: one journal of every file keeps the old bytes (read
// and written in blocks, so memory stays flat in the file's size) and is
// forced to disk before the first byte is overwritten; the new content goes
// in, each file cut where it is now shorter; the journal's removal is the
// moment the operation becomes whole. The files keep their identity, so a
// lock another object holds or waits for stays on the table's own file, and
// its next lock finds the file changed. A kill leaves the journal, which
// the next open applies; a failure puts the old bytes back at once. The
// caller holds the table's write lock from its first read to the end (the
// clustered driver: its edit byte from the first read, and its commit
// byte, which keeps readers out, from the write-back on).
//
// Files built aside are made beside the table under ".<file>.aside.XXXXXX",
// with the table's permission bits (its group where this process may give
// it), as the library's own temporaries (xqport::CreateOwnTempFile):
// locked while their writer lives and marked as the library's, so that an
// open, a rename or a delete that finds one that nobody holds removes it,
// and never a user's file of such a name.
//
// The unit also holds XqFile's whole-file hold of a data file by its name
// (XqFile::FileHold::HoldByName, the base's XqFile::HoldFile) and the
// rename (XqFile::Rename, RenameFileSet, FinishInterruptedRename): their
// bodies live in xqwholefile.cpp, beside the operations they serve; the
// rest of XqFile, its copy included, is in xqfile.cpp; the table's file
// set (TableFileSet) and its delete (DeleteFileSet, FinishInterruptedDelete)
// are here too.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class XqIOInterface;

// The names of a table's companion files and how their ini files are read:
// one list for the data file and for the operations that move its names.
namespace xqcompanion {
inline constexpr const char* kStructureExtension = ".xqs";
inline constexpr const char* kBlobExtension = ".xqb";
inline constexpr const char* kLogExtension = ".xlg";
inline constexpr int32_t kIniFlags = 0x301;
}  // namespace xqcompanion

class XqWholeFile {
 public:
  // The new content of one of the table's files: ullLength bytes, given in
  // order by read(offset, buffer, count), which fills the buffer whole.
  // Each block asked for starts at a multiple of ulUnit (a record that the
  // content is made of, which read may build from the old bytes of the
  // target, not yet overwritten there).
  struct Content {
    XqIOInterface* pTarget;  // the table's own file, open for writing
    uint64_t ullLength;
    std::function<void(uint64_t, char*, uint32_t)> read;
    uint32_t ulUnit = 1;
  };

  // Writes every file's new content over its old under one journal (named
  // after the first file), then commits. A leftover journal of the first
  // file refuses the operation before anything changes. On failure every
  // file is as it was (or the journal is left for the next open to apply)
  // and the failure passes on.
  static void WriteBack(const std::vector<Content>& files);

  // The content of a file built aside, read through its descriptor.
  static std::function<void(uint64_t, char*, uint32_t)> FromFile(int iFile, const std::string& sName);

  // A file to build new content in, beside sTable, created exclusively
  // with sTable's permission bits (and its group where this process may
  // give it) and locked through the descriptor it answers, which the caller
  // keeps open until the file is removed.
  static int MakeAside(const char* sTable, std::string& sPath);
  // Removes the files built aside for sTable that no live writer holds.
  static void RemoveLeftAside(const char* sTable);
  // Removes what killed operations left beside a table (sDataFile, its data
  // file): the library's own temporaries, marked and unheld, of its data
  // file, of every companion (structure, blob store, log, primary and field
  // indexes) and of its journal. A journal itself, and every other file of
  // the folder, stays.
  static void RemoveLeftovers(const char* sDataFile);

  // One file of a table's copy: the source's (held by the caller, so that
  // no edit writes it meanwhile) and the destination's name.
  struct CopyPair {
    std::string sFrom;
    std::string sTo;
    // A small file's bytes as the destination has them (none: the same).
    std::function<std::string(const std::string&)> transform = nullptr;
  };
  // A copy onto a table: the source's files written over the destination's
  // (the data file first in files) as one edit, under the caller's write
  // hold of the destination's data file. A file the destination lacks is
  // made empty first (and removed again on failure).
  static void CopyOnto(const std::vector<CopyPair>& files);
  // A copy to a name where no table is: every file is made without a name
  // (or aside where the file system cannot), the companions take their
  // names, then beforeData runs, then the data file takes its name only
  // while none has it. A table made under the name meanwhile refuses the
  // copy, naming the file; what the copy made is removed again. A
  // companion already under its name is never removed or replaced: one
  // that holds the very bytes the copy gives it, readable by no more users
  // than the source's, is kept as it is (a copy killed part-way left it);
  // any other refuses the copy before anything is made, naming it (another
  // creator made it before its data file).
  static void CopyToNew(const std::vector<CopyPair>& files, const std::function<void()>& beforeData);
  // The refusal of a copy to sData for a file under the new name that is
  // not the copy's.
  [[noreturn]] static void RefuseInTheWay(const std::string& sFile, const std::string& sData);
  // The longest file a whole-file operation writes through the journal:
  // the file layer that puts a journal back (the buffered file) addresses
  // 32-bit offsets. Files past it are refused, naming them, before any
  // byte of the operation is written.
  static constexpr uint64_t kMaxLength = 0xFFFFFFFFull;
  static void RefusePastLimit(const char* sFile, uint64_t ullLength);

  // The text of a structure file with the value of its "FileName" key in
  // the "FileInfo" section set to sName; every other byte stays.
  static std::string NameInStructure(const std::string& sText, const std::string& sName);
};
