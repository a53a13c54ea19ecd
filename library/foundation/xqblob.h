// XqBlob: a memory stream over one resizable chunk, with the whole
// input/output interface, so that every routine written against that
// interface can serialise into memory instead of a file.
//
// The chunk's size is the stream's size; the position may lie beyond the end
// after a seek, and a write there grows the stream. Bytes that were never
// written (a gap left by such a write) read as zeros. A blob is always open:
// Close and Flush do nothing, its locks take and release nothing, and Open
// loads a whole file into memory (later writes never reach the file).
// Offsets are 32-bit: a 64-bit offset with a high word is refused.
#pragma once

#include <cstdint>

#include "xqchunk.h"
#include "xqiointerface.h"
#include "xqstring.h"

class XqBlob : public XqIOInterface {
 public:
  // n bytes copied from pData, or n zero bytes without it; position 0.
  explicit XqBlob(const void* pData = nullptr, uint32_t ulCount = 0);
  XqBlob(const XqBlob& other);
  XqBlob& operator=(const XqBlob& other);
  ~XqBlob() override;

  using XqIOInterface::GetFileName;
  using XqIOInterface::GetFileSize;
  using XqIOInterface::Truncate64;

  // The contents become the n bytes of pData (zeros without it); position 0.
  void SetBlob(const void* pData, uint32_t ulCount);
  // The contents become the next ulCount bytes of in (an exact read);
  // position 0. Returns the stream's answer. On failure the blob is unchanged.
  uint32_t Read(XqInputStreamInterface& in, uint32_t ulCount);
  // Writes all bytes to out in one call.
  void Write(XqOutputStreamInterface& out) const;

  // The bytes, their count and the chunk that holds them.
  const char* GetData() const { return m_chunk.AsPtr(); }
  char* GetData() { return m_chunk.AsPtr(); }
  uint32_t GetSize() const { return m_chunk.GetSize(); }
  const XqResizableChunk& GetChunk() const { return m_chunk; }

  // The input/output interface.
  uint32_t Read(void* pBuffer, uint32_t ulCount, bool bExact) override;
  void Write(const void* pBuffer, uint32_t ulCount) override;
  XqIOInterface* Clone() override;                                    // same bytes, position and name
  XqIOInterface* Clone(const char* sName, int32_t lFlags) override;  // a new empty "BLOB()"
  void Close() override {}
  void Flush() override {}
  const char* GetFileName() const override { return m_sName.GetCString(); }
  uint32_t GetFileSize() const override { return m_chunk.GetSize(); }
  uint64_t GetFileSize64() const override { return m_chunk.GetSize(); }
  bool IsEOF() const override { return m_ulPosition >= m_chunk.GetSize(); }
  bool IsOpen() const override { return true; }
  int32_t GetFlags() const override { return kRead | kWrite; }
  void Lock(int32_t, uint64_t, uint64_t) override {}
  // Loads the whole named file under a READ lock; lFlags is not used. The
  // name becomes "BLOB(" + sName + ")"; the position does not change. On
  // failure the blob is unchanged.
  void Open(const char* sName, int32_t lFlags) override;
  uint32_t ReadFrom(uint64_t uOffset, void* pBuffer, uint32_t ulCount, bool bExact) override;
  int32_t Seek(int32_t lOffset, int iWhence) override;
  uint32_t Tell() const override { return m_ulPosition; }
  // Removes ulCount bytes from the end (0 empties the stream); position 0.
  // More bytes than the stream holds are refused.
  void Truncate(uint32_t ulCount) override;
  bool TryLock(int32_t, uint64_t, uint64_t) override { return true; }
  bool UnLock(int32_t, uint64_t, uint64_t) override { return true; }
  void WriteTo(uint64_t uOffset, const void* pBuffer, uint32_t ulCount) override;

 private:
  // Grows the chunk to ulEnd bytes, the new bytes zero; never shrinks it.
  void GrowTo(uint64_t ullEnd);

  XqResizableChunk m_chunk;
  uint32_t m_ulPosition = 0;
  XqString m_sName;
};
