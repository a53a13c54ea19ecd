/*
 * Opens a file for mapping, keeps its descriptor and the list of views onto it, and maps each view
 * as a shared window of the file starting at an offset aligned to the granularity. Construction
 * creates or opens the file, sizes it when creating, and checks that its size can be read; a view
 * maps itself first and then registers through AddView. Length changes go through Resize, and a
 * shrink or Invalidate unmaps every registered view and maps each again quietly. ReadBytes and
 * WriteBytes skip the views and use the descriptor directly. The mapping's destructor detaches the
 * views it still holds, so their own destructors do not reach back into it.
 */
#include "xqfilemapping.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <system_error>
#include <string>

#include "port/xqport.h"
#include "xqexcept.h"
#include "xqfilename.h"
#include "xqiointerface.h"

namespace {

constexpr const char* kMapClass = "XqFileMapping";
constexpr const char* kViewClass = "XqFileView";

// 0 until the first use reads the page size (or a test sets a value).
std::atomic<uint32_t> gGranularity{0};

}  // namespace

// ============================================================================
// XqFileMapping

uint32_t XqFileMapping::GetAllocationGranularity() {
  // Relaxed order is enough: the value is one word, and every store of the page size writes the
  // same number, so two threads that read it first at the same time agree.
  uint32_t ul = gGranularity.load(std::memory_order_relaxed);
  if (ul == 0) {
    ul = xqport::PageSize();
    gGranularity.store(ul, std::memory_order_relaxed);
  }
  return ul;
}

void XqFileMapping::SetAllocationGranularity(uint32_t ulGranularity) try {
  uint32_t ulPage = xqport::PageSize();
  // Zero passes this test because 0 % page is 0, and the store below turns it into the page size.
  // With 4096-byte pages, 8192 is kept and 6000 is refused.
  if (ulGranularity % ulPage != 0)
    XqGenerateException("allocation granularity (value=%u) is not a multiple of the page size %u", kMapClass,
                        ulGranularity, ulPage);
  gGranularity.store(ulGranularity == 0 ? ulPage : ulGranularity, std::memory_order_relaxed);
}
XQ_CATCH("SetAllocationGranularity()", kMapClass)

XqFileMapping::XqFileMapping(const char* sName, int32_t lFlags, int32_t lLength) : m_iFile(-1), m_bReadOnly(true) {
  try {
    // A null name is refused before anything is opened, so the catch below has no descriptor to
    // close.
    if (!sName) XqGenerateException("Null pointer to filename", kMapClass);
    // The name and full path are fixed before the file is touched, so Resize and CreateMapping can
    // name the file in their messages.
    CreateMangledName(sName);
    // Reads the page size now if nothing has read it yet, so later views find the granularity
    // already set.
    GetAllocationGranularity();
    if (lFlags & XqIOInterface::kCreate) {
      if (!(lFlags & XqIOInterface::kWrite))
        XqGenerateException("Constructor needs to be able to write the file for a create", kMapClass);
      // A create always writes, whatever else the flags say.
      m_bReadOnly = false;
      // Three cases: no file has the name, the name is a temporary of the library's own, or any
      // other file exists there.
      if (!xqport::NameTaken(sName)) {
        // Made exclusively: a name taken meanwhile, a link dangling or
        // not, is refused, never created or written through.
        m_iFile = xqport::CreateCompanionFile(sName, nullptr);
        if (m_iFile < 0) XqGenerateOSException("Could not open file \"%s\" -- ", false, kMapClass, sName);
      } else if (xqport::IsOwnTempFile(sName)) {
        // A temporary of the library's own (a file built aside) is its
        // maker's alone: emptied in place, it keeps its lock and its mark.
        // Never through a link put at its name since it was looked at.
        OpenFile(sName, lFlags | XqIOInterface::kTruncate | XqIOInterface::kNoFollow);
      } else {
        // A fresh file rather than one emptied in place: other openers keep
        // the old file whole instead of finding their views cut off. It
        // lets no more users read it than the old one did, from its making.
        std::error_code ec;
        // The old file's permission bits are read before it is deleted. If reading them fails, ec
        // is set and the new file keeps the mode it was created with.
        const auto perms = std::filesystem::status(sName, ec).permissions() & std::filesystem::perms::all;
        XqIOInterface::Delete(sName);
        m_iFile = xqport::CreateNewFile(sName);
        if (m_iFile < 0) XqGenerateOSException("Could not open file \"%s\" -- ", false, kMapClass, sName);
        if (!ec && !xqport::SetPermissions(m_iFile, static_cast<unsigned>(perms)))
          XqGenerateOSException("Could not open file \"%s\" -- ", false, kMapClass, sName);
      }
      // Resize adds lLength to the file's current length; a negative lLength larger than that
      // length is refused.
      Resize(lLength);
    } else {
      // Without create, access follows the write bit alone, and a truncate flag acts only when
      // writing (see OpenFile).
      m_bReadOnly = !(lFlags & XqIOInterface::kWrite);
      OpenFile(sName, lFlags);
    }
    // Fails when the file's size cannot be read, before any view exists.
    CreateMapping();
  } catch (XqException& e) {
    e.AddCallpath("Constructor", kMapClass);
    // Any descriptor opened so far is closed here, since no destructor runs for a constructor that
    // throws.
    CloseFile();
    throw;
  }
}

