// The gzip driver: fixed-width text lines (as TXDFile's) kept gzip-compressed
// in <name>.gz, described by <name>.xqs. Access is sequential: records are
// read in order from the first (asking for record 1 starts again), and a file
// opened for writing takes new records at its end.
//
// The record count is the number of whole lines in the uncompressed content,
// found by inflating the file once at open (ISA-L inflates, zlib
// compresses): the gzip trailer's size is
// that of its last member only, wrong for concatenated files (cat a.gz b.gz)
// and for content of 4 GiB or more. That pass keeps small content (up to
// GetKeptContentLimit() bytes), so that reading its records does not inflate
// the file a second time; larger content is inflated again, through a small
// window, as its records are read in order, and is never held whole. Bytes
// after the last member that are no member (zeros from a copy, junk) are
// ignored when reading, as zlib and gzip ignore them; a new member behind
// them would not be read, so such a file is refused for writing before
// anything is written.
//
// Appending keeps every record already there, in the line layout they have:
// the records an open object appends form one new member at the end. Each
// append leaves the file whole: it overwrites the member's ending (an empty
// last block and the trailer, 10 bytes) with the new record's compressed
// bytes and a new ending, under the shared rollback journal (xqjournal.h)
// and the file's write lock, so that a kill at any moment leaves the old file
// or the new one, and two writers never mix their members. An append over a
// file that another object, process or program changed or replaced since it
// was counted is refused until Refresh counts it again (xqfileedit.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "txdfile.h"
#include "xqdriverfiletype.h"
#include "xqfile.h"
#include "xqfileedit.h"
#include "xqio.h"

struct gzFile_s;

class GZipRec : public TXDRec {
 public:
  GZipRec(vecXqFields* pFields, int16_t sLineLength, int16_t sEolType);
  GZipRec(const GZipRec& other) = default;
  ~GZipRec() override;

  // The whole line from / to the stream. A short read is the end of the
  // stream: "GZIPEOF: End of file encountered"; a damaged stream and a failed
  // write are refused with zlib's reason.
  void ReadZipRecord(gzFile_s* pStream);
  void WriteZipRecord(gzFile_s* pStream);
};

class GZipFile : public XqFile {
 public:
  explicit GZipFile(const char* sFileName = nullptr, int32_t lFlags = 1, const char* sPassword = nullptr,
                    const char* sAlternateStructure = nullptr);
  ~GZipFile() override;

  int32_t DataAppend(XqFileRecord* pRecord) override;
  void DataDelete(int32_t lRecNum, XqFileRecord* pRecord) override;
  int32_t DataModify(int32_t lRecNum, XqFileRecord* pRecord, XqFileRecord* pOldRecord) override;
  // Finishes the stream; for a file opened for writing a failure to finish
  // it is reported.
  void Close() override;
  void Create(const char* sName, vecXqFieldVector& fields, uint16_t usPrimaryKeyCount, bool bBuildIndexes) override;
  void Read(XqInputStreamInterface& in) override;
  void ReadStructure(XqIniFile* pStructure) override;
  void Rename(const char* sNewName, const char* sOldName, const char* sPassword = nullptr) override;
  void Write(XqOutputStreamInterface& out) override;
  void WriteStructure(XqIniFile* pStructure, vecXqFieldVector* pFields) override;
  void Flush() override {}
  // The file object's byte-range lock on the data file, as the other drivers
  // take it; a lock that finds the file changed since its count keeps every
  // append refused until Refresh.
  void Lock(int32_t lLockType) override;
  bool Unlock(int32_t lLockType) override;
  // Counts the file again as it now is (opened again by name when another
  // program replaced it); the next append starts a new member.
  void Refresh() override;
  uint32_t GetCurrentRecordNumber() override { return static_cast<uint32_t>(m_lCurrentRecord); }
  XqFileRecord* GetNewRecord() override;
  uint32_t GetNumRecords() override { return static_cast<uint32_t>(m_lRecordCount); }
  void GotoRecord(uint32_t ulRecNum, XqFileRecord* pRecord) override;
  // A non-empty password is refused: this format keeps no scrambled data.
  void Open(const char* sFileName, int32_t lOpenFlags, const char* sPassword, const char* sAlternateStructure,
            XqIniFile* pAlternateStructure) override;
  void PackFields(vecXqFieldVector& fields) override;
  bool TryLock(int32_t lLockType) override;
  XqFileType* GetFileType() const override;

