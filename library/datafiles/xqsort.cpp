/*
 * Sorts fixed-length records on disk and uses that sort to reorder a data file's records by key
 * fields. XqSortRunBuilder reads the input through a min-heap and writes ascending runs, spreading
 * them round-robin over the first half of XqSort's temporary files, each wrapped by an
 * XqSortIOWrapper. XqSortRunConsolidator then merges runs from those files into the other half,
 * pass after pass, and its last merge writes to the output. XqSortFileWrapper is both the input
 * and the output of XqFile::Sort. Each record becomes key bytes, a size and the serialized record;
 * the old order is kept in a temporary copy, only moved records are written back, and the old
 * order can be put back after a failure. The calls run in this order: wrapper constructor,
 * Prepare, XqSort::Sort, then Finish, or Restore on failure.
 */
#include "xqsort.h"

#include <cstring>
#include <exception>
#include <string>

#include "xqblob.h"
#include "xqdatetime.h"
#include "xqfile.h"
#include "xqfilerecord.h"
#include "xqinit.h"
#include "xqio.h"
#include "xqprogress.h"
#include "xqrecordkey.h"

namespace {

// Each temporary file must get at least this many cache bytes. With a cache of 0, 8 files get 8 *
// 8192 = 65536 bytes.
constexpr uint32_t kBytesPerFile = 8192;
// The fewest heap nodes the run builder accepts; XqSort refuses any smaller node count up front.
constexpr uint32_t kMinimumNodes = 4;
// Two input files and two output files are the least that can merge runs.
constexpr uint32_t kMinimumFiles = 4;
// Progress is reported, and cancellation checked, once per this many records.
constexpr uint32_t kProgressStep = 1000;
constexpr const char* kTempPrefix = "Qumbr";

// A min-heap of records under the criterion; swap exchanges two places and
// whatever travels with them (the merge keeps each record's input beside it).
template <class Swap>
void HeapSiftUp(char** heap, int32_t lPosition, const XqSortCriterion& criterion, Swap swap) {
  while (lPosition > 0) {
    // The parent of position p is (p + 1) / 2 - 1, so positions 3 and 4 both have parent 1. A
    // child equal to its parent is not swapped.
    const int32_t lParent = (lPosition + 1) / 2 - 1;
    if (!criterion.IsGreater(heap[lParent], heap[lPosition])) break;
    swap(lParent, lPosition);
    lPosition = lParent;
  }
}

// Restores the heap over positions 0..lLast after the root was replaced: the root moves towards
// its smaller child until neither child is less. An lLast of -1 or 0 returns at once.
template <class Swap>
void HeapSiftDown(char** heap, int32_t lLast, const XqSortCriterion& criterion, Swap swap) {
  int32_t lPosition = 0;
  for (;;) {
    int32_t lCandidate = lPosition;
    const int32_t lFirst = 2 * lPosition + 1;
    if (lFirst <= lLast && criterion.IsLess(heap[lFirst], heap[lPosition])) lCandidate = lFirst;
    // The right child wins only when strictly less than the current candidate, so between equal
    // children the left one is taken.
    if (lFirst + 1 <= lLast && criterion.IsLess(heap[lFirst + 1], heap[lCandidate])) lCandidate = lFirst + 1;
    if (lCandidate == lPosition) return;
    swap(lPosition, lCandidate);
    lPosition = lCandidate;
  }
}

// The directory text of a sort: empty means the system's temporary directory.
const char* DirectoryOrNull(const XqString& sDirectory) {
  return sDirectory.IsEmpty() ? nullptr : sDirectory.GetCString();
}

// A temporary file made exclusively (0600) by the port layer.
XqString MakeTempFile(const char* sDirectory) {
  XqString sName;
  XqIOInterface::GetTempFileName(sName, sDirectory, kTempPrefix);
  return sName;
}

// Swallows every failure so that cleanup in destructors and catch blocks cannot throw. An empty
// name, meaning no file is known, deletes nothing.
void DeleteQuietly(const XqString& sName) noexcept {
  try {
    if (!sName.IsEmpty()) XqIOInterface::Delete(sName.GetCString());
  } catch (...) {
  }
}

}  // namespace

// ---- XqSortCKey ---------------------------------------------------------------------------

bool XqSortCKey::IsEqual(const void* pA, const void* pB) const { return std::memcmp(pA, pB, m_ulKeyLength) == 0; }
// Compares the first key-length bytes in memcmp's unsigned byte order. The key layout below makes
// that order match field order, and the bytes behind the key (size and serialized record) never
// take part.
bool XqSortCKey::IsLess(const void* pA, const void* pB) const { return std::memcmp(pA, pB, m_ulKeyLength) < 0; }
bool XqSortCKey::IsGreater(const void* pA, const void* pB) const { return std::memcmp(pA, pB, m_ulKeyLength) > 0; }

// ---- XqSortRunBuilder ---------------------------------------------------------------------

XqSortRunBuilder::XqSortRunBuilder(int32_t lHeapSize, uint32_t ulRecordLength) try : m_lHeapSize(lHeapSize) {
  // The heap must hold at least kMinimumNodes records before any run can be built.
  if (lHeapSize < static_cast<int32_t>(kMinimumNodes))
    XqGenerateException("Asked for a heap size of %d, but must have at least %d elements in the heap",
                        "XqSortRunBuilder", static_cast<int>(lHeapSize), static_cast<int>(kMinimumNodes));
  AllocateArray(ulRecordLength);
}
XQ_CATCH("Constructor", "XqSortRunBuilder")

XqSortRunBuilder::~XqSortRunBuilder() { FreeArray(); }

void XqSortRunBuilder::AllocateArray(uint32_t ulRecordLength) try {
  FreeArray();
  if (ulRecordLength == 0) XqGenerateException("Record length must be nonzero", "XqSortRunBuilder");
  // There is one buffer per node plus the spare. For example, 1000 nodes of 100-byte records take
  // 1001 * 100 = 100100 bytes. The product is formed in 64 bits so the INT32_MAX check sees its
  // true value.
  const uint64_t ullBytes = (static_cast<uint64_t>(m_lHeapSize) + 1) * ulRecordLength;
  if (ullBytes > static_cast<uint64_t>(INT32_MAX))
    XqGenerateException("A heap of %d records of %u bytes does not fit in memory", "XqSortRunBuilder",
                        static_cast<int>(m_lHeapSize), ulRecordLength);
  m_storage.resize(static_cast<size_t>(ullBytes));
  m_heap.resize(static_cast<size_t>(m_lHeapSize));
  // m_heap holds pointers into m_storage. Heap moves exchange only these pointers and never copy
  // record bytes.
  for (int32_t i = 0; i < m_lHeapSize; ++i) m_heap[i] = m_storage.data() + static_cast<size_t>(i) * ulRecordLength;
  // The spare is the last slot, outside the heap; OutputSingleRun keeps the record being written
  // in it.
  m_pSpare = m_storage.data() + static_cast<size_t>(m_lHeapSize) * ulRecordLength;
  m_ulRecordLength = ulRecordLength;
  m_lFilled = 0;
}
XQ_CATCH("AllocateArray(unsigned long ulRecordLength)", "XqSortRunBuilder")

