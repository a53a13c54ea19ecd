// Memory-mapped files.
//
// XqFileMapping opens one file; XqFileView is a window of it that the
// program reads and writes as memory. Views are shared mappings of the file
// itself: every mapping of one file, in this process or another, shows the
// same pages, and writes through a descriptor (XqIOUnbuffered, XqIO after its
// write-back) are seen through the views at once, and the other way round.
// The mapping's name, "XQMAP(" + full path + ")" with backslashes turned into
// slashes, identifies the file; the system's page cache of the file is the
// one shared mapping object.
//
// Offsets are aligned down to the allocation granularity (the page size, or
// a multiple of it that a test sets): the user's first byte lies delta bytes
// into the mapped address. Offsets and lengths of views are 32-bit.
//
// Sizes, growth and remapping (touching a mapped page wholly beyond the end
// of the file kills the process with SIGBUS, so sizes are checked first):
// - A view lies wholly inside the file and holds at least one byte. Map
//   refuses any other range, and quietly leaves the view unmapped when asked
//   to be quiet. A zero-length file can be opened; views come once it grows.
// - AdjustFileLength(delta) changes the file's length first. Growth allocates
//   the new blocks, so a full disk fails there, with the file, the mapping
//   and every view unchanged, and never later at a write through a view.
//   Growth leaves every view as it is (each still lies inside the file).
//   Shrinking unmaps every view and maps it again at its offset, quietly: a
//   view that no longer fits stays unmapped (IsMapped false, GetAddress null)
//   until Reset or SetOffset moves it inside the file.
// - Invalidate() does the same remapping against the file's current length,
//   for when another object or process has changed it.
// - Addresses change at every remapping: take GetAddress again after
//   AdjustFileLength, Invalidate, Reset and SetOffset. Each shrink remaps
//   every view.
// - Flush() makes the data and the new length durable.
// - The sharers of a file must agree (with byte-range locks) on who changes
//   its length, and call Invalidate when they see it changed: a view of bytes
//   that another process has cut off is unsafe until then.
//
// Views belong to their users, who delete them before the mapping; a view
// still registered when the mapping goes is unmapped and detached, and stays
// unmapped. Nothing here locks; one thread uses a mapping and its views.
#pragma once

#include <cstddef>
#include <cstdint>

#include "xqstring.h"
#include "xqvector.h"

class XqFileView;

class XqFileMapping {
 public:
  // Opens the file with the library's open flags (read 1, write 2, create 8,
  // truncate 0x10; the share bits need nothing on POSIX). With create the
  // write bit is required, an existing file is removed first, and the new
  // file starts with lLength zero bytes.
  XqFileMapping(const char* sName, int32_t lFlags, int32_t lLength);
  XqFileMapping(const XqFileMapping&) = delete;
  XqFileMapping& operator=(const XqFileMapping&) = delete;
  // Closes the file; views still registered are unmapped and detached.
  ~XqFileMapping();

  // Grows (shrinks for a negative delta, remapping every view) the file at
  // its end; 0 does nothing. See above for the guarantees.
  void AdjustFileLength(int32_t lDelta);
  // The file's size from the system; a size beyond 32 bits is refused.
  uint32_t GetFileLength() const;
  uint64_t GetFileLength64() const;
  // Remaps every view against the file's current length.
  void Invalidate();
  // Reads ulLength bytes of the file from ullOffset through its descriptor,
  // not through a view, so that the process keeps none of its pages mapped
  // (a touch of a mapped page maps a large block around it). Raises unless
  // every byte was read.
  void ReadBytes(uint64_t ullOffset, void* pBuffer, uint32_t ulLength) const;
  // Writes ulLength bytes at ullOffset through the descriptor, not through
  // a view (a file written once, in order, whose pages no one maps); the
  // file grows as needed. Raises unless every byte was written.
  void WriteBytes(uint64_t ullOffset, const void* pBuffer, uint32_t ulLength);
  // Writes every view's dirty pages and then the file's data and length to
  // the disk: after a growth, the point from which the new length survives a
  // crash.
  void Flush();

