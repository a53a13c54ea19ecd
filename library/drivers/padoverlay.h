// The pages of a file that a run of edits changes, held in memory until the
// run commits. While a run lasts the file itself is not written: its owner
// first journals the old content of every page the run changed (and of what
// a shorter file cuts off) and only then writes the new pages, so that a kill
// at any moment leaves the old file or the new one (padfile.h).
//
// The overlay also carries the file's length as the run sees it: pages added
// past the file's end live here only, and a shorter length drops them.
//
// Pages are found by number in a table as long as the run's file, and the
// buffers of pages let go are kept for the next ones: every edit of a run
// looks up and sets aside a few pages, which must cost little.
//
// A run too long to hold may be written in parts (Settle): the pages stay,
// now the file's own bytes ("clean"), until they are changed again or let
// go to make room (EvictClean); only changed ("dirty") pages are written.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

class PADPageOverlay {
 public:
  explicit PADPageOverlay(uint32_t ulPage) : m_ulPage(ulPage) {}
  PADPageOverlay(const PADPageOverlay&) = delete;
  PADPageOverlay& operator=(const PADPageOverlay&) = delete;

  bool IsActive() const { return m_bActive; }
  uint32_t GetPageLength() const { return m_ulPage; }
  // Only while no run is under way.
  void SetPageLength(uint32_t ulPage) {
    if (!m_bActive && ulPage != m_ulPage) {
      m_ulPage = ulPage;
      m_spare.clear();
    }
  }
  // A run over a file of that length begins; nothing is held yet.
  void Begin(uint64_t ullFileLength) {
    Clear();
    m_ullFile = m_ullLength = ullFileLength;
    m_bActive = true;
  }
  // The run is over (written or thrown away). A few buffers stay for the
  // next run; an idle file holds no more.
  void End() {
    Clear();
    DropMark();
    if (m_spare.size() > kSpareKept) m_spare.resize(kSpareKept);
    m_bActive = false;
  }

  // A mark inside the run: until it is dropped, each page is kept aside as
  // it was at the mark before its first change, so that RestoreMark puts
  // the run back as it was then (an edit that failed leaves nothing).
  void Mark() {
    ClearSaved();
    m_ullMarkLength = m_ullLength;
    m_bMarked = true;
  }
  bool IsMarked() const { return m_bMarked; }
  void DropMark() {
    ClearSaved();
    m_bMarked = false;
  }
  void RestoreMark() {
    if (!m_bMarked) return;
    for (Saved& saved : m_saved) {
      const uint64_t ulPage = saved.ulPage;
      Slot(ulPage);
      std::unique_ptr<char[]>& slot = m_pages[ulPage];
      if (!saved.pBytes) {
        if (slot) Erase(ulPage);
        continue;
      }
      // What was not kept aside was zero bytes.
      std::memset(saved.pBytes.get() + saved.ulLength, 0, m_ulPage - saved.ulLength);
      if (slot) {
        std::memcpy(slot.get(), saved.pBytes.get(), m_ulPage);
        Recycle(std::move(saved.pBytes));
      } else {
        Emplace(ulPage, std::move(saved.pBytes));
      }
    }
    m_saved.clear();
    m_ullLength = m_ullMarkLength;
    m_bMarked = false;
  }

