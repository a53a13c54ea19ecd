// Ini files: text configuration in sections ("[Name]") of key lines
// ("Key=Value") with the comment lines (";...") that stand before them.
//
// Reading trims every line of bytes up to 32 at both ends, drops empty lines,
// splits key lines at the first "=" and strips one pair of outer double quotes
// from a value; duplicate keys stay separate lines and lookups find the first.
// Writing puts a value inside double quotes when reading would otherwise
// change it: when it begins or ends with a blank or control byte, or itself
// begins and ends with a double quote.
//
// An XqIniFile reads only the section names when opened; a section's lines
// are read the first time it is asked for, under a shared (READ) byte-range
// lock on the whole file. Write replaces the whole file at once: a temporary
// file beside it is written, synced and renamed over it, so that a failure
// leaves the old file whole and the object usable. Through a symbolic link the
// link's target is replaced and the link stays; the file keeps its permission
// bits, and a file that may not be written is refused. Temporary files that a
// killed write left behind are removed by the next write of the same file.
//
// Sections are found by name, and keys within a section, through hash
// indexes, so that files of many thousands of sections open in linear time.
//
// Ini objects are not synchronised; one thread uses each.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "xqexcept.h"
#include "xqio.h"
#include "xqstring.h"
#include "xqutil.h"
#include "xqvector.h"

class XqIOInterface;
class XqIniFile;
class XqOutputStreamInterface;

// An owned C text (from XqAlloc), released with its holder, also when a
// constructor fails part-way.
struct XqIniText {
  char* p = nullptr;
  XqIniText() = default;
  XqIniText(const XqIniText&) = delete;
  XqIniText& operator=(const XqIniText&) = delete;
  ~XqIniText() { XqFree(p); }
};

// One key line.
class XqIniLine {
 public:
  // From a raw text: the trimmed text before the first "=" is the key, the
  // text after it (untouched) the value; without "=" the value stays null.
  explicit XqIniLine(const char* sLine);
  XqIniLine(const char* sKey, const char* sValue);
  XqIniLine(const XqIniLine& other);
  XqIniLine& operator=(const XqIniLine& other);
  virtual ~XqIniLine();
  virtual XqIniLine* Clone() const;

  const char* GetKey() const { return m_sKey.p != nullptr ? m_sKey.p : ""; }
  // A null value reads as empty.
  const char* GetValue() const { return m_sValue.p != nullptr ? m_sValue.p : ""; }
  bool HasValue() const { return m_sValue.p != nullptr; }

  // The key becomes a trimmed copy (null: empty). A key that could not be read
  // back as the same key (a line break or "=" inside, a leading "[" or ";")
  // is refused.
  void SetKey(const char* sKey);
  // Counts the key changes made through SetKey on existing lines, so that
  // sections know when their key index may be stale.
  static uint64_t KeyChanges() { return s_ullKeyChanges.load(std::memory_order_relaxed); }
  // The value becomes an untrimmed copy (null: empty). A line break inside is
  // refused: it would split the line when the file is written.
  void SetValue(const char* sValue);

 private:
  void AssignKey(const char* sKey);

  XqIniText m_sKey;
  XqIniText m_sValue;
  // Shared by the ini objects of every thread.
  static inline std::atomic<uint64_t> s_ullKeyChanges{0};
};

// One section: its name with brackets, its key lines and comment groups.
// Comment group i holds the comments that stand before key line i; the last
// group the comments after the last key line. There is always one more group
// than there are key lines.
class XqIniSection {
 public:
  // A name without a leading "[" is stored as "[" name "]". Null: no name.
  explicit XqIniSection(const char* sName);
  XqIniSection(const XqIniSection& other);
  XqIniSection& operator=(const XqIniSection& other) = delete;
  virtual ~XqIniSection();
  virtual XqIniSection* Clone() const;

  const char* GetName() const { return m_sName.p; }
  // As the constructor; null or the stored text itself changes nothing.
  void SetName(const char* sName);

  int32_t GetNumLines() const { return static_cast<int32_t>(m_lines.size()); }
  // Range-tested: "Index %d out of range; array is from %d to %d".
  XqIniLine* GetLine(int32_t i);
  const XqIniLine* GetLine(int32_t i) const;
  // The comment lines (without ";") before key line i, or after the last one
  // for i = GetNumLines().
  const XqVector<XqString>& GetComments(int32_t i) const;

  // Index of the first line whose key equals sKey ignoring case; -1 for none.
  int32_t FindKey(const char* sKey) const;

  // The value of the first matching line, else the default (null: empty).
  // The text lives in the section until the next GetString on it.
  const char* GetString(const char* sKeyName, const char* sDefault);
  // Copies at most ulSize - 1 characters of it and a NUL; ulSize 0 is refused.
  char* GetString(const char* sKeyName, const char* sDefault, char* sReturn, uint32_t ulSize);
  // "-" and digits read as decimal, "0x" and hexadecimal digits as
  // hexadecimal; empty, absent or anything else gives the default.
  int32_t GetInt(const char* sKeyName, int32_t lDefault);
  // "true" or "yes" in any case, or a decimal reading of 1; empty or absent
  // gives the default.
  bool GetBool(const char* sKeyName, bool bDefault);
  // Decodes an upper-case hexadecimal value into bytes (high half first). The
  // buffer is zeroed first; an empty value fills its first ulSize - 1 bytes
  // with cFill. The buffer must hold half the value's length plus a NUL; a
  // last unpaired digit is dropped. ulSize 0 is refused.
  char* GetBinaryString(const char* sKeyName, char* sReturn, uint32_t ulSize, char cFill);