XqFileMapping::~XqFileMapping() {
  // Views that outlive the mapping are left unmapped and detached rather
  // than pointing at a mapping that is gone.
  for (XqFileView* pView : m_views) {
    pView->UnmapQuietly();
    // Nulling the back pointer keeps the view's destructor from calling RemoveView on this object,
    // and makes a later Map raise that the mapping is gone.
    pView->m_pMapping = nullptr;
  }
  m_views.clear();
  CloseFile();
}

void XqFileMapping::CloseFile() noexcept {
  if (m_iFile != -1) xqport::CloseFile(m_iFile);
  // Reset to -1 so that a second call closes nothing.
  m_iFile = -1;
}

void XqFileMapping::CreateMangledName(const char* sName) try {
  XqFileName name(sName);
  name.ConvertToAbsolutePath();
  std::string s = "XQMAP(";
  s += name.GetFullPath();
  s += ")";
  // Example: /data/a.db gives XQMAP(/data/a.db). A backslash in the path becomes a slash in the
  // name, while m_sPath keeps it as it was.
  std::replace(s.begin(), s.end(), '\\', '/');
  m_sName = s.c_str();
  m_sPath = name.GetFullPath();
}
XQ_CATCH("CreateMangledName()", kMapClass)

void XqFileMapping::OpenFile(const char* sName, int32_t lFlags) try {
  bool bWrite = (lFlags & XqIOInterface::kWrite) != 0;
  unsigned uMode = xqport::kOpenRead;
  if (bWrite) uMode |= xqport::kOpenWrite;
  // Read access is always asked for. Create is passed on only together with write, and no-follow
  // whenever its flag is set.
  if (bWrite && (lFlags & XqIOInterface::kCreate)) uMode |= xqport::kOpenCreate;
  if (lFlags & XqIOInterface::kNoFollow) uMode |= xqport::kOpenNoFollow;
  int iFile = xqport::OpenFile(sName, uMode, bWrite);
  if (iFile < 0) XqGenerateOSException("Could not open file \"%s\" -- ", false, kMapClass, sName);
  // Stored before the truncate, so that when the truncate fails the constructor's catch closes the
  // descriptor.
  m_iFile = iFile;
  // A truncate flag without write is ignored.
  if (bWrite && (lFlags & XqIOInterface::kTruncate) && !xqport::SetFileLength(m_iFile, 0))
    XqGenerateOSException("Could not set end of file pointer of \"%s\" -- ", false, kMapClass, sName);
}
XQ_CATCH("OpenFile()", kMapClass)

// There is no separate mapping object to make: the views map the file
// itself. What remains is to make sure the file answers for its size.
void XqFileMapping::CreateMapping() try {
  // A negative size is the port layer's failure answer, here and in GetFileLength64.
  if (xqport::FileSize(m_iFile) < 0)
    XqGenerateOSException("Could not create mapping \"%s\" -- ", false, kMapClass, m_sName.GetCString());
}
XQ_CATCH("CreateMapping()", kMapClass)