void XqSortRunBuilder::FreeArray() noexcept {
  // Swapping with an empty vector releases the memory, which clear would keep as capacity.
  XqVector<char>().swap(m_storage);
  XqVector<char*>().swap(m_heap);
  m_pSpare = nullptr;
  m_ulRecordLength = 0;
  m_lFilled = 0;
}

void XqSortRunBuilder::VerifyRecordLenght(uint32_t ulLength) try {
  // A different length reallocates, which drops any records held. SetDataSource resets the fill
  // count anyway.
  if (ulLength != m_ulRecordLength) AllocateArray(ulLength);
}
XQ_CATCH("VerifyRecordLenght(unsigned long ulLength)", "XqSortRunBuilder")

void XqSortRunBuilder::SetDataSource(XqSortInput* pInput, const XqSortCriterion* pCriterion) try {
  if (pInput == nullptr || pCriterion == nullptr)
    XqGenerateException("Invalid parameter (null) in SetDataSource", "XqSortRunBuilder");
  m_lFilled = 0;
  m_pInput = pInput;
  m_pCriterion = pCriterion;
  VerifyRecordLenght(pInput->GetRecordLength());
  // The heap is filled at once, so the first run starts from a full heap. An input with fewer
  // records than nodes leaves it partly filled.
  FillHeapA(pInput);
}
XQ_CATCH("SetDataSource(XqSortInput *pInput, XqSortCriterion *pCriterion)", "XqSortRunBuilder")

void XqSortRunBuilder::FillHeapA(XqSortInput* pInput) try {
  while (m_lFilled < m_lHeapSize && !pInput->GetIsAtEnd()) {
    pInput->GetNextRecord(m_heap[m_lFilled]);
    // Each record is sifted up at its own position, so positions 0..filled - 1 stay a heap
    // throughout the fill.
    SiftUp(m_lFilled);
    ++m_lFilled;
  }
}
XQ_CATCH("FillHeapA(XqSortInput *pInput)", "XqSortRunBuilder")

void XqSortRunBuilder::SiftUp(int32_t lPosition) {
  HeapSiftUp(m_heap.data(), lPosition, *m_pCriterion, [&](int32_t a, int32_t b) {
    std::swap(m_heap.data()[a], m_heap.data()[b]);
  });
}

void XqSortRunBuilder::SiftDown(int32_t lLast) {
  HeapSiftDown(m_heap.data(), lLast, *m_pCriterion, [&](int32_t a, int32_t b) {
    std::swap(m_heap.data()[a], m_heap.data()[b]);
  });
}

void XqSortRunBuilder::Count(XqProgressInterface* pProgress, uint32_t& ulCounter) {
  if (pProgress == nullptr) return;
  // The counter carries over from run to run, so it counts every record of the build. The checks
  // fall at 1000, 2000 and so on.
  if (++ulCounter % kProgressStep != 0) return;
  pProgress->SetPosition(static_cast<int>(ulCounter));
  // Cancellation throws XqSortCanceledException, which leaves this run unfinished.
  if (!pProgress->ShouldContinue())
    XqGenerateException<XqSortCanceledException>("Build phase of sort halted by user", "XqSortRunBuilder");
}

void XqSortRunBuilder::OutputSingleRun(XqSortOutput* pOutput, XqProgressInterface* pProgress,
                                       uint32_t& ulCounter) try {
  if (m_lFilled == 0) XqGenerateException("Cannot output a run with no data", "XqSortRunBuilder");
  char** heap = m_heap.data();
  int32_t n = m_lFilled;
  // Positions 0 .. n - 1 form the live heap of this run; n .. filled - 1 hold
  // records that sorted before one already written, kept for the next run.
  while (n > 0 && !m_pInput->GetIsAtEnd()) {
    Count(pProgress, ulCounter);
    // The root and the spare exchange pointers. The smallest record becomes the spare and is
    // written, and its old buffer, now at the root, takes the next input record.
    std::swap(heap[0], m_pSpare);
    pOutput->PutNextRecord(m_ulRecordLength, m_pSpare);
    m_pInput->GetNextRecord(heap[0]);
    // A record below the one just written would break this run's order. Example: write 50 and read
    // 30. Then the live heap shrinks by one and 30 waits at position n for the next run. Reading
    // 70 instead keeps it at the root, to sift down within this run.
    if (m_pCriterion->IsGreater(m_pSpare, heap[0])) {
      --n;
      std::swap(heap[0], heap[n]);
    }
    // SiftDown(-1) when n reaches 0 does nothing. The loop then ends with every held record kept
    // for the next run.
    SiftDown(n - 1);
  }
  // From here m_lFilled counts only the kept records, that is, the old fill minus the live records
  // still to be written.
  m_lFilled -= n;
  // The input ended during this run: drain the live heap, moving the kept
  // records down behind it so that they end at 0 .. filled - 1.
  while (n > 0) {
    Count(pProgress, ulCounter);
    pOutput->PutNextRecord(m_ulRecordLength, heap[0]);
    --n;
    std::swap(heap[0], heap[n]);
    // The kept records sit at n .. n + filled - 1, and swapping the freed slot with the last of
    // them moves the block down one place per record written. Example: live n = 2 and one record
    // kept at position 2. After the first write it moves to 1, after the second to 0.
    std::swap(heap[n], heap[m_lFilled + n]);
    SiftDown(n - 1);
  }
  // The kept records were stored in arrival order, not as a heap. Sifting each one up in turn
  // makes them the heap of the next run.
  for (int32_t i = 1; i < m_lFilled; ++i) SiftUp(i);
}
XQ_CATCH("OutputSingleRun(XqSortOutput *pOutput, XqProgressInterface *pProgress, unsigned long &ulCounter)",
         "XqSortRunBuilder")

// ---- XqSortRunConsolidator ------------------------------------------------------------------

