// The external merge sort.
//
// XqSort orders a stream of fixed-length records that need not fit in
// memory. Replacement selection through a heap of `nodes` records writes
// sorted runs (on average about twice the heap long) round-robin over the
// first half of F temporary files; merge passes then merge one run of every
// file of one half into one run on the other half, and the halves change
// roles, until no more runs remain than a half has files; the last merge
// writes straight into the output. Records are blocks of bytes: they come
// from an XqSortInput, are ordered by an XqSortCriterion and go to an
// XqSortOutput. Equal records leave in no defined order (the sort is not
// stable).
//
// Memory is bounded by the heap (nodes + 1 records), the merge heap (F / 2 + 1
// records) and the buffers of the temporary files (cache / F bytes each),
// whatever the input's size. The temporary files are made exclusively with
// mode 0600 and are removed on every path out of Sort, failures and
// cancellations included.
//
// XqFile::Sort sorts a data file in place by a list of its fields through
// XqSortFileWrapper; a failure or a cancel at any point leaves the file's
// records as they were (see XqSortFileWrapper).
#pragma once

#include <cstdint>
#include <memory>

#include "xqstring.h"
#include "xqvector.h"

class XqFile;
class XqFileRecord;
class XqIO;
class XqProgressInterface;
class XqTransaction;
class XqSortKeyLayout;
class XqBlob;

// Where the sort reads its records from.
class XqSortInput {
 public:
  virtual ~XqSortInput() = default;
  // True when no record is left to read.
  virtual bool GetIsAtEnd() = 0;
  // Copies the next record (GetRecordLength() bytes) into the buffer.
  virtual void GetNextRecord(void* pBuffer) = 0;
  // The number of records, for progress; the base answers 0.
  virtual int32_t GetNumRecords() { return 0; }
  // The length of every record; never 0.
  virtual uint32_t GetRecordLength() = 0;
  // The next read starts again with the first record.
  virtual void Rewind() = 0;
};

// Where the sort writes its records to.
class XqSortOutput {
 public:
  virtual ~XqSortOutput() = default;
  virtual void PutNextRecord(uint32_t ulLength, const void* pRecord) = 0;
  // The last record has been written.
  virtual void EndOutput() = 0;
};

// The order of the records.
class XqSortCriterion {
 public:
  XqSortCriterion() = default;
  XqSortCriterion(const XqSortCriterion&) = default;
  XqSortCriterion& operator=(const XqSortCriterion&) = default;
  virtual ~XqSortCriterion() = default;
  virtual bool IsEqual(const void* pA, const void* pB) const = 0;
  // a sorts before b.
  virtual bool IsLess(const void* pA, const void* pB) const = 0;
  // a sorts after b.
  virtual bool IsGreater(const void* pA, const void* pB) const = 0;
  virtual XqSortCriterion* Clone() const = 0;
};

// Orders records by their first key-length bytes, compared as unsigned bytes.
class XqSortCKey : public XqSortCriterion {
 public:
  explicit XqSortCKey(uint32_t ulKeyLength) : m_ulKeyLength(ulKeyLength) {}
  bool IsEqual(const void* pA, const void* pB) const override;
  bool IsLess(const void* pA, const void* pB) const override;
  bool IsGreater(const void* pA, const void* pB) const override;
  XqSortCriterion* Clone() const override { return new XqSortCKey(m_ulKeyLength); }
  uint32_t GetKeyLength() const { return m_ulKeyLength; }

 private:
  uint32_t m_ulKeyLength;
};

// Something that writes sorted runs.
class XqSortRunSource {
 public:
  virtual ~XqSortRunSource() = default;
  virtual bool GetHasRecords() const = 0;
  // Writes one sorted run; the counter counts written records across runs and
  // drives the progress position and the continue test (every 1000 records).
  virtual void OutputSingleRun(XqSortOutput* pOutput, XqProgressInterface* pProgress, uint32_t& ulCounter) = 0;
};

// Replacement selection: a heap of heap-size records makes runs of sorted
// records; a record that sorts before the one just written is kept aside for
// the next run.
class XqSortRunBuilder : public XqSortRunSource {
 public:
  XqSortRunBuilder(int32_t lHeapSize, uint32_t ulRecordLength);
  XqSortRunBuilder(const XqSortRunBuilder&) = delete;
  XqSortRunBuilder& operator=(const XqSortRunBuilder&) = delete;
  ~XqSortRunBuilder() override;

  // Forgets the records held, takes the input and the criterion (not owned)
  // and fills the heap from the input.
  void SetDataSource(XqSortInput* pInput, const XqSortCriterion* pCriterion);
  // A record length other than the one held reallocates the storage.
  void VerifyRecordLenght(uint32_t ulLength);
  void FillHeapA(XqSortInput* pInput);
  void AllocateArray(uint32_t ulRecordLength);
  void FreeArray() noexcept;
  bool GetHasRecords() const override { return m_lFilled != 0; }
  void OutputSingleRun(XqSortOutput* pOutput, XqProgressInterface* pProgress, uint32_t& ulCounter) override;

