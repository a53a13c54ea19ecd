// List files: preparing and binding, words, locks, walks, allocation with
// first fit and splitting, freeing with merging, serialised objects.
#include "xqiolist.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "port/xqport.h"
#include "xqbytes.h"

namespace {

constexpr const char* kBase = "XqIOListBase";
constexpr const char* kMagic = "ListFile";
// Blocks begin past the header: magic, version, the free list's head and at
// least one list's head. A link below that is damage; taken for a block, an
// allocation from it would overwrite the heads.
constexpr uint64_t kFirstBlock = 32;

// A block found in the file: where, how long, and the node whose lock covers
// rewriting it (0 for blocks that are never freed while in use).
struct Extent {
  uint64_t uAt;
  uint64_t uSize;
  uint64_t uOwner;
};

void CheckHeader(XqIOInterface* pFile, const char* sClass) {
  if (pFile == nullptr || !pFile->IsOpen()) return;
  char magic[8];
  if (pFile->GetFileSize64() < 16 || (pFile->ReadFrom(0, magic, 8, true), std::memcmp(magic, kMagic, 8) != 0))
    XqGenerateException("Bound-to file \"%s\" is not a list file", sClass, pFile->GetFileName());
  char version[2];
  pFile->ReadFrom(8, version, 2, true);
  if (xqbytes::GetU16(version) != XqIOListBase::kVersion)
    XqGenerateException("List file \"%s\" is of an unsupported version", sClass, pFile->GetFileName());
}

}  // namespace

// ---- The file ------------------------------------------------------------------------------

void XqIOListBase::PrepareFile(XqIOInterface& file, int32_t lLists) try {
  if (lLists <= 0) XqGenerateException("List files require at least one list", "XqIOSimpleList<void>");
  file.Truncate64();
  std::vector<unsigned char> header(24 + 8 * static_cast<size_t>(lLists), 0);
  std::memcpy(header.data(), kMagic, 8);
  xqbytes::PutU16(reinterpret_cast<char*>(header.data() + 8), kVersion);
  file.WriteTo(0, header.data(), static_cast<uint32_t>(header.size()));
}
XQ_CATCH("PrepareFile()", kBase)

bool XqIOListBase::Reaches(uint64_t uEnd) const {
  if (uEnd <= m_ullKnownSize) return true;
  m_ullKnownSize = m_pFile->GetFileSize64();
  return uEnd <= m_ullKnownSize;
}

uint64_t XqIOListBase::ReadWord(uint64_t uPosition) const {
  if (uPosition < 8 || !Reaches(uPosition + 8))
    XqGenerateException("Damaged list file \"%s\": a link at %llu lies outside the file", kBase,
                        m_pFile->GetFileName(), static_cast<unsigned long long>(uPosition));
  char b[8];
  m_pFile->ReadFrom(uPosition, b, 8, true);
  return xqbytes::GetU64(b);
}

void XqIOListBase::WriteWord(uint64_t uPosition, uint64_t uValue) {
  char b[8];
  xqbytes::PutU64(b, uValue);
  m_pFile->WriteTo(uPosition, b, 8);
}

void XqIOListBase::CheckBlock(uint64_t uPosition, uint64_t uSize) const {
  if (uPosition < kFirstBlock || uSize == 0 || uPosition + uSize < uPosition ||
      !Reaches(uPosition + uSize))
    XqGenerateException("Damaged list file \"%s\": a block of %llu bytes at %llu lies outside the file", kBase,
                        m_pFile->GetFileName(), static_cast<unsigned long long>(uSize),
                        static_cast<unsigned long long>(uPosition));
}

uint64_t XqIOListBase::ReadObjectLink(uint64_t uNode, bool bOfLists, uint64_t& uWord) const {
  if (!bOfLists) {
    uWord = uNode;
    return ReadWord(uNode);
  }
  CheckBlock(uNode, 16);
  char b[32];
  const uint32_t ulRead = Reaches(uNode + 32) ? m_pFile->ReadFrom(uNode, b, 32, false) : 0;
  uWord = ulRead >= 8 ? xqbytes::GetU64(b) : ReadWord(uNode);
  CheckBlock(uWord, 16);
  // The value block is made right after its node, and mostly stays there.
  if (ulRead == 32 && uWord == uNode + 16) return xqbytes::GetU64(b + 16);
  return ReadWord(uWord);
}