uint64_t XqFileMapping::GetFileLength64() const try {
  int64_t ll = xqport::FileSize(m_iFile);
  if (ll < 0)
    XqGenerateOSException("Could not retrieve file length of \"%s\" -- ", false, kMapClass, m_sPath.GetCString());
  return static_cast<uint64_t>(ll);
}
XQ_CATCH("GetFileLength()", kMapClass)

uint32_t XqFileMapping::GetFileLength() const try {
  uint64_t u = GetFileLength64();
  // Example: a file of 4 GiB (0x100000000 bytes) is refused, and one byte less still fits.
  if (u > 0xFFFFFFFFull)
    XqGenerateException("Could not retrieve file length of \"%s\" -- %llu bytes do not fit a 32-bit length",
                        kMapClass, m_sPath.GetCString(), static_cast<unsigned long long>(u));
  return static_cast<uint32_t>(u);
}
XQ_CATCH("GetFileLength()", kMapClass)

void XqFileMapping::AdjustFileLength(int32_t lDelta) try {
  // Returns before Resize, so a zero delta never raises, even on a read-only mapping.
  if (lDelta == 0) return;
  // The length changes first: when that fails, nothing else has changed.
  Resize(lDelta);
  // Views of a grown file still lie inside it: only a shrink can leave one
  // reaching past the end.
  if (lDelta < 0) RemapViews();
}
XQ_CATCH("AdjustFileLength()", kMapClass)

void XqFileMapping::Resize(int32_t lDelta) {
  // Checks come before any change: read-only access first, then a shrink larger than the file.
  if (m_bReadOnly)
    XqGenerateException("Could not set end of file pointer -- %s is open for reading only", kMapClass,
                        m_sName.GetCString());
  uint64_t uSize = GetFileLength64();
  // The delta is widened to 64 bits before it is negated, so the most negative int32 value does
  // not overflow. Example: a 100-byte file accepts -100 and becomes empty, but refuses -150.
  if (lDelta < 0 && static_cast<uint64_t>(-static_cast<int64_t>(lDelta)) > uSize)
    XqGenerateException("Could not adjust file pointer to %d bytes past EOF -- the file is %llu bytes long", kMapClass,
                        static_cast<int>(lDelta), static_cast<unsigned long long>(uSize));
  // The new length is the current size plus the widened delta, and the check above keeps it at
  // zero or more.
  if (!xqport::ResizeAllocated(m_iFile, uSize + static_cast<uint64_t>(static_cast<int64_t>(lDelta))))
    XqGenerateOSException("Could not set end of file pointer of \"%s\" -- ", false, kMapClass, m_sPath.GetCString());
}

void XqFileMapping::Flush() try {
  // Views are written first. A view whose flush raises stops the loop before the file is synced.
  for (XqFileView* pView : m_views) pView->Flush();
  if (!xqport::SyncFile(m_iFile))
    XqGenerateOSException("Could not flush file %s -- ", false, kMapClass, m_sName.GetCString());
}
XQ_CATCH("Flush()", kMapClass)

void XqFileMapping::Invalidate() try { RemapViews(); }
XQ_CATCH("Invalidate()", kMapClass)

void XqFileMapping::ReadBytes(uint64_t ullOffset, void* pBuffer, uint32_t ulLength) const try {
  char* p = static_cast<char*>(pBuffer);
  // Loops because a positioned read may return fewer bytes than asked; each pass resumes after the
  // bytes already read.
  for (uint32_t ulDone = 0; ulDone < ulLength;) {
    const int64_t n = xqport::ReadFileAt(m_iFile, ullOffset + ulDone, p + ulDone, ulLength - ulDone);
    if (n < 0)
      XqGenerateOSException("Could not read %u bytes at %llu of file %s -- ", false, kMapClass, ulLength,
                            static_cast<unsigned long long>(ullOffset), m_sName.GetCString());
    // Zero bytes means the file ended first; without this check the loop would never end.
    if (n == 0)
      XqGenerateException("Could not read %u bytes at %llu of file %s -- it ends before them", kMapClass, ulLength,
                          static_cast<unsigned long long>(ullOffset), m_sName.GetCString());
    ulDone += static_cast<uint32_t>(n);
  }
}
XQ_CATCH("ReadBytes()", kMapClass)