  // The page held for ulPage, or null; only to be read.
  const char* Find(uint64_t ulPage) const { return ulPage < m_pages.size() ? m_pages[ulPage].get() : nullptr; }
  // The page held for ulPage, or null; to be changed. Under a mark, only
  // its first ulKept bytes are kept aside when the caller knows the rest to
  // be zero bytes (a put-back writes zeros there).
  char* Change(uint64_t ulPage, uint32_t ulKept = UINT32_MAX) {
    char* p = const_cast<char*>(Find(ulPage));
    if (p != nullptr) {
      Keep(ulPage, p, ulKept);
      MarkDirty(ulPage);
    }
    return p;
  }
  // The page held for ulPage, made on first use as a copy of pSource (the
  // page's bytes in the file), or zero bytes when pSource is null.
  char* Take(uint64_t ulPage, const char* pSource) {
    return TakeFilled(ulPage, [&](char* pPage) {
      if (pSource)
        std::memcpy(pPage, pSource, m_ulPage);
      else
        std::memset(pPage, 0, m_ulPage);
    });
  }
  // The page held for ulPage, made on first use by fill (which writes the
  // page's bytes into the buffer it is given and may throw: nothing is held
  // then).
  template <class Fill>
  char* TakeFilled(uint64_t ulPage, Fill&& fill) {
    if (char* p = Change(ulPage)) return p;
    std::unique_ptr<char[]> page = NewBuffer();
    try {
      fill(page.get());
    } catch (...) {
      Recycle(std::move(page));
      throw;
    }
    Keep(ulPage, nullptr);
    char* p = page.get();
    Emplace(ulPage, std::move(page));
    return p;
  }

  // The length the run gives the file. Pages beyond a shorter length go; a
  // longer one starts as zero bytes, even where the old file had bytes.
  uint64_t GetLength() const { return m_ullLength; }
  void SetLength(uint64_t ullLength) {
    const uint64_t ullOldPages = m_ullLength / m_ulPage;
    const uint64_t ullNewPages = ullLength / m_ulPage;
    if (ullNewPages < ullOldPages) {
      for (uint64_t p = ullNewPages; p < m_pages.size(); ++p) {
        if (!m_pages[p]) continue;
        if (m_bMarked && !IsSaved(p)) {
          if (IsBeyondFile(p)) --m_ulBeyond;
          --m_ulHeld;
          if (m_dirty[p]) --m_ulDirty;
          m_dirty[p] = 0;
          m_saved.push_back({p, std::move(m_pages[p]), m_ulPage});
        } else {
          Erase(p);
        }
      }
      if (m_pages.size() > ullNewPages) {
        m_pages.resize(ullNewPages);
        m_dirty.resize(ullNewPages);
      }
    } else {
      for (uint64_t p = ullOldPages; p < ullNewPages; ++p) Take(p, nullptr);
    }
    m_ullLength = ullLength;
  }
  // The file's length when the run began.
  uint64_t GetFileLength() const { return m_ullFile; }
  bool IsBeyondFile(uint64_t ulPage) const { return (ulPage + 1) * m_ulPage > m_ullFile; }

  uint64_t GetBytesHeld() const { return m_ulHeld * m_ulPage; }
  // The bytes of the pages changed since the run began or was last settled.
  uint64_t GetBytesDirty() const { return m_ulDirty * m_ulPage; }

  // The pages held were written to the file, which is now as long as the
  // run's: every page held is clean. Not under a mark.
  void Settle() {
    std::fill(m_dirty.begin(), m_dirty.end(), 0);
    m_ulDirty = 0;
    m_ulBeyond = 0;
    m_ullFile = m_ullLength;
  }
  // Lets clean pages go, in turn through the file, until no more than
  // ullBytes are held or none is clean; their buffers serve the pages taken
  // next. Not under a mark, nor while a page is in use.
  void EvictClean(uint64_t ullBytes) {
    for (uint64_t n = 0; n < m_pages.size() && GetBytesHeld() > ullBytes && m_ulDirty < m_ulHeld; ++n) {
      if (m_ulEvict >= m_pages.size()) m_ulEvict = 0;
      const uint64_t p = m_ulEvict++;
      if (m_pages[p] && !m_dirty[p]) Erase(p);
    }
  }
  // The bytes held for pages past the file's end (which a write of the run
  // only appends).
  uint64_t GetBytesBeyondFile() const { return m_ulBeyond * m_ulPage; }
  // Calls visit(page number, bytes) for every dirty page, in ascending order.
  template <class Visit>
  void ForEachDirtyPage(Visit&& visit) const {
    for (uint64_t p = 0; p < m_pages.size(); ++p)
      if (m_pages[p] && m_dirty[p]) visit(p, static_cast<const char*>(m_pages[p].get()));
  }

