// The pages of a file that a run of edits changes, held in memory until the
// run commits. While a run lasts the file itself is not written: its owner
// first journals the old content of every page the run changed (and of what
// a shorter file cuts off) and only then writes the new pages, so that a kill
// at any moment leaves the old file or the new one (padfile.h).
//
// The overlay also carries the file's length as the run sees it: pages added
// past the file's end live here only, and a shorter length drops them.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>

class PADPageOverlay {
 public:
  explicit PADPageOverlay(uint32_t ulPage) : m_ulPage(ulPage) {}
  PADPageOverlay(const PADPageOverlay&) = delete;
  PADPageOverlay& operator=(const PADPageOverlay&) = delete;

  bool IsActive() const { return m_bActive; }
  uint32_t GetPageLength() const { return m_ulPage; }
  // Only while no run is under way.
  void SetPageLength(uint32_t ulPage) {
    if (!m_bActive) m_ulPage = ulPage;
  }
  // A run over a file of that length begins; nothing is held yet.
  void Begin(uint64_t ullFileLength) {
    m_pages.clear();
    m_ulBeyond = 0;
    m_ullFile = m_ullLength = ullFileLength;
    m_bActive = true;
  }
  // The run is over (written or thrown away).
  void End() {
    m_pages.clear();
    m_ulBeyond = 0;
    DropMark();
    m_bActive = false;
  }

  // A mark inside the run: until it is dropped, each page is kept aside as
  // it was at the mark before its first change, so that RestoreMark puts
  // the run back as it was then (an edit that failed leaves nothing).
  void Mark() {
    m_saved.clear();
    m_ullMarkLength = m_ullLength;
    m_bMarked = true;
  }
  bool IsMarked() const { return m_bMarked; }
  void DropMark() {
    m_saved.clear();
    m_bMarked = false;
  }
  void RestoreMark() {
    if (!m_bMarked) return;
    for (auto& [ulPage, pBytes] : m_saved) {
      auto it = m_pages.find(ulPage);
      if (!pBytes) {
        if (it != m_pages.end()) Erase(it);
      } else if (it != m_pages.end()) {
        std::memcpy(it->second.get(), pBytes.get(), m_ulPage);
      } else {
        Emplace(ulPage, std::move(pBytes));
      }
    }
    m_ullLength = m_ullMarkLength;
    DropMark();
  }

  // The page held for ulPage, or null; only to be read.
  const char* Find(uint64_t ulPage) const {
    auto it = m_pages.find(ulPage);
    return it == m_pages.end() ? nullptr : it->second.get();
  }
  // The page held for ulPage, or null; to be changed.
  char* Change(uint64_t ulPage) {
    auto it = m_pages.find(ulPage);
    if (it == m_pages.end()) return nullptr;
    Keep(ulPage, it->second.get());
    return it->second.get();
  }
  // The page held for ulPage, made on first use as a copy of pSource (the
  // page's bytes in the file), or zero bytes when pSource is null.
  char* Take(uint64_t ulPage, const char* pSource) {
    if (char* p = Change(ulPage)) return p;
    Keep(ulPage, nullptr);
    std::unique_ptr<char[]> page(new char[m_ulPage]);
    if (pSource)
      std::memcpy(page.get(), pSource, m_ulPage);
    else
      std::memset(page.get(), 0, m_ulPage);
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
      const auto from = m_pages.lower_bound(ullNewPages);
      for (auto it = from; it != m_pages.end(); ++it) {
        if (IsBeyondFile(it->first)) --m_ulBeyond;
        if (m_bMarked && m_saved.count(it->first) == 0) m_saved.emplace(it->first, std::move(it->second));
      }
      m_pages.erase(from, m_pages.end());
    } else {
      for (uint64_t p = ullOldPages; p < ullNewPages; ++p) Take(p, nullptr);
    }
    m_ullLength = ullLength;
  }
  // The file's length when the run began.
  uint64_t GetFileLength() const { return m_ullFile; }
  bool IsBeyondFile(uint64_t ulPage) const { return (ulPage + 1) * m_ulPage > m_ullFile; }

  uint64_t GetBytesHeld() const { return static_cast<uint64_t>(m_pages.size()) * m_ulPage; }
  // The bytes held for pages past the file's end (which a write of the run
  // only appends).
  uint64_t GetBytesBeyondFile() const { return m_ulBeyond * m_ulPage; }
  const std::map<uint64_t, std::unique_ptr<char[]>>& GetPages() const { return m_pages; }

 private:
  // Under a mark: the page as it was (null: it was not held) before its
  // first change.
  void Keep(uint64_t ulPage, const char* pBytes) {
    if (!m_bMarked || m_saved.count(ulPage) != 0) return;
    std::unique_ptr<char[]> copy;
    if (pBytes) {
      copy.reset(new char[m_ulPage]);
      std::memcpy(copy.get(), pBytes, m_ulPage);
    }
    m_saved.emplace(ulPage, std::move(copy));
  }

  void Emplace(uint64_t ulPage, std::unique_ptr<char[]> page) {
    if (m_pages.emplace(ulPage, std::move(page)).second && IsBeyondFile(ulPage)) ++m_ulBeyond;
  }
  void Erase(std::map<uint64_t, std::unique_ptr<char[]>>::iterator it) {
    if (IsBeyondFile(it->first)) --m_ulBeyond;
    m_pages.erase(it);
  }

  uint32_t m_ulPage;
  uint64_t m_ulBeyond = 0;  // pages held past the file's end
  bool m_bActive = false;
  uint64_t m_ullFile = 0;
  uint64_t m_ullLength = 0;
  std::map<uint64_t, std::unique_ptr<char[]>> m_pages;
  bool m_bMarked = false;
  uint64_t m_ullMarkLength = 0;
  std::map<uint64_t, std::unique_ptr<char[]>> m_saved;
};