XqSortRunConsolidator::XqSortRunConsolidator(int32_t lMaximumInputs, uint32_t ulRecordLength) try
    : m_ulRecordLength(ulRecordLength), m_lMaximumInputs(lMaximumInputs) {
  // A merge needs at least two inputs.
  if (lMaximumInputs < 2) XqGenerateException("Need at least two files to consolidate", "XqSortRunConsolidator");
  if (ulRecordLength == 0) XqGenerateException("Record length must be nonzero", "XqSortRunConsolidator");
  AllocateArrays();
}
XQ_CATCH("Constructor", "XqSortRunConsolidator")

XqSortRunConsolidator::~XqSortRunConsolidator() { FreeArrays(); }

void XqSortRunConsolidator::AllocateArrays() try {
  FreeArrays();
  // As in the builder, there is one buffer per input plus the spare. For example, 4 inputs of
  // 218-byte records take 5 * 218 = 1090 bytes.
  const uint64_t ullBytes = (static_cast<uint64_t>(m_lMaximumInputs) + 1) * m_ulRecordLength;
  if (ullBytes > static_cast<uint64_t>(INT32_MAX))
    XqGenerateException("A merge of %d inputs of %u-byte records does not fit in memory", "XqSortRunConsolidator",
                        static_cast<int>(m_lMaximumInputs), m_ulRecordLength);
  m_storage.resize(static_cast<size_t>(ullBytes));
  // m_inputs[i] is the input whose record sits in m_heap[i]. Exchange keeps each pair together, so
  // the root's input is always the one to read next.
  m_inputs.assign(static_cast<size_t>(m_lMaximumInputs), nullptr);
  m_heap.resize(static_cast<size_t>(m_lMaximumInputs));
  for (int32_t i = 0; i < m_lMaximumInputs; ++i)
    m_heap[i] = m_storage.data() + static_cast<size_t>(i) * m_ulRecordLength;
  m_pSpare = m_storage.data() + static_cast<size_t>(m_lMaximumInputs) * m_ulRecordLength;
  m_lActive = 0;
}
XQ_CATCH("AllocateArrays()", "XqSortRunConsolidator")

void XqSortRunConsolidator::FreeArrays() noexcept {
  XqVector<char>().swap(m_storage);
  XqVector<XqSortInput*>().swap(m_inputs);
  XqVector<char*>().swap(m_heap);
  m_pSpare = nullptr;
  m_lActive = 0;
}

void XqSortRunConsolidator::AddInput(XqSortInput* pInput) try {
  if (pInput == nullptr) XqGenerateException("Invalid parameter (null) in AddInput", "XqSortRunConsolidator");
  if (pInput->GetRecordLength() != m_ulRecordLength)
    XqGenerateException(
        "Input has a record length of \"%d\", but XqSortRunConsolidator is set for a record length of \"%d\"",
        "XqSortRunConsolidator", static_cast<int>(pInput->GetRecordLength()), static_cast<int>(m_ulRecordLength));
  if (m_lActive >= m_lMaximumInputs)
    XqGenerateException("Consolidator only set up to handle at most %d inputs", "XqSortRunConsolidator",
                        static_cast<int>(m_lMaximumInputs));
  m_inputs[m_lActive++] = pInput;
}
XQ_CATCH("AddInput(XqSortInput *pInput)", "XqSortRunConsolidator")

void XqSortRunConsolidator::Exchange(int32_t lA, int32_t lB) {
  std::swap(m_heap.data()[lA], m_heap.data()[lB]);
  std::swap(m_inputs.data()[lA], m_inputs.data()[lB]);
}

void XqSortRunConsolidator::SiftUp(int32_t lPosition) {
  HeapSiftUp(m_heap.data(), lPosition, *m_pCriterion, [&](int32_t a, int32_t b) { Exchange(a, b); });
}

void XqSortRunConsolidator::SiftDown(int32_t lLast) {
  HeapSiftDown(m_heap.data(), lLast, *m_pCriterion, [&](int32_t a, int32_t b) { Exchange(a, b); });
}

void XqSortRunConsolidator::LoadHeap() try {
  if (m_pCriterion == nullptr) XqGenerateException("No sort criterion set", "XqSortRunConsolidator");
  int32_t i = 0;
  // An input with no records is swapped with the last active one and dropped. i does not advance,
  // so the input swapped in is checked too. Example: A, B (empty), C. B swaps with C, m_lActive
  // becomes 2, and C is read at position 1.
  while (i < m_lActive) {
    if (m_inputs[i]->GetIsAtEnd()) {
      --m_lActive;
      Exchange(i, m_lActive);
      continue;
    }
    m_inputs[i]->GetNextRecord(m_heap[i]);
    SiftUp(i);
    ++i;
  }
}
XQ_CATCH("LoadHeap()", "XqSortRunConsolidator")

void XqSortRunConsolidator::CopyRootToSpare() {
  if (m_lActive > 0) std::memcpy(m_pSpare, m_heap[0], m_ulRecordLength);
}

bool XqSortRunConsolidator::LoadNextRecordForRoot(int32_t lLast) try {
  char** heap = m_heap.data();
  XqSortInput* pInput = m_inputs.data()[0];
  // m_pSpare holds the record just written by OutputSingleRun, and the root's buffer is free for
  // this input's next record.
  if (!pInput->GetIsAtEnd()) {
    pInput->GetNextRecord(heap[0]);
    // An equal or greater record continues this output run. Each input's runs ascend, so a record
    // below the one last written belongs to a later run of that input.
    if (!m_pCriterion->IsLess(heap[0], m_pSpare)) {
      SiftDown(lLast);
      return true;
    }
    // The record starts the input's next run: keep it behind the live part.
    Exchange(0, lLast);
    SiftDown(lLast - 1);
    return false;
  }
  // The input has ended. Its slot moves to lLast, out of the live heap, and is then swapped with
  // the last active slot, which may hold a record waiting for the next run. The ended input thus
  // lies past m_lActive.
  Exchange(0, lLast);
  --m_lActive;
  Exchange(lLast, m_lActive);
  SiftDown(lLast - 1);
  // Both shrinking cases return false so that the caller shortens its live part.
  return false;
}
XQ_CATCH("LoadNextRecordForRoot(long lLast)", "XqSortRunConsolidator")

void XqSortRunConsolidator::OutputSingleRun(XqSortOutput* pOutput, XqProgressInterface* pProgress,
                                            uint32_t& ulCounter) try {
  // n is the last position of the live heap. Positions n + 1 .. m_lActive - 1 hold records, with
  // their inputs, waiting for the next output run.
  int32_t n = m_lActive - 1;
  while (n >= 0) {
    if (pProgress != nullptr && ++ulCounter % kProgressStep == 0) {
      pProgress->SetPosition(static_cast<int>(ulCounter));
      if (!pProgress->ShouldContinue())
        XqGenerateException<XqSortCanceledException>("Merge phase of sort halted by user", "XqSortRunConsolidator");
    }
    pOutput->PutNextRecord(m_ulRecordLength, m_heap[0]);
    // The written record's buffer becomes the spare, so LoadNextRecordForRoot can compare the root
    // input's next record against it.
    std::swap(m_heap.data()[0], m_pSpare);
    if (!LoadNextRecordForRoot(n)) --n;
  }
  // Only the waiting records remain active; sifting them up forms the heap of the next output run.
  for (int32_t i = 1; i < m_lActive; ++i) SiftUp(i);
}
XQ_CATCH("OutputSingleRun(XqSortOutput *pOutput, XqProgressInterface *pProgress, unsigned long &ulCounter)",
         "XqSortRunConsolidator")