 private:
  void SiftUp(int32_t lPosition);
  void SiftDown(int32_t lLast);
  void Count(XqProgressInterface* pProgress, uint32_t& ulCounter);

  XqSortInput* m_pInput = nullptr;
  const XqSortCriterion* m_pCriterion = nullptr;
  XqVector<char> m_storage;  // heap size + 1 records
  uint32_t m_ulRecordLength = 0;
  XqVector<char*> m_heap;    // heap size pointers into the storage
  char* m_pSpare = nullptr;  // the storage's remaining record
  int32_t m_lFilled = 0;
  int32_t m_lHeapSize;
};

// The k-way merge: a heap over the current record of every input; each call
// of OutputSingleRun merges one run of every active input into one run.
class XqSortRunConsolidator : public XqSortRunSource {
 public:
  XqSortRunConsolidator(int32_t lMaximumInputs, uint32_t ulRecordLength);
  XqSortRunConsolidator(const XqSortRunConsolidator&) = delete;
  XqSortRunConsolidator& operator=(const XqSortRunConsolidator&) = delete;
  ~XqSortRunConsolidator() override;

  void SetCriterion(const XqSortCriterion* pCriterion) { m_pCriterion = pCriterion; }
  // Adds an input (not owned) behind the active ones.
  void AddInput(XqSortInput* pInput);
  // Reads the first record of every active input; inputs at their end leave.
  void LoadHeap();
  // Reads the next record of the root's input; false when that input's run
  // (or the input) has ended.
  bool LoadNextRecordForRoot(int32_t lLast);
  bool GetHasRecords() const override { return m_lActive != 0; }
  void OutputSingleRun(XqSortOutput* pOutput, XqProgressInterface* pProgress, uint32_t& ulCounter) override;
  // The spare record becomes a copy of the root record.
  void CopyRootToSpare();
  void AllocateArrays();
  void FreeArrays() noexcept;

 private:
  void Exchange(int32_t lA, int32_t lB);
  void SiftUp(int32_t lPosition);
  void SiftDown(int32_t lLast);

  const XqSortCriterion* m_pCriterion = nullptr;
  XqVector<XqSortInput*> m_inputs;  // maximum inputs; the inputs are not owned
  XqVector<char> m_storage;         // maximum inputs + 1 records
  char* m_pSpare = nullptr;
  XqVector<char*> m_heap;  // record i is the current record of input i
  uint32_t m_ulRecordLength;
  int32_t m_lMaximumInputs;
  int32_t m_lActive = 0;
};

// A temporary file of fixed-length records, written and then read in order.
class XqSortIOWrapper : public XqSortInput, public XqSortOutput {
 public:
  XqSortIOWrapper(const char* sFileName, uint32_t ulRecordLength, uint32_t ulBufferSize, bool bCreate,
                  bool bTruncate);
  XqSortIOWrapper(const XqSortIOWrapper&) = delete;
  XqSortIOWrapper& operator=(const XqSortIOWrapper&) = delete;
  ~XqSortIOWrapper() override;

  bool GetIsAtEnd() override { return m_ulWritten <= m_ulRead; }
  void GetNextRecord(void* pBuffer) override;
  int32_t GetNumRecords() override;
  uint32_t GetRecordLength() override { return m_ulRecordLength; }
  void Rewind() override;
  void PutNextRecord(uint32_t ulLength, const void* pRecord) override;
  // Flushes the file and positions it at its start for reading.
  void EndOutput() override;
  // Empties the file; both counts return to 0.
  void Empty();
  XqIO& GetFile() { return *m_pFile; }

 private:
  std::unique_ptr<XqIO> m_pFile;
  uint32_t m_ulRecordLength;
  uint32_t m_ulWritten = 0;
  uint32_t m_ulRead = 0;
};

class XqSort {
 public:
  // files has its lowest bit cleared and must leave at least 4; nodes must be
  // at least 4; a cache of 0 means 8192 bytes per file, any other cache must
  // give each file at least that much. An empty or null directory means the
  // system's temporary directory.
  XqSort(const XqSortCriterion* pCriterion, const char* sTemporaryDirectory, uint32_t ulFiles, uint32_t ulNodes,
         uint32_t ulCache);
  XqSort(const XqSort&) = delete;
  XqSort& operator=(const XqSort&) = delete;
  virtual ~XqSort();