void XqIOListBase::ReadObject(uint64_t uObject, XqBlob& bytes, uint32_t& ulCapacity) const {
  constexpr uint32_t kAtOnce = 64;
  char b[kAtOnce];
  CheckBlock(uObject, 16);
  // Near the end of the file, what the file holds of the object.
  const uint64_t ullAvailable = Reaches(uObject + kAtOnce) ? kAtOnce : m_ullKnownSize - uObject;
  const uint32_t ulRead =
      m_pFile->ReadFrom(uObject, b, static_cast<uint32_t>(std::min<uint64_t>(kAtOnce, ullAvailable)), false);
  ulCapacity = ulRead >= 4 ? xqbytes::GetU32(b) : ReadObjectCapacity(uObject);
  if (ulCapacity < 16 || ulCapacity % 16 != 0)
    XqGenerateException("Damaged list file \"%s\": an object at %llu has capacity %u", kBase, m_pFile->GetFileName(),
                        static_cast<unsigned long long>(uObject), ulCapacity);
  CheckBlock(uObject, ulCapacity);
  if (ulCapacity <= ulRead) {
    bytes.SetBlob(b + 4, ulCapacity - 4);
  } else {
    bytes.SetBlob(nullptr, ulCapacity - 4);
    m_pFile->ReadFrom(uObject + 4, bytes.GetData(), ulCapacity - 4, true);
  }
  bytes.Seek(0, 0);
}

uint32_t XqIOListBase::ReadObjectCapacity(uint64_t uPosition) const {
  CheckBlock(uPosition, 16);
  char b[4];
  m_pFile->ReadFrom(uPosition, b, 4, true);
  const uint32_t ulCapacity = xqbytes::GetU32(b);
  if (ulCapacity < 16 || ulCapacity % 16 != 0)
    XqGenerateException("Damaged list file \"%s\": an object at %llu has capacity %u", kBase, m_pFile->GetFileName(),
                        static_cast<unsigned long long>(uPosition), ulCapacity);
  CheckBlock(uPosition, ulCapacity);
  return ulCapacity;
}

// ---- Checking the free blocks --------------------------------------------------------------

void XqIOListBase::Bind(uint64_t uBlock, bool bOfLists) {
  m_uBound = uBlock;
  m_bBoundOfLists = bOfLists;
  if (m_lLists < 0) XqGenerateException("A list file has at least one list", kBase);
  if (uBlock >= (m_lLists > 0 ? ListBlock(m_lLists) : kFirstBlock)) {
    m_bFreeChecked = true;
    return;
  }
  if (m_pFile != nullptr && m_pFile->IsOpen()) CheckFreeBlocks();
}