// ---- XqSortIOWrapper ------------------------------------------------------------------------

XqSortIOWrapper::XqSortIOWrapper(const char* sFileName, uint32_t ulRecordLength, uint32_t ulBufferSize, bool bCreate,
                                 bool bTruncate) try : m_ulRecordLength(ulRecordLength) {
  if (ulRecordLength == 0)
    XqGenerateException("Records need to have a length; length of zero is illegal", "XqSortIOWrapper");
  int32_t lFlags = XqIOInterface::kRead | XqIOInterface::kWrite;
  if (bCreate) lFlags |= XqIOInterface::kCreate;
  if (bTruncate) lFlags |= XqIOInterface::kTruncate;
  m_pFile = std::make_unique<XqIO>(sFileName, lFlags);
  // The requested buffer size is capped at XqIO::kMaximumBufferSize.
  m_pFile->SetBufferSize(static_cast<int32_t>(ulBufferSize > XqIO::kMaximumBufferSize ? XqIO::kMaximumBufferSize
                                                                                       : ulBufferSize));
  // A file opened without truncation counts its whole records as already written. For example,
  // 1000 bytes of 218-byte records count 4.
  m_ulWritten = m_pFile->GetFileSize() / ulRecordLength;
}
XQ_CATCH("Constructor(const char *sFileName, unsigned long ulRecordLength, ...)", "XqSortIOWrapper")

XqSortIOWrapper::~XqSortIOWrapper() = default;

void XqSortIOWrapper::GetNextRecord(void* pBuffer) try {
  m_pFile->Read(pBuffer, m_ulRecordLength, true);
  ++m_ulRead;
}
XQ_CATCH("GetNextRecord(void *pBuffer)", "XqSortIOWrapper")

int32_t XqSortIOWrapper::GetNumRecords() try {
  return static_cast<int32_t>(m_pFile->GetFileSize() / m_ulRecordLength);
}
XQ_CATCH("GetNumRecords()", "XqSortIOWrapper")

void XqSortIOWrapper::Rewind() try {
  // Reading starts again from the first record.
  m_ulRead = 0;
  m_pFile->Seek(0, 0);
}
XQ_CATCH("Rewind()", "XqSortIOWrapper")

void XqSortIOWrapper::PutNextRecord(uint32_t ulLength, const void* pRecord) try {
  m_pFile->Write(pRecord, ulLength);
  ++m_ulWritten;
}
XQ_CATCH("PutNextRecord(unsigned long ulLength, const void *pRecord)", "XqSortIOWrapper")

void XqSortIOWrapper::EndOutput() try {
  // Buffered writes go to disk and the position returns to 0, so the records just written can be
  // read back in order.
  m_ulRead = 0;
  m_pFile->Flush();
  m_pFile->Seek(0, 0);
}
XQ_CATCH("EndOutput()", "XqSortIOWrapper")

void XqSortIOWrapper::Empty() try {
  // The file is cut to zero length so it can take the output of a later pass.
  m_pFile->Truncate(0);
  m_ulWritten = 0;
  m_ulRead = 0;
}
XQ_CATCH("Empty()", "XqSortIOWrapper")

// ---- XqSort -----------------------------------------------------------------------------------

XqSort::XqSort(const XqSortCriterion* pCriterion, const char* sTemporaryDirectory, uint32_t ulFiles, uint32_t ulNodes,
               uint32_t ulCache) try : m_pCriterion(pCriterion),
                                       m_sTemporaryDirectory(sTemporaryDirectory ? sTemporaryDirectory : ""),
                                       m_ulNodes(ulNodes),
                                       m_ulCache(ulCache) {
  // XqException passes through unchanged; any other standard exception is wrapped into one below.
  try {
    // Files work in two halves, inputs and outputs, so an odd count is rounded down: 9 becomes 8
    // and 5 becomes 4.
    const uint32_t ulCount = ulFiles & ~1u;
    if (pCriterion == nullptr) XqGenerateException("Invalid parameter (null) in XqSort", "XqSort");
    if (ulNodes < kMinimumNodes) XqGenerateException("XqSort needs to keep more then %u nodes in memory", "XqSort", ulNodes);
    // The run builder takes the node count as int32_t.
    if (ulNodes > static_cast<uint32_t>(INT32_MAX))
      XqGenerateException("XqSort cannot keep %u nodes in memory", "XqSort", ulNodes);
    // Fewer than four files cannot merge two runs into one: refused here, not
    // after the runs have been written.
    if (ulCount < kMinimumFiles)
      XqGenerateException("XqSort needs at least %u temporary files; %u is too few", "XqSort", kMinimumFiles, ulFiles);
    if (ulCount > 1024) XqGenerateException("XqSort cannot use more than 1024 temporary files; %u asked for", "XqSort", ulFiles);
    // A cache of 0 means 8192 bytes per file. A given cache must reach that per file, so 8 files
    // need at least 65536 bytes.
    if (ulCache == 0)
      m_ulCache = ulCount * kBytesPerFile;
    else if (ulCache / ulCount < kBytesPerFile)
      XqGenerateException("Cache must have at least 8KB per file; size of %u for %u files is too small", "XqSort",
                          ulCache, ulCount);
    // The slots stay null until Sort creates the files.
    m_files.assign(ulCount, nullptr);
  } catch (XqException&) {
    throw;
  } catch (const std::exception& e) {
    throw XqException(e, "XqSort()", "XqSort");
  }
}
XQ_CATCH("Constructor", "XqSort")

XqSort::~XqSort() { ReleaseFiles(); }

void XqSort::ReleaseFiles() noexcept {
  // Each name is read before its wrapper is deleted, because the name comes from the wrapper.
  // Deleting the wrapper first closes the file. Nulling the slot makes a later call, such as the
  // destructor after Sort, skip it.
  for (XqSortIOWrapper*& pFile : m_files) {
    if (pFile == nullptr) continue;
    XqString sName;
    try {
      sName = pFile->GetFile().GetFileName();
    } catch (...) {
    }
    delete pFile;
    pFile = nullptr;
    DeleteQuietly(sName);
  }
}