  const char* GetName() const { return m_sName.GetCString(); }
  bool IsReadOnly() const { return m_bReadOnly; }
  // The registered views, not owned.
  const XqVector<XqFileView*>& GetViews() const { return m_views; }

  // The process-wide granularity of view offsets: the page size unless set.
  static uint32_t GetAllocationGranularity();
  // For tests: a positive multiple of the page size; 0 goes back to the page
  // size. Set it while no views are mapped.
  static void SetAllocationGranularity(uint32_t ulGranularity);

 private:
  friend class XqFileView;

  void CreateMangledName(const char* sName);
  void OpenFile(const char* sName, int32_t lFlags);
  void CreateMapping();
  // Moves the end of the file by lDelta bytes (allocating growth).
  void Resize(int32_t lDelta);
  void AddView(XqFileView* pView);
  void RemoveView(XqFileView* pView) noexcept;
  // Unmaps every view, checks the file again and maps every view quietly.
  void RemapViews();
  void CloseFile() noexcept;

  int m_iFile;
  bool m_bReadOnly;
  XqString m_sName;
  XqString m_sPath;  // the file's full path, for messages
  XqVector<XqFileView*> m_views;
};

class XqFileView {
 public:
  // Maps ulLength bytes of the file from ulOffset (failure raises) and
  // registers the view with the mapping, which must outlive it.
  XqFileView(XqFileMapping* pMapping, uint32_t ulOffset, uint32_t ulLength, bool bReadOnly);
  XqFileView(const XqFileView&) = delete;
  XqFileView& operator=(const XqFileView&) = delete;
  ~XqFileView();

  // Unmaps, takes the new range and maps it again (failure raises and leaves
  // the view unmapped).
  void Reset(uint32_t ulOffset, uint32_t ulLength);
  // The same with a new offset and access, and the same length.
  void SetOffset(uint32_t ulOffset, bool bReadOnly);
  // Writes the view's dirty pages to the file and waits for them; nothing
  // for an unmapped view.
  void Flush();
  // Lets the process's resident memory go for the whole pages of the view
  // that lie within the file's bytes [ullOffset, ullOffset + ullLength);
  // the next touch reads them again from the file's cache. Only for pages
  // not written through the view since the file was last flushed. Nothing
  // for an unmapped view; a refusal of the system leaves the pages.
  void DropResident(uint64_t ullOffset, uint64_t ullLength) noexcept;
  // Maps the view's range; with bQuiet a refusal leaves it unmapped instead
  // of raising. A mapped view is unmapped first.
  void Map(bool bQuiet);
  void Unmap();

  bool IsMapped() const { return m_pAddress != nullptr; }
  bool IsReadOnly() const { return m_bReadOnly; }
  // The user's first byte; null while unmapped.
  char* GetAddress() const { return m_pAddress ? static_cast<char*>(m_pAddress) + m_ulDelta : nullptr; }
  // As GetAddress, but an unmapped view raises instead of answering null.
  char* GetData() const;
  uint32_t GetOffset() const { return m_ulOffset; }
  uint32_t GetLength() const { return m_ulLength; }
  // The offset modulo the granularity.
  uint32_t GetDelta() const { return m_ulDelta; }
  // Where the mapping starts (aligned) and how many bytes it spans.
  void* GetMappedAddress() const { return m_pAddress; }
  size_t GetMappedLength() const { return static_cast<size_t>(m_ulLength) + m_ulDelta; }
  XqFileMapping* GetMapping() const { return m_pMapping; }

 private:
  friend class XqFileMapping;

  void UnmapQuietly() noexcept;

  void* m_pAddress;
  uint32_t m_ulOffset;
  uint32_t m_ulLength;
  uint32_t m_ulDelta;
  bool m_bReadOnly;
  XqFileMapping* m_pMapping;
};