void XqIOListBase::CheckFreeBlocks() try {
  // A file open for reading only hands nothing out (and takes no write lock).
  if (m_pFile == nullptr || !m_pFile->IsOpen() || (m_pFile->GetFlags() & XqIOInterface::kWrite) == 0) return;
  const char* sFile = m_pFile->GetFileName();
  // While a block in use that a free block overlaps belongs to a node that
  // another process holds (it may be between freeing an object's old block
  // and linking its new one), the check looks again, for as long as the
  // library's one wait lasts; then it is refused, naming the file.
  const int iTimeout = XqLockWait::GetTimeout();
  const int64_t llDeadline = xqport::MonotonicMs() + (iTimeout < 0 ? 0 : iTimeout);
  for (int iTry = 0;; ++iTry) {
    uint64_t uBusy = 0;
    {
      // The free list's head word stays locked while the file is looked at,
      // so no allocation or free runs meanwhile.
      accessor_lock head(m_pFile);
      head.Acquire(XqIOInterface::kLockWrite, 8, XqIOProxy(m_pFile, kFreeListBlock));
      m_ullKnownSize = m_pFile->GetFileSize64();
      const uint64_t uFileSize = m_ullKnownSize;

      // The free list: each block a multiple of 16 bytes inside the file,
      // each past the end of the one before (which also rules out cycles).
      std::vector<Extent> freeBlocks;
      for (uint64_t uAt = ReadWord(kFreeListBlock + 8); uAt != 0;) {
        CheckBlock(uAt, 16);
        const uint64_t uSize = ReadWord(uAt);
        if (uSize % kGranularity != 0)
          XqGenerateException("Damaged list file \"%s\": a free block at %llu has %llu bytes, not a multiple of %d",
                              kBase, sFile, static_cast<unsigned long long>(uAt),
                              static_cast<unsigned long long>(uSize), static_cast<int>(kGranularity));
        CheckBlock(uAt, uSize);
        if (!freeBlocks.empty() && uAt < freeBlocks.back().uAt + freeBlocks.back().uSize)
          XqGenerateException(
              "Damaged list file \"%s\": the free block at %llu overlaps or comes before the one at %llu", kBase, sFile, static_cast<unsigned long long>(uAt),
                              static_cast<unsigned long long>(freeBlocks.back().uAt));
        freeBlocks.push_back({uAt, uSize, 0});
        uAt = ReadWord(uAt + 8);
      }

      // The blocks in use. A sound file holds at most one 16-byte block per
      // 16 bytes, so more means links that share blocks or form a cycle.
      std::vector<Extent> used;
      const uint64_t uMost = uFileSize / kGranularity + 1;
      uint64_t uFirst = freeBlocks.empty() ? uFileSize : std::min(uFileSize, freeBlocks.front().uAt);
      const auto use = [&](uint64_t uAt, uint64_t uSize, uint64_t uOwner) {
        CheckBlock(uAt, uSize);
        if (used.size() >= uMost)
          XqGenerateException("Damaged list file \"%s\": its lists share blocks or form a cycle", kBase, sFile);
        used.push_back({uAt, uSize, uOwner});
        uFirst = std::min(uFirst, uAt);
      };
      const auto object = [&](uint64_t uNode, uint64_t uAt) { use(uAt, ReadObjectCapacity(uAt), uNode); };
      // The nodes of the list whose head word is at uHead, and for each its
      // element's blocks.
      const auto walk = [&](uint64_t uHead, const auto& element) {
        for (uint64_t uNode = ReadWord(uHead); uNode != 0; uNode = ReadWord(uNode + 8)) {
          use(uNode, 16, 0);
          element(uNode);
        }
      };
      const auto simple = [&](uint64_t uNode) { object(uNode, ReadWord(uNode)); };
      const auto ofLists = [&](uint64_t uNode) {
        const uint64_t uValue = ReadWord(uNode);
        use(uValue, 16, 0);
        object(uNode, ReadWord(uValue));
        walk(uValue + 8, simple);
      };
      // Another list of the header: its nodes and the first 16 bytes of what
      // each points to (an object block or a value block, both at least that
      // long).
      const auto target = [&](uint64_t uNode) { use(ReadWord(uNode), 16, uNode); };
      // The lists of the header that are checked (see the header file).
      // Every list file has list 0.
      int32_t lHeads = m_lLists;
      if (lHeads == 0)
        lHeads = m_uBound >= ListBlock(0) && m_uBound < kFirstBlock
                     ? static_cast<int32_t>((m_uBound - ListBlock(0)) / 8) + 1
                     : 1;
      for (int32_t k = 0; k < lHeads; ++k) {
        const uint64_t uBlock = ListBlock(k);
        if (uBlock != m_uBound) {
          walk(uBlock + 8, target);
        } else if (m_bBoundOfLists) {
          walk(uBlock + 8, ofLists);
        } else {
          walk(uBlock + 8, simple);
        }
      }
      if (lHeads > 0 && uFirst < ListBlock(lHeads) + 8) {
        const uint64_t uOver = ListBlock(static_cast<int32_t>((uFirst - ListBlock(1)) / 8));  // blocks lie at 32 or later
        XqGenerateException("Damaged list file \"%s\": a block at %llu lies over the head of the list at %llu", kBase,
                            sFile, static_cast<unsigned long long>(uFirst), static_cast<unsigned long long>(uOver));
      }

      // Blocks in use that overlap would be handed out through one another's
      // capacity: an object that shrinks frees a tail that another block uses.
      std::sort(used.begin(), used.end(), [](const Extent& a, const Extent& b) { return a.uAt < b.uAt; });
      for (size_t i = 1; i < used.size(); ++i)
        if (used[i].uAt < used[i - 1].uAt + used[i - 1].uSize)
          XqGenerateException("Damaged list file \"%s\": the block of %llu bytes at %llu overlaps the block at %llu",
                              kBase, sFile, static_cast<unsigned long long>(used[i - 1].uSize),
                              static_cast<unsigned long long>(used[i - 1].uAt),
                              static_cast<unsigned long long>(used[i].uAt));

      // Free blocks are disjoint and sorted: a block in use meets one only if
      // the last free block that starts before its end reaches past its start.
      for (const Extent& u : used) {
        auto it = std::lower_bound(freeBlocks.begin(), freeBlocks.end(), u.uAt + u.uSize,
                                   [](const Extent& f, uint64_t uEnd) { return f.uAt < uEnd; });
        if (it == freeBlocks.begin() || std::prev(it)->uAt + std::prev(it)->uSize <= u.uAt) continue;
        const Extent& f = *std::prev(it);
        if (u.uOwner != 0) {
          if (!m_pFile->TryLock(XqIOInterface::kLockWrite, u.uOwner, 8)) {
            m_pFile->UnLock(XqIOInterface::kLockWrite, u.uOwner, 8);  // the refused range leaves the table
            uBusy = u.uOwner;
            break;
          }
          m_pFile->UnLock(XqIOInterface::kLockWrite, u.uOwner, 8);
        }
        XqGenerateException(
            "Damaged list file \"%s\": the free block of %llu bytes at %llu lies over a block in use at %llu", kBase, sFile, static_cast<unsigned long long>(f.uSize),
                            static_cast<unsigned long long>(f.uAt), static_cast<unsigned long long>(u.uAt));
      }
      if (uBusy == 0) break;
    }
    if (iTimeout >= 0 && xqport::MonotonicMs() >= llDeadline)
      XqGenerateFileException("The list file \"%s\" is held by another process; try again later", kBase, sFile, sFile);
    xqport::PauseBeforeRetry(iTry);
  }
  m_bFreeChecked = true;
}
XQ_CATCH("CheckFreeBlocks()", kBase)

