// XqResizableChunk: the library's growable byte buffer (a data pointer and a
// byte size). It grows and shrinks to exactly the size asked for, with no spare
// capacity; callers that append repeatedly keep their own growth rule. An
// allocation failure releases the emergency reserve and throws
// XqMemoryException, leaving the chunk as it was.
#pragma once

#include <cstdint>

#include "xqexcept.h"

class XqResizableChunk {
 public:
  XqResizableChunk();                      // empty
  explicit XqResizableChunk(int32_t n);    // n zero bytes
  XqResizableChunk(int32_t n, char c);     // n bytes each set to c
  XqResizableChunk(const XqResizableChunk& other);
  XqResizableChunk(XqResizableChunk&& other) noexcept;
  XqResizableChunk& operator=(const XqResizableChunk& other);
  XqResizableChunk& operator=(XqResizableChunk&& other) noexcept;
  virtual ~XqResizableChunk();
  virtual XqResizableChunk* Clone() const;

  // Reallocates to lNewSize bytes; bytes up to the smaller size survive, added
  // bytes are not initialised. A negative size is refused.
  void Resize(int32_t lNewSize);
  // Resize(n), then sets all n bytes to c (bFillAll) or only the added ones.
  void ResizeChunk(uint32_t n, bool bFillAll, char c);
  // Becomes a copy of other (size and bytes).
  void Copy(const XqResizableChunk& other);
  // Moves up to count bytes of source from ulSourceOffset to ulDestinationOffset
  // of this chunk (overlap-safe), growing this chunk when they do not fit.
  void CopyFrom(const XqResizableChunk& source, uint32_t count, uint32_t ulSourceOffset,
                uint32_t ulDestinationOffset);
  // Throws unless the chunk is empty (bEmpty) or not empty (!bEmpty).
  void AssertEmpty(bool bEmpty) const;
  // Exchanges the buffers of two chunks; never allocates.
  void Swap(XqResizableChunk& other) noexcept;

  uint32_t GetSize() const { return m_ulSize; }

  // Pointer to byte i, range-tested against [0, size).
  template <class T = char>
  T* AsPtrAtOffset(int32_t i) {
    if (i < 0 || static_cast<uint32_t>(i) >= m_ulSize) ThrowOffsetOutOfRange(i);
    return reinterpret_cast<T*>(m_pData + i);
  }
  template <class T = char>
  const T* AsPtrAtOffset(int32_t i) const {
    if (i < 0 || static_cast<uint32_t>(i) >= m_ulSize) ThrowOffsetOutOfRange(i);
    return reinterpret_cast<const T*>(m_pData + i);
  }

  // Unchecked pointers to byte 0 and to byte n (n may equal the size: one past the end).
  template <class T = char>
  T* AsPtr() { return reinterpret_cast<T*>(m_pData); }
  template <class T = char>
  const T* AsPtr() const { return reinterpret_cast<const T*>(m_pData); }
  char* AsPtr(uint32_t n) { return m_pData + n; }
  const char* AsPtr(uint32_t n) const { return m_pData + n; }

 private:
  [[noreturn]] void ThrowOffsetOutOfRange(int32_t i) const;

  char* m_pData = nullptr;
  uint32_t m_ulSize = 0;
};