void XqSort::Sort(XqSortInput& input, XqSortOutput& output, XqProgressInterface& progress) try {
  m_ulInitialRuns = 0;
  m_ulPasses = 0;
  // An empty input returns here, before any temporary file is made or the output is touched.
  if (input.GetIsAtEnd()) return;
  progress.SetMaximum(input.GetNumRecords());
  progress.SetMinimum(0);
  m_ulRecordLength = input.GetRecordLength();
  try {
    if (m_ulRecordLength == 0)
      XqGenerateException("Records need to have a length; length of zero is illegal", "XqSortIOWrapper");
    // Each file's buffer is an equal share of the cache; for example, 65536 bytes over 8 files
    // gives 8192 each.
    const uint32_t ulPerFile = m_ulCache / static_cast<uint32_t>(m_files.size());
    for (XqSortIOWrapper*& pFile : m_files) {
      // The name exists before its wrapper. If the wrapper cannot be made, the file is deleted
      // here, because ReleaseFiles sees only files whose wrapper exists.
      XqString sName = MakeTempFile(DirectoryOrNull(m_sTemporaryDirectory));
      try {
        pFile = new XqSortIOWrapper(sName.GetCString(), m_ulRecordLength, ulPerFile, true, true);
      } catch (...) {
        DeleteQuietly(sName);
        throw;
      }
    }
    const uint32_t ulRuns = CreateInitialRuns(input, progress);
    m_ulInitialRuns = ulRuns;
    MergeRuns(output, ulRuns, progress);
  } catch (...) {
    // On any failure the files go and the record length is cleared before rethrowing, just as
    // after success. Each Sort therefore starts from fresh files.
    ReleaseFiles();
    m_ulRecordLength = 0;
    throw;
  }
  ReleaseFiles();
  m_ulRecordLength = 0;
}
XQ_CATCH("Sort(XqSortInput &input, XqSortOutput &output, XqProgressInterface &progress)", "XqSort")

uint32_t XqSort::CreateInitialRuns(XqSortInput& input, XqProgressInterface& progress) try {
  // Runs go round-robin to the first half of the files. With 8 files, runs 1..10 go to files 0, 1,
  // 2, 3, 0, 1, ..., so files 0 and 1 get three runs each.
  const uint32_t k = static_cast<uint32_t>(m_files.size()) / 2;
  XqSortRunBuilder builder(static_cast<int32_t>(m_ulNodes), m_ulRecordLength);
  builder.SetDataSource(&input, m_pCriterion);
  uint32_t ulRuns = 0;
  uint32_t ulCounter = 0;
  while (builder.GetHasRecords()) {
    XqProgressPrintfPrimary(progress, 64, "Creating run %d...", static_cast<int>(ulRuns + 1));
    builder.OutputSingleRun(m_files[static_cast<int32_t>(ulRuns % k)], &progress, ulCounter);
    ++ulRuns;
  }
  // The rewind comes before any output is written. In XqFile::Sort the input and the output are
  // one object.
  input.Rewind();
  // Each run file is flushed and rewound so the merge reads it from the start.
  for (uint32_t i = 0; i < k; ++i) m_files[static_cast<int32_t>(i)]->EndOutput();
  return ulRuns;
}
XQ_CATCH("CreateInitialRuns(XqSortInput &input, XqProgressInterface &progress)", "XqSort")

void XqSort::MergeRuns(XqSortOutput& output, uint32_t ulRuns, XqProgressInterface& progress) try {
  const int32_t k = static_cast<int32_t>(m_files.size() / 2);
  XqSortRunConsolidator consolidator(k, m_ulRecordLength);
  consolidator.SetCriterion(m_pCriterion);
  for (int32_t i = 0; i < k; ++i) consolidator.AddInput(m_files[i]);
  const uint32_t ulInitialRuns = ulRuns;
  // Each output run takes at least one run from every input not yet ended, so a pass leaves no
  // more runs than the fullest file held. Example: 10 runs over 4 files lie as 3, 3, 2, 2 and give
  // at most 3 runs, which the final merge can take.
  while (ulRuns > static_cast<uint32_t>(k)) {
    ++m_ulPasses;
    XqProgressPrintfPrimary(progress, 64, "Merging; pass %d...", static_cast<int>(m_ulPasses));
    progress.SetPercentage(0);
    uint32_t ulCounter = 0;
    consolidator.LoadHeap();
    consolidator.CopyRootToSpare();
    ulRuns = 0;
    int32_t j = 0;
    while (consolidator.GetHasRecords()) {
      // Output runs go round-robin to the second half of the files.
      consolidator.OutputSingleRun(m_files[k + j], &progress, ulCounter);
      ++ulRuns;
      j = (j + 1) % k;
    }
    progress.SetPercentage(100);
    for (int32_t i = 0; i < k; ++i) {
      // The inputs just read are emptied and the halves swap. The new outputs start empty, and the
      // new inputs, just written, are flushed and rewound before they rejoin the consolidator.
      m_files[i]->Empty();
      std::swap(m_files[i], m_files[k + i]);
      m_files[i]->EndOutput();
      consolidator.AddInput(m_files[i]);
    }
  }
  progress.SetMessage("Outputting sorted file...", 0);
  uint32_t ulCounter = 0;
  consolidator.LoadHeap();
  consolidator.CopyRootToSpare();
  // With at most k runs, each file holds at most one, so a single output run drains every input.
  // Any record left after it is reported as a failure.
  consolidator.OutputSingleRun(&output, &progress, ulCounter);
  if (consolidator.GetHasRecords())
    XqGenerateException("Failed to end with single run for %u initial runs", "XqSort", ulInitialRuns);
  output.EndOutput();
}
XQ_CATCH("MergeRuns(XqSortOutput &output, unsigned long ulRuns, XqProgressInterface &progress)", "XqSort")

// ---- The key of a data file's sort ------------------------------------------------------------