// ---- Locks ---------------------------------------------------------------------------------

XqIOListBase::accessor_lock::~accessor_lock() {
  try {
    Release();
  } catch (XqException&) {
  }
}

void XqIOListBase::accessor_lock::Acquire(int32_t lType, uint64_t uOffset, const XqIOProxy& node) try {
  if (node.Tell64() == 0) return;
  const uint64_t uAt = node.Tell64() + uOffset;
  if (m_proxy.Tell64() == uAt && m_lType == lType) return;
  Release();
  // Another process's walk holds its words only for a step; a wait that
  // outlasts the library's wait for any lock is refused, never endless.
  XqIOInterface& file = *m_proxy.GetTarget();
  if (!file.WaitLock(lType, uAt, 8))
    XqGenerateException("The list file \"%s\" is held by another process; try again later",
                        "XqIOListBase::accessor_lock", file.GetFileName());
  m_lType = lType;
  m_proxy.Seek64Absolute(uAt);
}
XQ_CATCH("Acquire()", "XqIOListBase::accessor_lock")

void XqIOListBase::accessor_lock::Release() try {
  if (m_proxy.Tell64() == 0) return;
  const uint64_t uAt = m_proxy.Tell64();
  m_proxy.Seek64Absolute(0);
  m_proxy.GetTarget()->UnLock(m_lType, uAt, 8);
  m_lType = 0;
}
XQ_CATCH("Release()", "XqIOListBase::accessor_lock")

void XqIOListBase::accessor_lock::TakeOver(accessor_lock& other) noexcept {
  m_proxy.Swap(other.m_proxy);
  std::swap(m_lType, other.m_lType);
}

// ---- Walks ---------------------------------------------------------------------------------

void XqIOListBase::accessor_base::GraftAfter(accessor_lock& link, uint64_t uNode) try {
  const uint64_t uLinkWord = link.GetPosition();
  const uint64_t uNext = m_pList->ReadWord(uLinkWord);
  m_pList->WriteWord(uNode + 8, uNext);
  m_pList->WriteWord(uLinkWord, uNode);
}
XQ_CATCH("GraftAfter()", "XqIOListBase::accessor_base")

void XqIOListBase::accessor_base::MoveTo(XqIOProxy& current, uint64_t uNew) try {
  const uint64_t uOld = current.Tell64();
  m_pList->WriteWord(uNew, m_pList->ReadWord(uOld));
  m_pList->WriteWord(uNew + 8, m_pList->ReadWord(uOld + 8));
  current.Seek64Absolute(uNew);
}
XQ_CATCH("MoveTo()", "XqIOListBase::accessor_base")

XqIOListBase::void_iterator::void_iterator(XqIOListBase& list, uint64_t uBlock, int32_t lLockType) try
    : accessor_base(list),
      m_position(list.GetFile(), uBlock),
      m_link(list.GetFile()),
      m_node(list.GetFile()),
      m_lLockType(lLockType) {
  m_link.Acquire(m_lLockType, 8, m_position);
  Step(list.ReadWord(uBlock + 8));
  m_node.Acquire(m_lLockType, 0, m_position);
}
XQ_CATCH("void_iterator()", "XqIOListBase::void_iterator")

XqIOListBase::void_iterator::~void_iterator() = default;

