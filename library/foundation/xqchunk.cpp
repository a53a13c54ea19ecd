/*
 * Implements the chunk as a raw malloc/realloc block plus its byte count, with Resize as the one
 * routine that allocates or frees. ResizeChunk, Copy, CopyFrom and the constructors all size
 * through it. Swap and the move operations only exchange the two fields. An empty chunk holds a
 * null pointer, and the destructor frees the block.
 */
#include "xqchunk.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "xqutil.h"

namespace {
constexpr const char* kClass = "XqResizableChunk";
}

XqResizableChunk::XqResizableChunk() try { ResizeChunk(0, true, 0); }
XQ_CATCH("Constructor()", kClass)

// A negative n comes back negative in Resize and is refused there.
XqResizableChunk::XqResizableChunk(int32_t n) try { ResizeChunk(static_cast<uint32_t>(n), true, 0); }
XQ_CATCH("Constructor(long n)", kClass)

XqResizableChunk::XqResizableChunk(int32_t n, char c) try { ResizeChunk(static_cast<uint32_t>(n), true, c); }
XQ_CATCH("Constructor(long n, char c)", kClass)

XqResizableChunk::XqResizableChunk(const XqResizableChunk& other) try { Copy(other); }
XQ_CATCH("Copy constructor", kClass)

XqResizableChunk::XqResizableChunk(XqResizableChunk&& other) noexcept { Swap(other); }

XqResizableChunk& XqResizableChunk::operator=(const XqResizableChunk& other) try {
  // Copy guards self-assignment and, on a failed allocation, throws before any byte changes.
  Copy(other);
  return *this;
}
XQ_CATCH("Assignment operator", kClass)

XqResizableChunk& XqResizableChunk::operator=(XqResizableChunk&& other) noexcept {
  if (this != &other) {
    // The old buffer moves into a local chunk, leaving this one empty. Swap then takes other's
    // buffer and leaves other empty, and the local frees the old block on return.
    XqResizableChunk old(std::move(*this));
    Swap(other);
  }
  return *this;
}

XqResizableChunk::~XqResizableChunk() {
  // free of a null pointer does nothing, so an empty chunk needs no test.
  std::free(m_pData);
  m_pData = nullptr;
  m_ulSize = 0;
}

XqResizableChunk* XqResizableChunk::Clone() const try { return new XqResizableChunk(*this); }
XQ_CATCH("Clone()", kClass)

void XqResizableChunk::Swap(XqResizableChunk& other) noexcept {
  std::swap(m_pData, other.m_pData);
  std::swap(m_ulSize, other.m_ulSize);
}

void XqResizableChunk::Resize(int32_t lNewSize) try {
  // Same size: no reallocation, and the pointer and bytes stay as they are.
  if (lNewSize >= 0 && static_cast<uint32_t>(lNewSize) == m_ulSize) return;
  if (lNewSize < 0) XqGenerateException("lNewSize, value %d, must be non-negative.", kClass, lNewSize);
  if (lNewSize == 0) {
    // realloc to 0 bytes is implementation-defined; an empty chunk holds no block.
    std::free(m_pData);
    m_pData = nullptr;
    m_ulSize = 0;
    return;
  }
  void* p = std::realloc(m_pData, static_cast<size_t>(lNewSize));
  // On failure realloc leaves the old block in place, and the fields are set only after success,
  // so the chunk is unchanged.
  if (!p) XqThrowMemoryException("Could not reallocate chunk - tried to allocate %d bytes.", lNewSize);
  m_pData = static_cast<char*>(p);
  m_ulSize = static_cast<uint32_t>(lNewSize);
}
XQ_CATCH("Resize(long lNewSize)", kClass)

void XqResizableChunk::ResizeChunk(uint32_t n, bool bFillAll, char c) try {
  // Saved before Resize changes it, to know which bytes are new.
  uint32_t ulOld = m_ulSize;
  Resize(static_cast<int32_t>(n));
  if (n == 0) return;
  // Example: a 4-byte chunk with ResizeChunk(10, false, 'x') sets bytes 4 to 9 to 'x' and keeps
  // bytes 0 to 3. With bFillAll all ten become 'x'. Shrinking with bFillAll false sets nothing.
  if (bFillAll)
    std::memset(m_pData, c, n);
  else if (n > ulOld)
    std::memset(m_pData + ulOld, c, n - ulOld);
}
XQ_CATCH("ResizeChunk(unsigned long n, bool fillAll, char c)", kClass)

void XqResizableChunk::Copy(const XqResizableChunk& other) try {
  if (&other == this) return;
  // An empty other frees this chunk's block, since Resize(0) does.
  Resize(static_cast<int32_t>(other.m_ulSize));
  if (m_ulSize) std::memcpy(m_pData, other.m_pData, m_ulSize);
}
XQ_CATCH("Copy(const XqResizableChunk& other)", kClass)

void XqResizableChunk::CopyFrom(const XqResizableChunk& source, uint32_t count, uint32_t ulSourceOffset,
                                uint32_t ulDestinationOffset) try {
  // An offset past the source's end copies nothing rather than wrapping the count.
  uint32_t ulAvailable = ulSourceOffset < source.m_ulSize ? source.m_ulSize - ulSourceOffset : 0;
  if (count > ulAvailable) count = ulAvailable;
  // Computed in 64 bits so a large offset plus count cannot wrap.
  uint64_t ullEnd = static_cast<uint64_t>(ulDestinationOffset) + count;
  // Example: a 10-byte source, ulSourceOffset 7 and count 5 give count 3. With ulDestinationOffset
  // 20 in a 16-byte chunk, the chunk grows to 23 and Resize leaves bytes 16 to 19 uninitialised.
  if (ullEnd > m_ulSize) {
    // Sizes above INT32_MAX are refused here because Resize takes a signed count.
    if (ullEnd > INT32_MAX)
      XqGenerateException("lNewSize, value %lld, must be non-negative.", kClass, static_cast<long long>(ullEnd));
    Resize(static_cast<int32_t>(ullEnd));
  }
  // Taken after the resize: when source is this chunk, realloc may move it.
  if (count) std::memmove(m_pData + ulDestinationOffset, source.m_pData + ulSourceOffset, count);
}
XQ_CATCH("CopyFrom(const XqResizableChunk& source, unsigned long count, unsigned long sourceOffset, unsigned long destinationOffset)",
         kClass)

void XqResizableChunk::AssertEmpty(bool bEmpty) const try {
  if (bEmpty && m_ulSize != 0) XqGenerateException("chunk must be empty", kClass);
  if (!bEmpty && m_ulSize == 0) XqGenerateException("chunk must not be empty", kClass);
}
XQ_CATCH("AssertEmpty(bool bEmpty)", kClass)

void XqResizableChunk::ThrowOffsetOutOfRange(int32_t i) const try {
  XqGenerateException("index (value=%d) is out of range [%d, %d]", kClass, i, 0, static_cast<int>(m_ulSize));
}
XQ_CATCH("AsPtrAtOffset(long i)", kClass)