// The comparable form of a record's values over the key fields: each field in
// turn as bytes whose plain unsigned order is the field's value order, so the
// concatenation orders by the first field, then the second, and so on.
//   A   the text (trailing blanks removed), NUL-padded to the field length, so
//       a shorter text sorts before every longer one that begins with it
//   Y   the field's bytes
//   D   the 8 digits of year, month and day
//   I S U W L N $  the comparable form of their numeric record keys (shorts
//       signed, as they are read; currency as a number)
class XqSortKeyLayout {
 public:
  XqSortKeyLayout(const XqFileRecord& record, const XqVector<uint16_t>& fields) {
    if (fields.empty()) XqGenerateException("A key needs at least one field", "XqRecordKey");
    for (uint16_t usField : fields) {
      if (!record.GetFieldIndexInRange(usField))
        XqGenerateException("Key field %d is not a field of the file (it has %d fields)", "XqSortFileWrapper",
                            static_cast<int>(usField), static_cast<int>(record.GetFieldCount()));
      const char cType = record.GetFieldType(usField);
      uint32_t ulWidth = 0;
      switch (cType) {
        case XQ_ALPHA_FLD:
        case XQ_BINARY_FLD: {
          const int16_t sLength = record.GetFieldLength(usField);
          // Alpha and binary keys take the field's declared length, which must be positive.
          if (sLength <= 0)
            XqGenerateException("Key field %d has no length", "XqSortFileWrapper", static_cast<int>(usField));
          ulWidth = static_cast<uint32_t>(sLength);
          break;
        }
        case XQ_DATE_FLD: ulWidth = 8; break;
        case XQ_LONG_FLD:
        case XQ_ULONG_FLD: ulWidth = 4; break;
        case XQ_SHORT_FLD:
        case XQ_USHORT_FLD: ulWidth = 2; break;
        case XQ_BOOLEAN_FLD: ulWidth = 1; break;
        case XQ_NUMBER_FLD:
        case XQ_CURRENCY_FLD: ulWidth = 8; break;
        default:
          XqGenerateException("Field type of field %d is '%c', an unknown type.", "XqRecordKey",
                              static_cast<int>(usField), cType);
      }
      m_parts.push_back(Part{usField, cType, ulWidth});
      m_ulLength += ulWidth;
    }
    // The key is at most 65535 bytes. So any alpha field, read with its terminator (width + 1, at
    // most 65536), fits m_text.
    if (m_ulLength > 65535) XqGenerateException("A key of %u bytes is too long", "XqSortFileWrapper", m_ulLength);
    m_text.resize(65536 + 1);
  }

  uint32_t GetLength() const { return m_ulLength; }

  void Write(const XqFileRecord& record, unsigned char* p) {
    for (const Part& part : m_parts) {
      switch (part.cType) {
        case XQ_ALPHA_FLD: {
          char* sText = m_text.data();
          sText[0] = '\0';
          // The read buffer has one byte more than the field for the terminator. strnlen stops at
          // the width, so the copy never runs past the field.
          record.GetAlpha(part.usField, sText, part.ulWidth + 1, true);
          const size_t n = strnlen(sText, part.ulWidth);
          std::memcpy(p, sText, n);
          // With width 4, "AB" becomes A B 0 0 and "ABC" becomes A B C 0, so "AB" sorts first at
          // the third byte.
          std::memset(p + n, 0, part.ulWidth - n);
          break;
        }
        case XQ_BINARY_FLD:
          // The part is zeroed first, so any bytes GetBinary leaves unset still compare alike.
          std::memset(p, 0, part.ulWidth);
          record.GetBinary(part.usField, p);
          break;
        case XQ_DATE_FLD: {
          XqDate date;
          record.GetDate(part.usField, date);
          std::memcpy(p, date.GetTimestamp().GetCString(), 8);
          break;
        }
        case XQ_LONG_FLD: XqRecordKeyNumeric<int32_t>(record.GetLong(part.usField)).GetComparableKey(p); break;
        case XQ_ULONG_FLD:
          XqRecordKeyNumeric<uint32_t>(record.GetUnsignedLong(part.usField)).GetComparableKey(p);
          break;
        case XQ_SHORT_FLD: XqRecordKeyNumeric<int16_t>(record.GetShort(part.usField)).GetComparableKey(p); break;
        case XQ_USHORT_FLD:
          XqRecordKeyNumeric<uint16_t>(record.GetUnsignedShort(part.usField)).GetComparableKey(p);
          break;
        case XQ_BOOLEAN_FLD: XqRecordKeyNumeric<bool>(record.GetBoolean(part.usField)).GetComparableKey(p); break;
        // The remaining types are number and currency, both read as a double.
        default: XqRecordKeyNumeric<double>(record.GetNumber(part.usField)).GetComparableKey(p); break;
      }
      p += part.ulWidth;
    }
  }

 private:
  struct Part {
    uint16_t usField;
    char cType;
    uint32_t ulWidth;
  };
  XqVector<Part> m_parts;
  uint32_t m_ulLength = 0;
  XqVector<char> m_text;
};

// ---- XqSortFileWrapper ------------------------------------------------------------------------

XqSortFileWrapper::XqSortFileWrapper(XqFile& file, const XqVector<uint16_t>& fields) try : m_pFile(&file),
                                                                                            m_pRecord(nullptr) {
  if (!file.IsOpen()) XqGenerateException("The file must be open to be sorted", "XqSortFileWrapper");
  m_pRecord = file.GetCurrentRecord();
  m_pKey = std::make_unique<XqSortKeyLayout>(*m_pRecord, fields);
  m_ulKeyLength = m_pKey->GetLength();
  m_pBlob = std::make_unique<XqBlob>();
  // The count is refused above INT32_MAX because record positions are held as int32_t.
  const uint32_t ulCount = file.GetNumRecords();
  if (ulCount > static_cast<uint32_t>(INT32_MAX))
    XqGenerateException("File \"%s\" has too many records (%u)", "XqSortFileWrapper", file.GetFileName(), ulCount);

  // Each step is undone by EndUse, also when a later one fails here.
  m_bInUse = true;
  try {
    // The indexing state is saved so that EndUse can put it back.
    m_bIndexing = file.GetIndexingState();
    file.SetIndexingState(false);
    // Listeners already deactivated are left alone. The flag records that this sort must
    // reactivate them.
    if (!file.GetListeners().GetDeactivated()) {
      file.DeactivateListeners(true);
      m_bListenersDeactivated = true;
    }
    if (XqGetTransactionHooks() != nullptr) {
      m_pTransaction = file.BeginTransaction(true);
    } else {
      // Without the transaction library the records are written through the
      // driver directly, under the file's WRITE lock.
      if (file.GetSharedLockCount() != 0)
        XqGenerateException("File is under a shared lock; no writes are allowed.", "XqFile");
      file.Lock(XqFile::kLockWrite);
      m_bLocked = true;
    }
    // Counted again under the lock: nobody can change the file now.
    m_lRecords = static_cast<int32_t>(file.GetNumRecords());
  } catch (...) {
    // The constructor throws, so no destructor will run; EndUse undoes whatever steps have
    // succeeded so far.
    EndUse(false);
    throw;
  }
}
XQ_CATCH("Constructor(XqFile &file, const XqVector<unsigned short> &fields)", "XqSortFileWrapper")

