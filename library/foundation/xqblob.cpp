/*
 * Implements the memory stream declared with it. The bytes live in one XqResizableChunk, whose
 * size is the stream's size, and m_ulPosition is a cursor that Read, Write and Seek move. ReadFrom
 * and WriteTo take explicit offsets and leave the cursor alone. Every write grows the chunk
 * through GrowTo, which zero-fills the added bytes. Whole-content replacements (assignment, Read
 * from a stream, Open) build the new bytes in a separate chunk and swap them in only after every
 * step that can throw has passed.
 */
#include "xqblob.h"

#include <cstring>
#include <string>

#include "xqio.h"

namespace {

constexpr const char* kClass = "XqBlob";
// The largest offset a 32-bit position can hold; GrowTo, Seek and WriteTo refuse anything beyond
// it.
constexpr uint64_t kMaxOffset = 0xFFFFFFFFull;

}  // namespace

XqBlob::XqBlob(const void* pData, uint32_t ulCount) try : m_sName("BLOB()") {
  // Sized and zeroed first, so a null pData or a count of 0 still yields a valid blob of ulCount
  // zero bytes.
  m_chunk.ResizeChunk(ulCount, true, 0);
  if (pData != nullptr && ulCount != 0) std::memcpy(m_chunk.AsPtr(), pData, ulCount);
}
XQ_CATCH("Constructor()", kClass)

XqBlob::XqBlob(const XqBlob& other) try
    : XqInputStreamInterface(other),
      XqOutputStreamInterface(other),
      XqIOInterface(other),
      m_chunk(other.m_chunk),
      m_ulPosition(other.m_ulPosition),
      m_sName(other.m_sName) {
}
XQ_CATCH("Copy constructor", kClass)

XqBlob& XqBlob::operator=(const XqBlob& other) try {
  if (this != &other) {
    // Both copies are made before anything here changes: if either throws, this blob keeps its old
    // bytes and name.
    XqResizableChunk chunk(other.m_chunk);
    XqString sName(other.m_sName);
    // Swap hands the old buffer to the local chunk, which frees it on return.
    m_chunk.Swap(chunk);
    m_sName = sName;
    m_ulPosition = other.m_ulPosition;
  }
  return *this;
}
XQ_CATCH("Assignment operator", kClass)

XqBlob::~XqBlob() = default;

void XqBlob::GrowTo(uint64_t ullEnd) {
  // ullEnd is 64-bit so position plus count cannot wrap before this test; e.g. 0xFFFFFFF0 plus
  // 0x20 gives 0x100000010, which is refused.
  if (ullEnd > kMaxOffset) XqGenerateException("XqResizableChunk only supports 32-bit offsets", kClass);
  // The bytes between the old end and a write beyond it read as zeros.
  if (ullEnd > m_chunk.GetSize()) m_chunk.ResizeChunk(static_cast<uint32_t>(ullEnd), false, 0);
}

void XqBlob::SetBlob(const void* pData, uint32_t ulCount) try {
  // Resize leaves added bytes uninitialised, so every one of the ulCount bytes is then set by the
  // copy or the memset.
  m_chunk.Resize(static_cast<int32_t>(ulCount));
  if (ulCount != 0) {
    if (pData != nullptr)
      std::memcpy(m_chunk.AsPtr(), pData, ulCount);
    else
      std::memset(m_chunk.AsPtr(), 0, ulCount);
  }
  // The position resets to 0 so the new contents read from the start.
  m_ulPosition = 0;
}
XQ_CATCH("SetBlob()", kClass)

uint32_t XqBlob::Read(XqInputStreamInterface& in, uint32_t ulCount) try {
  // Read into a new chunk first: a short read leaves this blob as it was.
  XqResizableChunk chunk;
  chunk.ResizeChunk(ulCount, true, 0);
  // A count of 0 makes no call on the stream and leaves an empty blob.
  const uint32_t ulRead = ulCount != 0 ? in.Read(chunk.AsPtr(), ulCount, true) : 0;
  // Swapped in only after the stream read returned; if it threw, this blob is untouched.
  m_chunk.Swap(chunk);
  m_ulPosition = 0;
  return ulRead;
}
XQ_CATCH("Read()", kClass)