void XqIOListBase::void_iterator::Step(uint64_t uNext) {
  // A walk can visit each 16-byte block at most once; more steps mean the
  // links form a cycle.
  ++m_ullSteps;
  if (!m_pList->Reaches((m_ullSteps - 1) * 16))
    XqGenerateException("Damaged list file \"%s\": its links form a cycle", "XqIOListBase::void_iterator",
                        m_pList->GetFile()->GetFileName());
  if (uNext != 0) m_pList->CheckBlock(uNext, 16);
  m_position.Seek64Absolute(uNext);
}

XqIOListBase::void_iterator& XqIOListBase::void_iterator::operator++() try {
  if (AtEnd()) return *this;
  accessor_lock held(m_pList->GetFile());
  held.TakeOver(m_link);
  m_link.Acquire(m_lLockType, 8, m_position);
  held.Release();
  Step(m_pList->ReadWord(GetPosition() + 8));
  held.TakeOver(m_node);
  m_node.Acquire(m_lLockType, 0, m_position);
  held.Release();
  return *this;
}
XQ_CATCH("operator++", "XqIOListBase::void_iterator")

void XqIOListBase::void_iterator::Insert(uint64_t uNode) try {
  m_pList->CheckBlock(uNode, 16);
  accessor_lock held(m_pList->GetFile());
  held.TakeOver(m_link);
  const XqIOProxy node(m_pList->GetFile(), uNode);
  m_link.Acquire(m_lLockType, 8, node);
  GraftAfter(held, uNode);
  held.Release();
}
XQ_CATCH("Insert()", "XqIOListBase::void_iterator")

void XqIOListBase::void_iterator::InsertChain(uint64_t uFirst, uint64_t uLast) try {
  m_pList->CheckBlock(uFirst, 16);
  m_pList->CheckBlock(uLast, 16);
  accessor_lock held(m_pList->GetFile());
  held.TakeOver(m_link);
  const XqIOProxy last(m_pList->GetFile(), uLast);
  m_link.Acquire(m_lLockType, 8, last);
  const uint64_t uLinkWord = held.GetPosition();
  m_pList->WriteWord(uLast + 8, m_pList->ReadWord(uLinkWord));
  m_pList->WriteWord(uLinkWord, uFirst);
  held.Release();
}
XQ_CATCH("InsertChain()", "XqIOListBase::void_iterator")

void XqIOListBase::void_iterator::Drop() try {
  if (AtEnd()) XqGenerateException("Cannot drop the end() iterator", "XqIOListBase::void_iterator");
  accessor_lock next(m_pList->GetFile());
  next.Acquire(m_lLockType, 8, m_position);
  Step(m_pList->ReadWord(GetPosition() + 8));
  m_node.Acquire(m_lLockType, 0, m_position);
  if (AtEnd()) m_node.Release();
  next.Release();
  m_pList->WriteWord(m_link.GetPosition(), GetPosition());
}
XQ_CATCH("Drop()", "XqIOListBase::void_iterator")

void XqIOListBase::void_iterator::Release() {
  m_node.Release();
  m_link.Release();
}

void XqIOListBase::Relocate(void_iterator& it, uint64_t uNew) try {
  CheckBlock(uNew, 16);
  it.MoveTo(it.m_position, uNew);
  WriteWord(it.m_link.GetPosition(), uNew);
  it.m_node.Acquire(it.m_lLockType, 0, it.m_position);
}
XQ_CATCH("Relocate()", kBase)

// ---- Allocation ----------------------------------------------------------------------------

// The free list's head word, held from the start to the end of an
// allocation or a free. A walk of the free list writes words of blocks whose
// locks it has let go (a free that joins a block to the one before it grows
// that block after stepping past it; the block before may meanwhile be split
// by an allocation, and the write would land inside the space handed out),
// so that operations on the free list run one at a time, in every process.
class XqIOListBase::FreeListHold {
 public:
  explicit FreeListHold(XqIOInterface* pFile) : m_lock(pFile) {
    m_lock.Acquire(XqIOInterface::kLockWrite, 8, XqIOProxy(pFile, kFreeListBlock));
  }

 private:
  accessor_lock m_lock;
};

uint64_t XqIOListBase::Allocate(uint64_t uSize) try {
  if (uSize == 0 || uSize % kGranularity != 0)
    XqGenerateException("Must allocate a multiple of %d bytes from list", kBase, static_cast<int>(kGranularity));
  if (!m_bFreeChecked) CheckFreeBlocks();
  const FreeListHold hold(m_pFile);
  void_iterator it(*this, kFreeListBlock);
  while (!it.AtEnd() && ReadWord(it.GetPosition()) < uSize) ++it;
  if (it.AtEnd()) return AllocateFromEnd(uSize);  // still holding the last link
  return TakeFront(it, uSize);
}
XQ_CATCH("Allocate()", kBase)