  // Replaces the first matching line's value, appends a new line, or, with an
  // empty value, deletes the line. A null key or value changes nothing.
  void SetString(const char* sKeyName, const char* sValue);
  void SetInt(const char* sKeyName, int32_t lValue);  // "%d"
  void SetBool(const char* sKeyName, bool bValue);    // "true" / "false"
  // Two upper-case hexadecimal digits a byte; no bytes delete the key.
  void SetBinaryString(const char* sKeyName, const void* pBytes, uint32_t ulCount);

  // Appends a line made from a raw text (see XqIniLine); null or empty: nothing.
  void AddLine(const char* sLine);

  // Reads key and comment lines from the current position up to the next
  // line that begins with "[" (left unread) or the end of the input.
  void LoadSection(XqIOInterface& io);
  // Writes the section; nothing at all when it has no key lines.
  void Write(XqOutputStreamInterface& out);

  bool IsLoaded() const { return m_bLoaded; }
  void SetLoaded(bool bLoaded) { m_bLoaded = bLoaded; }
  bool IsModified() const { return m_bModified; }
  void SetModified(bool bModified) { m_bModified = bModified; }

 private:
  // The value of the first line whose key matches; empty when there is none.
  const char* ValueOf(const char* sKeyName) const;
  void AppendLine(XqIniLine* pLine);
  void DeleteLine(int32_t i);

  friend class XqIniFile;
  // The file that holds the section: told when the name changes.
  XqIniFile* m_pOwner = nullptr;
  // First line of each key (upper case), built when a section grows past a
  // few lines; rebuilt after a deletion or a key change on a line.
  mutable std::unordered_map<std::string, int32_t> m_keyIndex;
  mutable bool m_bKeyIndexValid = false;
  mutable uint64_t m_ullKeyChangesSeen = 0;

  XqPointerVector<XqIniLine> m_lines;
  XqVector<XqVector<XqString>> m_comments;
  XqIniText m_sName;
  XqIniText m_sReturn;
  bool m_bModified = false;
  bool m_bLoaded = false;
};

// An ini file on disk as an ordered list of sections; or, made with the
// default constructor, an in-memory collection of sections without a file.
class XqIniFile {
 public:
  XqIniFile();
  // Opens sFileName (made absolute) with lOpenFlags (callers pass 0x301) and
  // reads the section names, or every section with bLoadAll. A missing file is
  // created empty with bCreate, else XqFileException "\"%s\" does not exist.".
  XqIniFile(const char* sFileName, bool bLoadAll, bool bCreate, int32_t lOpenFlags);
  XqIniFile(const XqIniFile&) = delete;
  XqIniFile& operator=(const XqIniFile&) = delete;
  // Closes the file; nothing is written.
  virtual ~XqIniFile();

  int32_t GetNumSections() const { return static_cast<int32_t>(m_sections.size()); }
  // The full path; empty for an ini file without a file.
  const char* GetFileName() const { return m_sFileName.p != nullptr ? m_sFileName.p : ""; }
  const char* GetSectionName(int32_t index) const;

  // The first section from lStart whose name matches sName (brackets
  // optional, case ignored); with bPrefix the stored name need only begin
  // with it. -1 when none matches or sName is null.
  int32_t GetSectionIndex(const char* sName, int32_t lStart = 0, bool bPrefix = false) const;
  // The section of that name, loaded; a new empty section when none has it;
  // null for a null or empty name. The first of equal names wins.
  XqIniSection* GetSection(const char* sSectionName);
  // The section at the index (range-tested), loaded first.
  XqIniSection* GetSection(int32_t index);
  const XqIniSection* GetSection(int32_t index) const;

  // Adds a section; "Section already exists." when one of that name (case
  // ignored) exists. The file owns the added section; when AddSection
  // throws, the caller keeps it.
  XqIniSection* AddSection(const char* sName);
  XqIniSection* AddSection(XqIniSection* pSection);

  // Writes every section to the file (with bLoadUnloaded, the sections not
  // yet read are read first so that they survive) and reopens it with
  // lReopenFlags. The old file is replaced only once the new one is whole.
  void Write(bool bLoadUnloaded = true, int32_t lReopenFlags = 0x301);

  // Replaces the contents of a text file as Write does: a new file made
  // beside the name is renamed over it (a symbolic link at the name is
  // replaced, and what it leads to is never written), the permission bits
  // stay, a file that may not be written is refused, and temporary files
  // left beside it by killed writes are removed first. A failure leaves the file whole; it is raised as
  // an XqException whose message begins with sWhat (e.g. "ini file").
  static void ReplaceFileText(const char* sFileName, const void* pData, size_t uCount, const char* sWhat);
  // Removes the temporary files that killed writes of the named file left
  // beside it (a write under way holds its own locked and keeps it).
  static void RemoveLeftoverWrites(const char* sFileName);

 private:
  bool SeekToNextSection();
  void LoadSection(int32_t index);
  void LoadUnLoadedSections();
  // Reads the lines of section uOnly, or of every section read from the file
  // that is not loaded yet (kAllSections), under one READ lock.
  static constexpr size_t kAllSections = static_cast<size_t>(-1);
  void LoadFromFile(size_t uOnly);
  void ReadSectionNames(bool bLoadAll);
  friend class XqIniSection;
  void AppendSection(XqIniSection* pSection);
  void SectionRenamed() { m_bIndexValid = false; }
  // The sections' indexes by bracketed upper-case name, in file order.
  const std::vector<int32_t>* IndexesOf(const std::string& sUpperName) const;

  mutable XqIO m_io;
  XqIniText m_sFileName;
  XqPointerVector<XqIniSection> m_sections;
  // The header text that each section read from the file had there, in file
  // order: sections are found on disk by it even after a rename in memory.
  std::vector<std::string> m_fileHeaders;
  mutable std::unordered_map<std::string, std::vector<int32_t>> m_index;
  mutable bool m_bIndexValid = true;
};