  virtual uint16_t GetNumFields() const { return static_cast<uint16_t>(m_sNumberOfFields); }
  virtual int16_t GetTypeCode() const { return 666; }

  // The gzip trailer's size of the last member, after checking the ID bytes.
  static int32_t ReadUncompressedSize(const char* sFileName);

  // The most uncompressed bytes an open keeps for reading; tests lower it.
  static uint64_t GetKeptContentLimit();
  static void SetKeptContentLimit(uint64_t ullBytes);

  int16_t GetEolType() const { return m_sEolType; }
  int16_t GetLineLength() const { return m_sLineLength; }
  int16_t GetRecordLength() const { return m_sRecordLength; }
  // (Asked at every record read: the mode is "rb" or "ab".)
  bool IsOpenForWriting() const { return m_sMode.size() == 2 && m_sMode[0] == 'a'; }

 private:
  // One pass over the whole uncompressed content: its size, its first bytes
  // as a sample of the first two lines, the number of bytes after the last
  // member that are no member, and the compressed bytes read. With bKeep the
  // content is kept in m_pContent when it fits the limit.
  void Measure(bool bKeep, uint64_t& ullSize, std::string& sSample, uint64_t& ullTrailing, uint64_t& ullFileBytes);
  // Counts the records (and for a file opened for writing checks that it
  // takes appends), noting the file counted; an append of another process
  // caught half-way is waited for and the file counted again.
  void Count(bool bWrite);
  void CountUnderLock(bool bWrite);
  void CountOnce(bool bWrite);
  void TakeStamp();
  // Adds the bytes (none: the member alone) to the member this object
  // appends to, starting one at the end when the file no longer ends with
  // it; under the write lock and the rollback journal.
  void AppendToMember(const char* pBytes, uint32_t ulCount);
  void ForgetContent();
  void LayoutFromSample(uint64_t ullSize, const std::string& sSample);
  void CheckSecondLine(const std::string& sSample) const;
  // Reading the records: the content inflated as they are read.
  void StartReading();
  void StopReading();

  class Inflater;
  std::unique_ptr<Inflater> m_pReader;
  int16_t m_sEolType = 0;
  int32_t m_lCurrentRecord = 0;
  int32_t m_lRecordCount = 0;
  int16_t m_sNumberOfFields = 0;
  int16_t m_sRecordLength = 0;
  int16_t m_sLineLength = 0;
  int32_t m_lLastRead = 0;
  std::string m_sMode = "rb";
  bool m_bOpening = false;
  // The uncompressed content kept from the open's pass; null: read the stream.
  std::unique_ptr<char[]> m_pContent;
  uint64_t m_ullContentSize = 0;
  // The data file: its locks, and a file opened for writing takes its
  // appends through it. The object outlives every close, as the rollback
  // journal of a batch of appends refers to it until the batch ends.
  std::unique_ptr<XqIO> m_pIO;
  uint64_t m_ullCountedSize = 0;  // compressed bytes of the file counted
  // The member this object appends to (deflate state, where its ending lies).
  struct Member;
  std::unique_ptr<Member> m_pMember;
};

class GZipFileType : public XqDriverFileType<GZipFileType, GZipFile> {
 public:
  static constexpr const char* kClassName = "GZipFileType";

  void GetSupportedFieldTypes(XqVector<const XqFieldType*>& types) const override;
  const char* GetDescription() const override { return "Compress UNIX Text File"; }
  const char* GetDefaultExtension() const override { return ".gz"; }
  bool FirstTypeFlag() const override { return true; }
  bool SecondTypeFlag() const override { return false; }
};