  // The whole sort. Input and output may be the two sides of one object: every
  // input record is read before the first output record is written. An empty
  // input makes no temporary file and leaves the output untouched.
  virtual void Sort(XqSortInput& input, XqSortOutput& output, XqProgressInterface& progress);

  uint32_t GetFileCount() const { return static_cast<uint32_t>(m_files.size()); }
  uint32_t GetNodes() const { return m_ulNodes; }
  uint32_t GetCache() const { return m_ulCache; }
  // The number of initial runs and merge passes of the last Sort.
  uint32_t GetInitialRuns() const { return m_ulInitialRuns; }
  uint32_t GetMergePasses() const { return m_ulPasses; }

 protected:
  uint32_t CreateInitialRuns(XqSortInput& input, XqProgressInterface& progress);
  void MergeRuns(XqSortOutput& output, uint32_t ulRuns, XqProgressInterface& progress);

 private:
  // Closes and deletes every temporary file; never fails.
  void ReleaseFiles() noexcept;

  const XqSortCriterion* m_pCriterion;
  XqString m_sTemporaryDirectory;
  uint32_t m_ulNodes;
  uint32_t m_ulCache;
  XqVector<XqSortIOWrapper*> m_files;
  uint32_t m_ulRecordLength = 0;
  uint32_t m_ulInitialRuns = 0;
  uint32_t m_ulPasses = 0;
};

// A data file as the source and the destination of its own sort. Each sort
// record is the comparable form of the record's key over the key fields
// (whose plain byte order is the fields' order, the first field most
// significant), then the record's serial form behind its 4-byte length,
// padded to the longest record of the file.
//
// Construction takes the file out of everyday use: index upkeep off and the
// loaded indexes dropped, the listeners told FLDeactivate, and a write-locked
// transaction begun (or, without the transaction library, the file's WRITE
// lock taken), so that nothing changes the file between reading and writing.
// Prepare reads every record once, measures the longest one and keeps a copy
// of all of them, in their order, in a temporary file. Should the sort fail
// or be cancelled once it has begun to write, Restore puts the old records
// back from that copy. Records that keep their place are not written again,
// and the index files are deleted only before the first record that moves.
// Finish (or, on a failure, the destructor) ends what construction began.
class XqSortFileWrapper : public XqSortInput, public XqSortOutput {
 public:
  XqSortFileWrapper(XqFile& file, const XqVector<uint16_t>& fields);
  XqSortFileWrapper(const XqSortFileWrapper&) = delete;
  XqSortFileWrapper& operator=(const XqSortFileWrapper&) = delete;
  // Ends what construction began when Finish did not; failures are dropped
  // here, and the copy of the records is deleted unless Restore failed.
  ~XqSortFileWrapper() override;

  bool GetIsAtEnd() override;
  void GetNextRecord(void* pBuffer) override;
  int32_t GetNumRecords() override;
  // Runs Prepare with no progress when it has not run.
  uint32_t GetRecordLength() override;
  void Rewind() override { m_lCounter = 0; }
  void PutNextRecord(uint32_t ulLength, const void* pRecord) override;
  void EndOutput() override { m_lCounter = 0; }

  void Prepare(const char* sTemporaryDirectory, XqProgressInterface& progress);
  // Puts back the records written so far. When that fails too, the copy of the
  // records is kept and its name added to the message.
  void Restore();
  // Ends the transaction (or lock), wakes the listeners and turns index upkeep
  // on again, passing on failures.
  void Finish();

  uint32_t GetKeyLength() const { return m_ulKeyLength; }
  // The number of records written to the file so far.
  int32_t GetWritten() const { return m_lWritten; }

 private:
  void EndUse(bool bPassOnFailures);
  void Save(int32_t lRecNum);

  XqFile* m_pFile;
  XqFileRecord* m_pRecord;
  int32_t m_lCounter = 0;
  uint32_t m_ulKeyLength = 0;
  XqTransaction* m_pTransaction = nullptr;
  std::unique_ptr<XqSortKeyLayout> m_pKey;

  bool m_bLocked = false;             // the WRITE lock taken without a transaction
  bool m_bListenersDeactivated = false;
  bool m_bIndexing = true;            // index upkeep before the sort
  bool m_bInUse = false;              // construction's steps not yet undone
  bool m_bPrepared = false;
  bool m_bKeepCopy = false;
  bool m_bIndexFilesGone = false;
  uint32_t m_ulSerialLength = 0;      // the longest serial form
  int32_t m_lRecords = 0;
  int32_t m_lWritten = 0;
  XqString m_sCopyName;
  std::unique_ptr<XqIO> m_pCopy;
  uint64_t m_ullCopySize = 0;
  uint64_t m_ullCopyOffset = 0;  // the old form of the next record to write
  XqVector<char> m_old;
  std::unique_ptr<XqBlob> m_pBlob;
};