void XqBlob::Write(XqOutputStreamInterface& out) const try {
  // An empty blob makes no call on out.
  if (m_chunk.GetSize() != 0) out.Write(m_chunk.AsPtr(), m_chunk.GetSize());
}
XQ_CATCH("Write()", kClass)

uint32_t XqBlob::Read(void* pBuffer, uint32_t ulCount, bool bExact) try {
  const uint32_t ulSize = m_chunk.GetSize();
  // After a Seek past the end nothing is available, rather than an unsigned wrap. Example: size
  // 10, position 7, ulCount 5 gives 3 available, so 3 bytes are copied, or an exception if bExact.
  const uint32_t ulAvailable = m_ulPosition < ulSize ? ulSize - m_ulPosition : 0;
  const uint32_t ulCopy = ulCount < ulAvailable ? ulCount : ulAvailable;
  if (bExact && ulCopy != ulCount)
    XqGenerateException("Could not read %u bytes at position %u; only %u bytes in the buffer at that point", kClass,
                        ulCount, m_ulPosition, ulCopy);
  if (ulCopy != 0) {
    // Copies start at the cursor, which then advances by the bytes copied.
    std::memcpy(pBuffer, m_chunk.AsPtr(m_ulPosition), ulCopy);
    m_ulPosition += ulCopy;
  }
  return ulCopy;
}
XQ_CATCH("Read()", kClass)

void XqBlob::Write(const void* pBuffer, uint32_t ulCount) try {
  // A zero-length write returns before the null test, so (nullptr, 0) is accepted.
  if (ulCount == 0) return;
  if (pBuffer == nullptr) XqGenerateException("null pointer: pBuffer", kClass);
  // Example: size 10, position 8, ulCount 5: GrowTo(13) adds three zero bytes, the copy fills
  // bytes 8 to 12 and the position becomes 13. From position 20 instead, bytes 10 to 19 stay zero.
  GrowTo(static_cast<uint64_t>(m_ulPosition) + ulCount);
  std::memcpy(m_chunk.AsPtr(m_ulPosition), pBuffer, ulCount);
  m_ulPosition += ulCount;
}
XQ_CATCH("Write()", kClass)

XqIOInterface* XqBlob::Clone() try { return new XqBlob(*this); }
XQ_CATCH("Clone()", kClass)

XqIOInterface* XqBlob::Clone(const char*, int32_t) try { return new XqBlob(); }
XQ_CATCH("Clone(char *sName, long lFlags)", kClass)

void XqBlob::Open(const char* sName, int32_t) try {
  // Reads are shared with others, who may also write; the read lock below covers the load.
  XqIO file(sName, kRead | kShareRead | kShareWrite);
  file.Lock(kLockRead, 0, 0);
  // Opening filled the file object's buffer before the lock was held: read
  // again from the disk (a seek from the end always reloads the buffer).
  file.Seek(0, 2);
  file.Seek(0, 0);
  // The size is taken under the lock, so it matches the bytes about to be read.
  const uint64_t ullSize = file.GetFileSize64();
  // 0x7FFFFFFF is the largest size Resize accepts, since it takes a signed 32-bit count.
  if (ullSize > 0x7FFFFFFFull) XqGenerateException("XqResizableChunk only supports 32-bit offsets", kClass);
  XqResizableChunk chunk;
  chunk.ResizeChunk(static_cast<uint32_t>(ullSize), true, 0);
  if (ullSize != 0) file.Read(chunk.AsPtr(), static_cast<uint32_t>(ullSize), true);
  file.UnLock(kLockRead, 0, 0);
  // On a failure above, closing the file (its destructor) releases the lock.
  XqString sBlobName("BLOB(");
  sBlobName << sName << ")";
  // Bytes and name change together only after the load succeeded; m_ulPosition is kept, so it may
  // now lie beyond the new end.
  m_chunk.Swap(chunk);
  m_sName = sBlobName;
}
XQ_CATCH("Open()", kClass)