bool XqIOListBase::TakeFreeAt(uint64_t uAt, uint64_t uSize) {
  if (!m_bFreeChecked) CheckFreeBlocks();
  const FreeListHold hold(m_pFile);
  void_iterator it(*this, kFreeListBlock);
  while (!it.AtEnd() && it.GetPosition() < uAt) ++it;
  if (it.AtEnd() || it.GetPosition() != uAt || ReadWord(uAt) < uSize) return false;
  TakeFront(it, uSize);
  return true;
}

uint64_t XqIOListBase::TakeFront(void_iterator& it, uint64_t uSize) {
  const uint64_t p = it.GetPosition();
  const uint64_t s = ReadWord(p);
  CheckBlock(p, s);
  if (s == uSize) {
    it.Drop();
  } else {
    // The shrunk block stays where it was until it moves, so a kill in
    // between leaks its tail and never hands the bytes out twice.
    WriteWord(p, s - uSize);
    Relocate(it, p + uSize);
  }
  return p;
}

uint64_t XqIOListBase::AllocateFromEnd(uint64_t uSize) try {
  const uint64_t uPosition = m_pFile->GetFileSize64();
  const char zero = 0;
  m_pFile->WriteTo(uPosition + uSize - 1, &zero, 1);
  return uPosition;
}
XQ_CATCH("AllocateFromEnd()", kBase)

void XqIOListBase::Free(uint64_t uPosition, uint64_t uSize) try {
  if (uSize == 0 || uSize % kGranularity != 0)
    XqGenerateException("Cannot free blocks unless they are a multiple of %d bytes", kBase,
                        static_cast<int>(kGranularity));
  CheckBlock(uPosition, uSize);
  if (!m_bFreeChecked) CheckFreeBlocks();
  const FreeListHold hold(m_pFile);
  void_iterator it(*this, kFreeListBlock);
  while (!it.AtEnd() && it.GetPosition() + ReadWord(it.GetPosition()) < uPosition) ++it;
  if (it.AtEnd()) {
    WriteWord(uPosition, uSize);
    it.Insert(uPosition);
    return;
  }
  const uint64_t b = it.GetPosition();
  const uint64_t sb = ReadWord(b);
  // Freeing space that is already free would corrupt the list.
  if (uPosition < b + sb && uPosition + uSize > b)
    XqGenerateException("Block of %llu bytes at %llu is already free", kBase, static_cast<unsigned long long>(uSize),
                        static_cast<unsigned long long>(uPosition));
  if (b + sb == uPosition) {
    WriteWord(b, sb + uSize);
    ++it;
    if (!it.AtEnd() && it.GetPosition() == b + sb + uSize) {
      // The following block leaves the list before B grows over it: a kill
      // in between loses its space rather than leave two free blocks over
      // the same bytes.
      const uint64_t sc = ReadWord(it.GetPosition());
      it.Drop();
      WriteWord(b, sb + uSize + sc);
    } else if (!it.AtEnd() && it.GetPosition() < b + sb + uSize) {
      XqGenerateException("Block of %llu bytes at %llu is already free", kBase, static_cast<unsigned long long>(uSize),
                          static_cast<unsigned long long>(uPosition));
    }
  } else if (b == uPosition + uSize) {
    Relocate(it, uPosition);
    WriteWord(uPosition, sb + uSize);
  } else {
    WriteWord(uPosition, uSize);
    it.Insert(uPosition);
  }
}
XQ_CATCH("Free()", kBase)

uint64_t XqIOListBase::AppendSerializedObject(const void* pBytes, uint32_t ulLength) try {
  const uint32_t c = CapacityFor(ulLength);
  return WriteObject(Allocate(c), c, pBytes, ulLength);
}
XQ_CATCH("AppendSerializedObject()", kBase)

uint64_t XqIOListBase::RewriteSerializedObject(uint64_t uPosition, const void* pBytes, uint32_t ulLength) try {
  return RewriteSerializedObject(uPosition, ReadObjectCapacity(uPosition), pBytes, ulLength);
}
XQ_CATCH("RewriteSerializedObject()", kBase)