XqSortFileWrapper::~XqSortFileWrapper() {
  EndUse(false);
  // The copy is closed before its file is deleted. It is kept when Restore failed.
  m_pCopy.reset();
  if (!m_bKeepCopy) DeleteQuietly(m_sCopyName);
}

void XqSortFileWrapper::EndUse(bool bPassOnFailures) {
  if (!m_bInUse) return;
  // The flag is cleared first, so a second call, such as the destructor after Finish, does
  // nothing.
  m_bInUse = false;
  // Every step runs whatever the others do; the first failure is passed on.
  bool bFailed = false;
  XqException first;
  auto step = [&](auto&& f) {
    try {
      f();
    } catch (XqException& e) {
      if (!bFailed) first = e;
      bFailed = true;
    } catch (...) {
      if (!bFailed) first = XqException("Unexpected failure while ending a sort", "XqSortFileWrapper", 0);
      bFailed = true;
    }
  };
  // The listeners wake first, so that the refresh that ends the WRITE lock
  // reaches them: their records have moved.
  if (m_bListenersDeactivated) step([&] { m_pFile->ActivateListeners(true); });
  if (m_pTransaction != nullptr) {
    XqTransaction* pTransaction = m_pTransaction;
    // The pointer is cleared before the call, so a failing end is not attempted again.
    m_pTransaction = nullptr;
    step([&] { m_pFile->EndTransaction(pTransaction); });
  }
  if (m_bLocked) {
    m_bLocked = false;
    step([&] { m_pFile->Unlock(XqFile::kLockWrite); });
  }
  // Indexing goes back, last of all, to the state saved by the constructor.
  step([&] { m_pFile->SetIndexingState(m_bIndexing); });
  if (bFailed && bPassOnFailures) throw first;
}

// Unlike the destructor, Finish passes on the first failure of ending.
void XqSortFileWrapper::Finish() try { EndUse(true); }
XQ_CATCH("Finish()", "XqSortFileWrapper")

void XqSortFileWrapper::Prepare(const char* sTemporaryDirectory, XqProgressInterface& progress) try {
  // Repeated calls do nothing. GetRecordLength and GetNextRecord call Prepare themselves when it
  // has not run.
  if (m_bPrepared) return;
  if (!m_bInUse) XqGenerateException("The sort of this file has ended", "XqSortFileWrapper");
  const char* sDirectory = sTemporaryDirectory != nullptr && *sTemporaryDirectory != '\0' ? sTemporaryDirectory : nullptr;
  m_sCopyName = MakeTempFile(sDirectory);
  m_pCopy = std::make_unique<XqIO>(m_sCopyName.GetCString(), XqIOInterface::kRead | XqIOInterface::kWrite);
  m_pCopy->SetBufferSize(static_cast<int32_t>(XqIO::kMaximumBufferSize));
  XqProgressPrintfPrimary(progress, 64, "Reading %d records...", static_cast<int>(m_lRecords));
  uint32_t ulLongest = 0;
  // The copy holds each record as a 4-byte size followed by its serialized bytes, in order 1..N.
  // PutNextRecord reads it back in step, and Restore rewrites the file from it.
  for (int32_t r = 1; r <= m_lRecords; ++r) {
    if (r % static_cast<int32_t>(kProgressStep) == 0) {
      progress.SetPosition(r);
      if (!progress.ShouldContinue())
        XqGenerateException<XqSortCanceledException>("Reading phase of sort halted by user", "XqSortFileWrapper");
    }
    m_pFile->GotoRecord(static_cast<uint32_t>(r), m_pRecord);
    m_pBlob->Truncate(0);
    m_pRecord->WriteRecord(*m_pBlob);
    const uint32_t ulSize = m_pBlob->GetSize();
    if (ulSize > ulLongest) ulLongest = ulSize;
    m_pCopy->WriteUnsignedLong(ulSize);
    m_pCopy->Write(m_pBlob->GetData(), ulSize);
  }
  m_pCopy->Flush();
  m_ullCopySize = m_pCopy->GetFileSize64();
  m_ullCopyOffset = 0;
  // A sort record is the key, a 4-byte size and room for the longest serialized record. For
  // example, a 14-byte key and a 200-byte longest record give 218 bytes. The sum is taken in 64
  // bits before the limit check.
  const uint64_t ullLength = static_cast<uint64_t>(m_ulKeyLength) + 4 + ulLongest;
  if (ullLength > 0x7FFFFFF)
    XqGenerateException("A record of %u bytes is too long to be sorted", "XqSortFileWrapper", ulLongest);
  m_ulSerialLength = ulLongest;
  m_bPrepared = true;
}
XQ_CATCH("Prepare(const char *sTemporaryDirectory, XqProgressInterface &progress)", "XqSortFileWrapper")

bool XqSortFileWrapper::GetIsAtEnd() { return m_lCounter >= m_lRecords; }

int32_t XqSortFileWrapper::GetNumRecords() { return m_lRecords; }

uint32_t XqSortFileWrapper::GetRecordLength() try {
  // When called before Prepare, it prepares with no progress reporting and the system's temporary
  // directory.
  if (!m_bPrepared) Prepare(nullptr, gXqNullProgress);
  return m_ulKeyLength + 4 + m_ulSerialLength;
}
XQ_CATCH("GetRecordLength()", "XqSortFileWrapper")

void XqSortFileWrapper::GetNextRecord(void* pBuffer) try {
  if (!m_bPrepared) Prepare(nullptr, gXqNullProgress);
  // m_lCounter numbers the records read, 1..N. PutNextRecord counts with the same counter, which
  // the rewind after run building restarts.
  ++m_lCounter;
  m_pFile->GotoRecord(static_cast<uint32_t>(m_lCounter), m_pRecord);
  unsigned char* p = static_cast<unsigned char*>(pBuffer);
  m_pKey->Write(*m_pRecord, p);
  p += m_ulKeyLength;
  m_pBlob->Truncate(0);
  m_pRecord->WriteRecord(*m_pBlob);
  const uint32_t ulSize = m_pBlob->GetSize();
  // A record that has grown since Prepare would overrun its slot.
  if (ulSize > m_ulSerialLength)
    XqGenerateException("Record %d of \"%s\" changed while it was being sorted", "XqSortFileWrapper",
                        static_cast<int>(m_lCounter), m_pFile->GetFileName());
  std::memcpy(p, &ulSize, 4);
  std::memcpy(p + 4, m_pBlob->GetData(), ulSize);
  // The padding is zeroed so that equal records give equal bytes.
  std::memset(p + 4 + ulSize, 0, m_ulSerialLength - ulSize);
}
XQ_CATCH("GetNextRecord(void *pBuffer)", "XqSortFileWrapper")

