// The unbuffered file and the input/output proxy.
//
// XqIOUnbuffered reads and writes straight through its descriptor, so other
// objects and other processes see every write at once. It seeks, tells,
// sizes and truncates with 64-bit positions (Tell answers the low 32 bits);
// its positioned reads and writes (ReadFrom, WriteTo) serve offsets below
// 4 GiB only and leave the position alone. A write that moves fewer bytes
// than asked is an error. Close keeps the name. Copies and clones open the
// file again at the same position, never with the create or truncate bits.
// With the append bit every write goes to the end of the file, WriteTo too.
//
// XqIOProxy is a view of another input/output object with a position of its
// own: it reads and writes through the target's ReadFrom and WriteTo, so any
// number of proxies walk one open file without disturbing each other or the
// target's position. Everything else (size, locks, close, truncate, open)
// acts on the target, which every proxy on it sees. The target is not owned
// and must outlive its proxies. A seek before the beginning is refused.
#pragma once

#include <cstdint>

#include "xqio.h"
#include "xqstring.h"

class XqIOUnbuffered : public XqIOInterfaceWithLocking {
 public:
  XqIOUnbuffered();
  XqIOUnbuffered(const char* sName, int32_t lFlags);
  // Opens other's file again with its flags (less create and truncate) at
  // its position; a closed other gives a closed copy with its name and flags.
  XqIOUnbuffered(const XqIOUnbuffered& other);
  XqIOUnbuffered& operator=(const XqIOUnbuffered&) = delete;
  ~XqIOUnbuffered() override;

  using XqIOInterface::Clone;
  using XqIOInterface::GetFileName;
  using XqIOInterface::GetFileSize;

  uint32_t Read(void* pBuffer, uint32_t ulCount, bool bExact) override;
  void Write(const void* pBuffer, uint32_t ulCount) override;
  XqIOInterface* Clone() override;
  XqIOInterface* Clone(const char* sName, int32_t lFlags) override;
  void Close() override;
  void Flush() override {}  // there is no buffer
  const char* GetFileName() const override { return m_sName.GetCString(); }
  // The 32-bit size; 0 when it cannot be read, 4294967295 for larger files.
  uint32_t GetFileSize() const override;
  uint64_t GetFileSize64() const override;
  bool IsEOF() const override;
  bool IsOpen() const override { return m_iHandle != -1; }
  int32_t GetFlags() const override { return m_lFlags; }
  void Open(const char* sName, int32_t lFlags) override;
  uint32_t ReadFrom(uint64_t uOffset, void* pBuffer, uint32_t ulCount, bool bExact) override;
  int32_t Seek(int32_t lOffset, int iWhence) override;
  void Seek64Absolute(uint64_t uOffset) override;
  uint64_t Seek64FromCurrent(uint64_t uOffset) override;
  uint64_t Seek64FromEnd(uint64_t uOffset) override;
  // The low 32 bits of the position (0 while closed).
  uint32_t Tell() const override;
  uint64_t Tell64() const override;
  // Removes ulCount bytes from the end (0 empties the file); position 0.
  void Truncate(uint32_t ulCount) override;
  // Empties the file; position 0.
  void Truncate64() override;
  // Removes uCount bytes from the end and stands at the new end; 0 keeps the
  // length and moves to the end.
  void Truncate64(uint64_t uCount) override;
  void WriteTo(uint64_t uOffset, const void* pBuffer, uint32_t ulCount) override;
  XqIOLock* CreateLock(int32_t lType, uint64_t uOffset, uint64_t uLength) override;

 private:
  // Moves to a 64-bit position from the beginning, current or end (0, 1, 2).
  uint64_t Move(int64_t llOffset, int iWhence, uint64_t uReported);
  void RequireWrite(const char* sClassName) const;
  void SetLength(uint64_t uLength, const char* sClassName);
  void CloseHandle() noexcept;

  int m_iHandle;
  int32_t m_lFlags;
  XqString m_sName;
};

class XqIOProxy : public XqIOInterface {
 public:
  // pTarget must outlive the proxy; it is not owned.
  explicit XqIOProxy(XqIOInterface* pTarget, uint64_t uPosition = 0);
  XqIOProxy(const XqIOProxy& other) = default;
  XqIOProxy& operator=(const XqIOProxy& other) = default;
  ~XqIOProxy() override = default;  // releases nothing

  using XqIOInterface::Clone;
  using XqIOInterface::GetFileName;
  using XqIOInterface::GetFileSize;
  using XqIOInterface::Truncate64;

  uint32_t Read(void* pBuffer, uint32_t ulCount, bool bExact) override;
  void Write(const void* pBuffer, uint32_t ulCount) override;
  XqIOInterface* Clone() override;  // a proxy on the same target and position
  // An object of the target's class on another file, not a proxy.
  XqIOInterface* Clone(const char* sName, int32_t lFlags) override;
  void Close() override;
  void Flush() override;
  const char* GetFileName() const override;
  uint32_t GetFileSize() const override;
  uint64_t GetFileSize64() const override;
  // True when the position is not below the target's size.
  bool IsEOF() const override;
  bool IsOpen() const override;
  int32_t GetFlags() const override;
  void Lock(int32_t lType, uint64_t uOffset, uint64_t uLength) override;
  // Opens the target on another file; position 0.
  void Open(const char* sName, int32_t lFlags) override;
  uint32_t ReadFrom(uint64_t uOffset, void* pBuffer, uint32_t ulCount, bool bExact) override;
  // Returns the low 32 bits of the new position.
  int32_t Seek(int32_t lOffset, int iWhence) override;
  void Seek64Absolute(uint64_t uOffset) override;
  uint64_t Seek64FromCurrent(uint64_t uOffset) override;  // uOffset read as signed
  uint64_t Seek64FromEnd(uint64_t uOffset) override;      // uOffset read as signed
  uint32_t Tell() const override { return static_cast<uint32_t>(m_uPosition); }
  uint64_t Tell64() const override { return m_uPosition; }
  // The target's Truncate; the proxy's position does not move.
  void Truncate(uint32_t ulCount) override;
  bool TryLock(int32_t lType, uint64_t uOffset, uint64_t uLength) override;
  bool UnLock(int32_t lType, uint64_t uOffset, uint64_t uLength) override;
  void WriteTo(uint64_t uOffset, const void* pBuffer, uint32_t ulCount) override;
  // Exchanges target and position with the other proxy.
  virtual void Swap(XqIOProxy& other) noexcept;

  XqIOInterface* GetTarget() const { return m_pTarget; }

 private:
  // The position moved by a signed amount from a base; before 0 is refused.
  uint64_t Relative(uint64_t uBase, int64_t llOffset) const;

  XqIOInterface* m_pTarget;
  uint64_t m_uPosition;
};