 private:
  // Under a mark: the page as it was (null: it was not held) before its
  // first change.
  void Keep(uint64_t ulPage, const char* pBytes, uint32_t ulKept = UINT32_MAX) {
    if (!m_bMarked || IsSaved(ulPage)) return;
    std::unique_ptr<char[]> copy;
    if (pBytes) {
      copy = NewBuffer();
      ulKept = std::min(ulKept, m_ulPage);
      std::memcpy(copy.get(), pBytes, ulKept);
    }
    m_saved.push_back({ulPage, std::move(copy), pBytes ? ulKept : 0});
  }
  bool IsSaved(uint64_t ulPage) const {
    return std::any_of(m_saved.begin(), m_saved.end(), [&](const Saved& s) { return s.ulPage == ulPage; });
  }

  void Slot(uint64_t ulPage) {
    if (ulPage >= m_pages.size()) {
      m_pages.resize(ulPage + 1);
      m_dirty.resize(ulPage + 1, 0);
    }
  }
  void MarkDirty(uint64_t ulPage) {
    if (!m_dirty[ulPage]) {
      m_dirty[ulPage] = 1;
      ++m_ulDirty;
    }
  }
  void Emplace(uint64_t ulPage, std::unique_ptr<char[]> page) {
    Slot(ulPage);
    if (m_pages[ulPage]) {
      Recycle(std::move(page));
      return;
    }
    m_pages[ulPage] = std::move(page);
    ++m_ulHeld;
    if (IsBeyondFile(ulPage)) ++m_ulBeyond;
    MarkDirty(ulPage);
  }
  void Erase(uint64_t ulPage) {
    if (!m_pages[ulPage]) return;
    if (IsBeyondFile(ulPage)) --m_ulBeyond;
    --m_ulHeld;
    if (m_dirty[ulPage]) --m_ulDirty;
    m_dirty[ulPage] = 0;
    Recycle(std::move(m_pages[ulPage]));
  }
  void Clear() {
    for (auto& page : m_pages)
      if (page) Recycle(std::move(page));
    m_pages.clear();
    m_dirty.clear();
    m_ulHeld = m_ulBeyond = m_ulDirty = 0;
  }
  void ClearSaved() {
    for (Saved& saved : m_saved)
      if (saved.pBytes) Recycle(std::move(saved.pBytes));
    m_saved.clear();
  }

  std::unique_ptr<char[]> NewBuffer() {
    if (m_spare.empty()) return std::unique_ptr<char[]>(new char[m_ulPage]);
    std::unique_ptr<char[]> p = std::move(m_spare.back());
    m_spare.pop_back();
    return p;
  }
  void Recycle(std::unique_ptr<char[]> p) {
    if (p) m_spare.push_back(std::move(p));
  }

  static constexpr size_t kSpareKept = 16;

  uint32_t m_ulPage;
  uint64_t m_ulEvict = 0;   // the page EvictClean looks at next
  uint64_t m_ulHeld = 0;    // pages held
  uint64_t m_ulDirty = 0;   // pages changed since the run began or settled
  uint64_t m_ulBeyond = 0;  // pages held past the file's end
  bool m_bActive = false;
  uint64_t m_ullFile = 0;
  uint64_t m_ullLength = 0;
  std::vector<std::unique_ptr<char[]>> m_pages;  // by page number; null: not held
  std::vector<char> m_dirty;                     // by page number
  bool m_bMarked = false;
  uint64_t m_ullMarkLength = 0;
  // Under a mark, a few pages per edit: the first ulLength bytes of the page
  // as it was, the rest zero bytes (null: the page was not held).
  struct Saved {
    uint64_t ulPage;
    std::unique_ptr<char[]> pBytes;
    uint32_t ulLength;
  };
  std::vector<Saved> m_saved;
  std::vector<std::unique_ptr<char[]>> m_spare;                       // buffers to use again
};