void XqSortFileWrapper::Save(int32_t lRecNum) {
  if (m_pTransaction != nullptr) {
    // With a transaction the record goes through it; otherwise it goes to the data and maintenance
    // layers directly.
    m_pFile->SaveRecord(m_pTransaction, lRecNum, m_pRecord);
  } else {
    m_pFile->DataModify(lRecNum, m_pRecord, nullptr);
    m_pFile->FileMaintenanceModify(lRecNum, nullptr, m_pRecord);
  }
}

void XqSortFileWrapper::PutNextRecord(uint32_t ulLength, const void* pRecord) try {
  // Every sorted record must have the length GetRecordLength reports.
  if (ulLength != GetRecordLength())
    XqGenerateException("A sorted record of %u bytes does not fit records of %u bytes", "XqSortFileWrapper", ulLength,
                        GetRecordLength());
  // No more records can be written than the file holds.
  if (m_lCounter >= m_lRecords)
    XqGenerateException("More sorted records than the %d of the file", "XqSortFileWrapper",
                        static_cast<int>(m_lRecords));
  const unsigned char* p = static_cast<const unsigned char*>(pRecord) + m_ulKeyLength;
  uint32_t ulSize;
  std::memcpy(&ulSize, p, 4);
  // The stored size must fit the slot before its bytes are used.
  if (ulSize > m_ulSerialLength) XqGenerateException("A sorted record is damaged", "XqSortFileWrapper");
  ++m_lCounter;
  // m_lWritten is the highest position written, and it bounds what Restore rewrites.
  if (m_lCounter > m_lWritten) m_lWritten = m_lCounter;
  // The copy holds the old records in this same order: a record that stays
  // where it was is not written again (a sorted file is not rewritten).
  if (m_lCounter == m_lWritten && m_ullCopyOffset < m_ullCopySize) {
    // The copy offset advances by 4 + old size per position, so it points at the copy's entry for
    // position m_lCounter. Positions below m_lWritten skip the comparison.
    uint32_t ulOldSize = 0;
    m_pCopy->ReadFrom(m_ullCopyOffset, &ulOldSize, 4, true);
    m_ullCopyOffset += 4;
    if (ulOldSize == ulSize) {
      m_old.resize(ulSize);
      m_pCopy->ReadFrom(m_ullCopyOffset, m_old.data(), ulSize, true);
      if (std::memcmp(m_old.data(), p + 4, ulSize) == 0) {
        m_ullCopyOffset += ulOldSize;
        return;
      }
    }
    m_ullCopyOffset += ulOldSize;
  }
  // The file is about to change: its index files no longer describe it.
  if (!m_bIndexFilesGone) {
    // The indexes are cleared once, at the first real change. A file already in order keeps its
    // index files.
    m_pFile->ClearIndexes(true);
    m_bIndexFilesGone = true;
  }
  m_pBlob->SetBlob(p + 4, ulSize);
  m_pRecord->ReadRecord(*m_pBlob);
  // The sorted bytes are loaded into the current record and saved at position m_lCounter.
  Save(m_lCounter);
}
XQ_CATCH("PutNextRecord(unsigned long ulLength, const void *pRecord)", "XqSortFileWrapper")

void XqSortFileWrapper::Restore() try {
  // Nothing written means the file is unchanged.
  if (m_lWritten == 0) return;
  try {
    if (!m_pCopy) XqGenerateException("No copy of the records was kept", "XqSortFileWrapper");
    m_pCopy->Flush();
    m_pCopy->Seek(0, 0);
    XqVector<char> bytes;
    // Only positions 1..m_lWritten can have changed, so only they are rewritten, each from the
    // copy.
    for (int32_t r = 1; r <= m_lWritten; ++r) {
      const uint32_t ulSize = m_pCopy->ReadUnsignedLong();
      if (ulSize > m_ulSerialLength) XqGenerateException("The copy of the records is damaged", "XqSortFileWrapper");
      bytes.resize(ulSize);
      m_pCopy->Read(bytes.data(), ulSize, true);
      m_pBlob->SetBlob(bytes.data(), ulSize);
      m_pRecord->ReadRecord(*m_pBlob);
      Save(r);
    }
    m_lWritten = 0;
  } catch (XqException& e) {
    // The copy is kept so that the destructor does not delete it, and the message names the file.
    m_bKeepCopy = true;
    const std::string sFailure = e.GetErrorMessage();
    e.SetMessage("%s; the records in their old order are kept in \"%s\"", sFailure.c_str(),
                 m_sCopyName.GetCString());
    throw;
  }
}
XQ_CATCH("Restore()", "XqSortFileWrapper")

// ---- XqFile::Sort ---------------------------------------------------------------------------------

void XqFile::Sort(const XqVector<uint16_t>& keyFields, XqProgressInterface& progress, const char* sTemporaryDirectory,
                  uint32_t ulNodes, uint32_t ulCache, bool bRebuildIndexes) try {
  // The wrapper stops indexing and listeners and takes the transaction or the WRITE lock before
  // anything is read.
  XqSortFileWrapper wrapper(*this, keyFields);
  // The criterion compares only the key bytes at the front of each sort record.
  XqSortCKey criterion(wrapper.GetKeyLength());
  // Eight temporary files give four inputs and four outputs per merge pass.
  XqSort sort(&criterion, sTemporaryDirectory, 8, ulNodes, ulCache);
  XqProgressPrintfSecondary(progress, 64, "File \"%s\"", GetShortFileName().GetCString());
  try {
    wrapper.Prepare(sTemporaryDirectory, progress);
    // The wrapper is both input and output. Every record is read into runs before the first merged
    // record is written back, position by position, into the same file.
    sort.Sort(wrapper, wrapper, progress);
  } catch (XqException& e) {
    // The first failure is the one to report; a failing restore adds to it.
    try {
      // Restore puts back the old order of every position already written.
      wrapper.Restore();
    } catch (XqException& restore) {
      const std::string sFirst = e.GetErrorMessage();
      e.SetMessage("%s; putting the old records back failed as well: %s", sFirst.c_str(), restore.GetErrorMessage());
    }
    throw;
  } catch (...) {
    // If Restore itself fails here, its exception propagates in place of the original.
    wrapper.Restore();
    throw;
  }
  // Finish runs only after success; on failure the destructor ends the use without passing
  // failures on.
  wrapper.Finish();
  // Index files cleared during the sort are rebuilt only when asked for.
  if (bRebuildIndexes) VerifyIndexExists(true, progress, kIndexVersion);
}
XQ_CATCH("Sort(const XqVector<unsigned short> &keyFields, XqProgressInterface &progress, ...)", "XqFile")