uint64_t XqIOListBase::AppendNodeWithObject(const void* pBytes, uint32_t ulLength) try {
  const uint32_t c = CapacityFor(ulLength);
  const uint64_t uNode = Allocate(16 + static_cast<uint64_t>(c));
  std::vector<char> block(20 + static_cast<size_t>(ulLength), 0);
  xqbytes::PutU64(block.data(), uNode + 16);
  xqbytes::PutU32(block.data() + 16, c);
  if (ulLength > 0) std::memcpy(block.data() + 20, pBytes, ulLength);
  m_pFile->WriteTo(uNode, block.data(), static_cast<uint32_t>(block.size()));
  return uNode;
}
XQ_CATCH("AppendNodeWithObject()", kBase)

uint64_t XqIOListBase::AppendChain(const XqPackedObjects& objects, uint64_t& uLast) try {
  uint64_t uTotal = 0;
  for (size_t i = 0; i < objects.size(); ++i) {
    const size_t uSize = objects[i].size();
    if (uSize > 0xfffffff0u) XqGenerateException("An object of %llu bytes is too large for a list file", kBase,
                                                  static_cast<unsigned long long>(uSize));
    uTotal += 16 + CapacityFor(static_cast<uint32_t>(uSize));
  }
  if (uTotal > 0xffffffffu) XqGenerateException("Too many objects for one write to a list file", kBase);
  const uint64_t uBase = Allocate(uTotal);
  std::vector<char> block(static_cast<size_t>(uTotal), 0);
  uint64_t uAt = 0;
  for (size_t i = 0; i < objects.size(); ++i) {
    const std::string_view o = objects[i];
    const uint32_t ulLength = static_cast<uint32_t>(o.size());
    const uint32_t c = CapacityFor(ulLength);
    const uint64_t uNext = uAt + 16 + c;
    xqbytes::PutU64(block.data() + uAt, uBase + uAt + 16);
    xqbytes::PutU64(block.data() + uAt + 8, i + 1 < objects.size() ? uBase + uNext : 0);
    xqbytes::PutU32(block.data() + uAt + 16, c);
    if (ulLength > 0) std::memcpy(block.data() + uAt + 20, o.data(), ulLength);
    uLast = uBase + uAt;
    uAt = uNext;
  }
  m_pFile->WriteTo(uBase, block.data(), static_cast<uint32_t>(block.size()));
  return uBase;
}
XQ_CATCH("AppendChain()", kBase)

uint64_t XqIOListBase::RewriteSerializedObject(uint64_t uPosition, uint32_t ulOld, const void* pBytes,
                                               uint32_t ulLength) try {
  const uint32_t c = CapacityFor(ulLength);
  if (c < ulOld) {
    // The block claims only its new capacity before its tail is freed: a
    // kill in between leaks the tail rather than leave a free block inside
    // an object's block.
    WriteObject(uPosition, c, pBytes, ulLength);
    Free(uPosition + c, ulOld - c);
    return uPosition;
  }
  if (c > ulOld) {
    Free(uPosition, ulOld);
    uPosition = Allocate(c);
  }
  return WriteObject(uPosition, c, pBytes, ulLength);
}
XQ_CATCH("RewriteSerializedObject()", kBase)

uint64_t XqIOListBase::RewriteLinkedObject(uint64_t uLink, uint64_t uPosition, uint32_t ulOld, const void* pBytes,
                                           uint32_t ulLength) try {
  const uint32_t c = CapacityFor(ulLength);
  if (c <= ulOld) return RewriteSerializedObject(uPosition, ulOld, pBytes, ulLength);
  // Free space right after the block lets it grow where it is; the object
  // claims the larger capacity only once the space is no longer free.
  if (TakeFreeAt(uPosition + ulOld, c - ulOld)) return WriteObject(uPosition, c, pBytes, ulLength);
  const uint64_t uNew = WriteObject(Allocate(c), c, pBytes, ulLength);
  WriteWord(uLink, uNew);
  Free(uPosition, ulOld);
  return uNew;
}
XQ_CATCH("RewriteLinkedObject()", kBase)

// An object's block: its capacity, then its bytes.
uint64_t XqIOListBase::WriteObject(uint64_t uPosition, uint32_t ulCapacity, const void* pBytes, uint32_t ulLength) {
  std::vector<char> block(4 + static_cast<size_t>(ulLength));
  xqbytes::PutU32(block.data(), ulCapacity);
  if (ulLength > 0) std::memcpy(block.data() + 4, pBytes, ulLength);
  m_pFile->WriteTo(uPosition, block.data(), static_cast<uint32_t>(block.size()));
  return uPosition;
}

// ---- Reading ahead -------------------------------------------------------------------------

namespace {
constexpr uint32_t kReadAhead = 256 * 1024;
}  // namespace