void XqFileMapping::WriteBytes(uint64_t ullOffset, const void* pBuffer, uint32_t ulLength) try {
  // Refused before any byte is written.
  if (m_bReadOnly)
    XqGenerateException("Could not write %u bytes of file %s -- it is open for reading only", kMapClass, ulLength,
                        m_sName.GetCString());
  const char* p = static_cast<const char*>(pBuffer);
  for (uint32_t ulDone = 0; ulDone < ulLength;) {
    const int64_t n = xqport::WriteFileAt(m_iFile, ullOffset + ulDone, p + ulDone, ulLength - ulDone);
    // A zero count is taken as a failure too, since the loop could not advance.
    if (n <= 0)
      XqGenerateOSException("Could not write %u bytes at %llu of file %s -- ", false, kMapClass, ulLength,
                            static_cast<unsigned long long>(ullOffset), m_sName.GetCString());
    ulDone += static_cast<uint32_t>(n);
  }
}
XQ_CATCH("WriteBytes()", kMapClass)

void XqFileMapping::RemapViews() {
  // Every view is unmapped before the file is checked. A failing unmap raises and leaves the later
  // views mapped.
  for (XqFileView* pView : m_views) pView->Unmap();
  CreateMapping();
  // Mapping is quiet here: a view that no longer fits or cannot be mapped stays unmapped, and the
  // others are still mapped.
  for (XqFileView* pView : m_views) pView->Map(true);
}

void XqFileMapping::AddView(XqFileView* pView) try { m_views.push_back(pView); }
XQ_CATCH("AddView()", kMapClass)

void XqFileMapping::RemoveView(XqFileView* pView) noexcept {
  // Removes the first entry for the view; a view that is not registered is ignored.
  auto it = std::find(m_views.begin(), m_views.end(), pView);
  if (it != m_views.end()) m_views.erase(it);
}

// ============================================================================
// XqFileView

XqFileView::XqFileView(XqFileMapping* pMapping, uint32_t ulOffset, uint32_t ulLength, bool bReadOnly)
    : m_pAddress(nullptr),
      m_ulOffset(ulOffset),
      m_ulLength(ulLength),
      m_ulDelta(0),
      m_bReadOnly(bReadOnly),
      m_pMapping(pMapping) {
  try {
    // Checked before Map, which would otherwise raise with a message that the mapping is gone.
    if (!pMapping) XqGenerateException("null pointer: pMapping", kViewClass);
    // The view maps before it registers, so a view whose mapping fails is never in the mapping's
    // list.
    Map(false);
    pMapping->AddView(this);
  } catch (XqException& e) {
    e.AddCallpath("Constructor", kViewClass);
    // No destructor runs for a throwing constructor, so a range mapped before AddView failed is
    // released here.
    UnmapQuietly();
    throw;
  }
}

XqFileView::~XqFileView() {
  UnmapQuietly();
  // m_pMapping is null once the mapping's destructor has detached the view.
  if (m_pMapping) m_pMapping->RemoveView(this);
}

void XqFileView::UnmapQuietly() noexcept {
  // The unmap's result is ignored, and the address is cleared either way.
  if (m_pAddress) xqport::UnmapFileRange(m_pAddress, GetMappedLength());
  m_pAddress = nullptr;
}

void XqFileView::Map(bool bQuiet) try {
  // Unmap raises outside the inner try, so a failing unmap of the old range is not silenced by
  // bQuiet.
  if (m_pAddress) Unmap();
  uint32_t ulGranularity = XqFileMapping::GetAllocationGranularity();
  // Set even when the checks below fail. Example: with a granularity of 4096 and an offset of
  // 10000, the delta is 1808; the mapping starts at file offset 8192 and spans the length plus
  // 1808 bytes.
  m_ulDelta = m_ulOffset % ulGranularity;
  try {
    if (!m_pMapping)
      XqGenerateException("Unable to map %u bytes starting at %u -- the view's mapping is gone", kViewClass, m_ulLength,
                          m_ulOffset);
    if (m_ulLength == 0)
      XqGenerateException("Unable to map 0 bytes starting at %u -- a view holds at least one byte", kViewClass,
                          m_ulOffset);
    // Never past the end of the file: a page beyond it cannot be touched.
    uint64_t uSize = m_pMapping->GetFileLength64();
    // Summed in 64 bits, so an offset near 2^32 plus a length cannot wrap around and pass the
    // check.
    if (static_cast<uint64_t>(m_ulOffset) + m_ulLength > uSize)
      XqGenerateException("Unable to map %u bytes starting at %u -- the file is %llu bytes long", kViewClass,
                          m_ulLength, m_ulOffset, static_cast<unsigned long long>(uSize));
    void* p = xqport::MapFileRange(m_pMapping->m_iFile, m_ulOffset - m_ulDelta, GetMappedLength(), !m_bReadOnly);
    if (!p)
      XqGenerateOSException("Unable to map %u bytes starting at %u -- ", false, kViewClass, m_ulLength, m_ulOffset);
    m_pAddress = p;
  } catch (XqException&) {
    // Only XqException is swallowed, and m_pAddress stays null.
    if (!bQuiet) throw;
  }
}
XQ_CATCH("Map()", kViewClass)