uint32_t XqBlob::ReadFrom(uint64_t uOffset, void* pBuffer, uint32_t ulCount, bool bExact) try {
  const uint32_t ulSize = m_chunk.GetSize();
  // An offset equal to the size is allowed and yields 0 bytes, or an exception when bExact asks
  // for more.
  if (uOffset > ulSize) XqGenerateException("Offset is past the end of allocated memory", kClass);
  // Exact narrowing: uOffset is at most the 32-bit size here.
  const uint32_t ulOffset = static_cast<uint32_t>(uOffset);
  const uint32_t ulAvailable = ulSize - ulOffset;
  const uint32_t ulCopy = ulCount < ulAvailable ? ulCount : ulAvailable;
  if (bExact && ulCopy != ulCount)
    XqGenerateException("Could not read %u bytes at position %u; only %u bytes in the buffer at that point", kClass,
                        ulCount, ulOffset, ulCopy);
  // The cursor is not moved.
  if (ulCopy != 0) std::memcpy(pBuffer, m_chunk.AsPtr(ulOffset), ulCopy);
  return ulCopy;
}
XQ_CATCH("ReadFrom()", kClass)

int32_t XqBlob::Seek(int32_t lOffset, int iWhence) try {
  // Widened to 64 bits so the sums below cannot overflow before the range test.
  const int64_t llOffset = lOffset;
  int64_t llTarget = 0;
  switch (iWhence) {
    // Whence 0 counts from the start, 1 from the current position and 2 from the end.
    case 0:
      if (lOffset < 0) XqGenerateException("Cannot seek to %d from the beginning of the chunk", kClass, lOffset);
      llTarget = llOffset;
      break;
    case 1:
      // Example: at position 10, an offset of -4 gives 6 and -11 is refused.
      if (llOffset < 0 && -llOffset > static_cast<int64_t>(m_ulPosition))
        XqGenerateException("Cannot seek to %d from offset %u, before beginning of the chunk", kClass, lOffset,
                            m_ulPosition);
      llTarget = static_cast<int64_t>(m_ulPosition) + llOffset;
      break;
    case 2:
      // A positive offset from the end is allowed: size 100 and offset 20 give position 120, and a
      // later write there grows the stream.
      if (llOffset < 0 && -llOffset > static_cast<int64_t>(m_chunk.GetSize()))
        XqGenerateException("Cannot seek to %d from end of the chunk, only %u bytes available", kClass, lOffset,
                            m_chunk.GetSize());
      llTarget = static_cast<int64_t>(m_chunk.GetSize()) + llOffset;
      break;
    default:
      XqGenerateException("Unknown offset type : %d", kClass, iWhence);
  }
  // A position is a 32-bit value: a seek beyond it must not wrap around.
  if (static_cast<uint64_t>(llTarget) > kMaxOffset) XqGenerateException("XqResizableChunk only supports 32-bit offsets", kClass);
  m_ulPosition = static_cast<uint32_t>(llTarget);
  return static_cast<int32_t>(m_ulPosition);
}
XQ_CATCH("Seek()", kClass)

void XqBlob::Truncate(uint32_t ulCount) try {
  const uint32_t ulSize = m_chunk.GetSize();
  // Example: size 100: Truncate(30) leaves 70 bytes, Truncate(100) and Truncate(0) both leave
  // none, and Truncate(101) is refused.
  if (ulCount > ulSize)
    XqGenerateException("Attempt to truncate %u bytes from a memory stream which is %u bytes long", kClass, ulCount,
                        ulSize);
  // Truncate(0) empties the stream, as the file classes' Truncate(0) does.
  m_chunk.Resize(ulCount == 0 ? 0 : static_cast<int32_t>(ulSize - ulCount));
  // The position resets to 0 whatever it was, so it never lies past the shortened end.
  m_ulPosition = 0;
}
XQ_CATCH("Truncate()", kClass)

void XqBlob::WriteTo(uint64_t uOffset, const void* pBuffer, uint32_t ulCount) try {
  // The offset is tested even when ulCount is 0.
  if (uOffset > kMaxOffset) XqGenerateException("XqResizableChunk only supports 32-bit offsets", kClass);
  if (ulCount == 0) return;
  if (pBuffer == nullptr) XqGenerateException("null pointer: pBuffer", kClass);
  // The sum cannot wrap in 64 bits; GrowTo refuses an end beyond 32 bits and zero-fills any gap
  // between the old end and uOffset.
  GrowTo(uOffset + ulCount);
  // The cursor is not moved.
  std::memcpy(m_chunk.AsPtr(static_cast<uint32_t>(uOffset)), pBuffer, ulCount);
}
XQ_CATCH("WriteTo()", kClass)