XqIOListBase::read_ahead::read_ahead(XqIOListBase& list, uint64_t uNode) : m_pList(&list) { Step(uNode); }

void XqIOListBase::read_ahead::Step(uint64_t uNext) {
  ++m_ullSteps;
  if (!m_pList->Reaches((m_ullSteps - 1) * 16))
    XqGenerateException("Damaged list file \"%s\": its links form a cycle", "XqIOListBase::read_ahead",
                        m_pList->GetFile()->GetFileName());
  if (uNext != 0) m_pList->CheckBlock(uNext, 16);
  m_uNode = uNext;
}

const char* XqIOListBase::read_ahead::Reach(uint64_t uPosition, uint32_t ulCount) {
  // The caller has checked that the bytes lie inside the file.
  if (uPosition >= m_uStart && uPosition - m_uStart <= m_block.size() &&
      ulCount <= m_block.size() - (uPosition - m_uStart))
    return m_block.data() + (uPosition - m_uStart);
  if (ulCount >= kReadAhead) return nullptr;
  const uint64_t ullTo = std::max(uPosition + ulCount, std::min(uPosition + kReadAhead, m_pList->m_ullKnownSize));
  m_block.resize(static_cast<size_t>(ullTo - uPosition));
  m_uStart = uPosition;
  try {
    m_pList->GetFile()->ReadFrom(uPosition, m_block.data(), static_cast<uint32_t>(m_block.size()), true);
  } catch (...) {
    m_block.clear();
    throw;
  }
  return m_block.data();
}

void XqIOListBase::read_ahead::Read(uint64_t uPosition, void* p, uint32_t ulCount) {
  if (const char* pBytes = Reach(uPosition, ulCount)) {
    std::memcpy(p, pBytes, ulCount);
    return;
  }
  m_pList->GetFile()->ReadFrom(uPosition, p, ulCount, true);
}

void XqIOListBase::read_ahead::Load(XqBlob& bytes, uint64_t& uObject, uint32_t& ulCapacity) try {
  if (AtEnd()) XqGenerateException("Cannot read the end() iterator", "XqIOListBase::read_ahead");
  char b[8];
  Read(m_uNode, b, 8);
  uObject = xqbytes::GetU64(b);
  m_pList->CheckBlock(uObject, 16);
  Read(uObject, b, 4);
  ulCapacity = xqbytes::GetU32(b);
  if (ulCapacity < 16 || ulCapacity % 16 != 0)
    XqGenerateException("Damaged list file \"%s\": an object at %llu has capacity %u", kBase,
                        m_pList->GetFile()->GetFileName(), static_cast<unsigned long long>(uObject), ulCapacity);
  m_pList->CheckBlock(uObject, ulCapacity);
  // The bytes go straight from the block to the blob; only an object too
  // large for a block is read on its own.
  const uint32_t ulCount = ulCapacity - 4;
  if (const char* pBytes = Reach(uObject + 4, ulCount)) {
    bytes.SetBlob(pBytes, ulCount);
  } else {
    bytes.SetBlob(nullptr, ulCount);
    m_pList->GetFile()->ReadFrom(uObject + 4, bytes.GetData(), ulCount, true);
  }
  bytes.Seek(0, 0);
}
XQ_CATCH("Load()", "XqIOListBase::read_ahead")

void XqIOListBase::read_ahead::Next() try {
  if (AtEnd()) return;
  char b[8];
  Read(m_uNode + 8, b, 8);
  Step(xqbytes::GetU64(b));
}
XQ_CATCH("Next()", "XqIOListBase::read_ahead")

// ---- Binding -------------------------------------------------------------------------------

XqIOList<void>::XqIOList(XqIOInterface* pFile, uint64_t uBlock, int32_t lLists) try
    : XqIOListBase(pFile), m_uBlock(uBlock) {
  m_lLists = lLists;
  // A list inside the file's body is made from a walk of an outer list,
  // whose binding looked at the header already.
  if (uBlock < (lLists > 0 ? ListBlock(lLists) : kFirstBlock)) CheckHeader(pFile, "XqIOList<void>");
  Bind(uBlock, false);
}
XQ_CATCH("XqIOList()", "XqIOList<void>")

XqIOListOfLists<void, void>::XqIOListOfLists(XqIOInterface* pFile, uint64_t uBlock, int32_t lLists) try
    : XqIOListBase(pFile), m_uBlock(uBlock) {
  m_lLists = lLists;
  CheckHeader(pFile, "XqIOList<void>");
  Bind(uBlock, true);
}
XQ_CATCH("XqIOListOfLists()", "XqIOListOfLists<void,void>")