void XqFileView::Unmap() try {
  if (!m_pAddress) return;
  // On failure the address is kept, so the view still reports itself mapped.
  if (!xqport::UnmapFileRange(m_pAddress, GetMappedLength()))
    XqGenerateOSException("Could not unmap view -- ", false, kViewClass);
  m_pAddress = nullptr;
}
XQ_CATCH("Unmap()", kViewClass)

void XqFileView::Reset(uint32_t ulOffset, uint32_t ulLength) try {
  // If the old range fails to unmap, the offset and length stay as they were. If the new range
  // fails to map, it is kept and the view is left unmapped.
  Unmap();
  m_ulOffset = ulOffset;
  m_ulLength = ulLength;
  Map(false);
}
XQ_CATCH("Reset()", kViewClass)

void XqFileView::SetOffset(uint32_t ulOffset, bool bReadOnly) try {
  // As Reset, except that the access mode changes and the length is kept.
  Unmap();
  m_ulOffset = ulOffset;
  m_bReadOnly = bReadOnly;
  Map(false);
}
XQ_CATCH("SetOffset()", kViewClass)

void XqFileView::Flush() try {
  if (!m_pAddress) return;
  // Syncs the whole mapped span, including the delta bytes before the user's first byte.
  if (!xqport::SyncMappedRange(m_pAddress, GetMappedLength()))
    XqGenerateOSException("Could not flush view at 0x%08llx -- ", false, kViewClass,
                          static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(m_pAddress)));
}
XQ_CATCH("Flush()", kViewClass)

void XqFileView::DropResident(uint64_t ullOffset, uint64_t ullLength) noexcept {
  if (!m_pAddress || ullLength == 0) return;
  // File offsets of the mapped span, which begins at a page boundary.
  const uint64_t ullBase = static_cast<uint64_t>(m_ulOffset) - m_ulDelta;
  const uint64_t ullPage = xqport::PageSize();
  const uint64_t ullFrom = std::max(ullOffset, ullBase);
  const uint64_t ullTo = std::min(ullOffset + ullLength, ullBase + GetMappedLength());
  // The start rounds up and the end rounds down, so only pages lying wholly in the range are
  // dropped. Example: with 4096-byte pages, base 8192 and a mapped end of 30000, the range 9000 to
  // 24000 gives first 4096 and end 12288 from the base, so 8192 bytes are dropped from base +
  // 4096.
  const uint64_t ullFirst = (ullFrom - ullBase + ullPage - 1) / ullPage * ullPage;
  // A range that ends at or before the base gives 0 rather than an unsigned subtraction below
  // zero.
  const uint64_t ullEnd = ullTo <= ullBase ? 0 : (ullTo - ullBase) / ullPage * ullPage;
  // Also catches a range past the view, where the rounded start lies beyond the end.
  if (ullEnd <= ullFirst) return;
  xqport::DropMappedPages(static_cast<char*>(m_pAddress) + ullFirst, static_cast<size_t>(ullEnd - ullFirst));
}

char* XqFileView::GetData() const try {
  if (!m_pAddress) XqGenerateException("The view of %u bytes at %u is not mapped", kViewClass, m_ulLength, m_ulOffset);
  return GetAddress();
}
XQ_CATCH("GetData()", kViewClass)
