// CSV fields, the line scanner and tokenizer, and the per-file descriptor.
#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "csvfile.h"
#include "xqini.h"

namespace {

// Class names passed with the exceptions of the field, the descriptor and the line table.
constexpr const char* kFieldClass = "CSVField";
constexpr const char* kDescriptorClass = "CSVFileDescriptor";
constexpr const char* kTableClass = "CSVLineTable";

}  // namespace

// ---- CSVField -----------------------------------------------------------------------

CSVField::CSVField() : XqField(), uwWhichToken(GetFieldNumber()) {}

// The column read defaults to the field's own number. Write relies on that default to leave out
// WhichToken for such a field.
CSVField::CSVField(const char* sName, uint16_t usNumber, char cType, int16_t sLength, int16_t sPrecision,
                   uint16_t usCategory)
    : XqField(sName, usNumber, cType, sLength, sPrecision, usCategory), uwWhichToken(usNumber) {}

CSVField::~CSVField() = default;

void CSVField::Read(uint16_t usFieldNumber, XqIniSection& section, const vecXqFlagTypes* pFileFlagTypes) try {
  // Checked before narrowing, so that 65536 is not taken for column 0.
  const int32_t lColumn = section.GetInt("WhichToken", usFieldNumber);
  if (lColumn < 0 || lColumn > 65535)
    XqGenerateException("\"WhichToken\" of field %u is %d; columns are 0 to 65535", kFieldClass,
                        static_cast<unsigned>(usFieldNumber), static_cast<int>(lColumn));
  // Set before the base class reads the rest of the section.
  uwWhichToken = static_cast<uint16_t>(lColumn);
  XqField::Read(usFieldNumber, section, pFileFlagTypes);
}
XQ_CATCH("Read(unsigned short usFieldNumber, XqIniSection &section, vecXqFlagTypes *pFlags)", kFieldClass)

void CSVField::Write(XqIniSection& section, const vecXqFlagTypes* pFileFlagTypes) const try {
  // Written only when it differs from the field number, the same default Read uses, so a file
  // whose columns follow the field order carries no WhichToken keys.
  if (uwWhichToken != GetFieldNumber()) section.SetInt("WhichToken", uwWhichToken);
  XqField::Write(section, pFileFlagTypes);
}
XQ_CATCH("Write(XqIniSection &section, vecXqFlagTypes *pFlags)", kFieldClass)

XqField* CSVField::Clone() const try { return new CSVField(*this); }
XQ_CATCH("Clone()", kFieldClass)

// ---- CSVLineScanner -----------------------------------------------------------------

void CSVLineScanner::Reset() {
  // m_llLastContent of −1 means no line has content yet, so CSVFile::RecordsFromScan counts 0
  // records.
  m_state = kFieldStart;
  m_bContent = false;
  m_bReturn = false;
  m_bLoneReturn = false;
  m_ullLine = 0;
  m_llLastContent = -1;
  m_ullQuotedBreaks = 0;
}

// Resumes counting at a known line start. Any line other than 0 also turns off Step's first-line
// CR check.
void CSVLineScanner::ResetAt(uint64_t ullLine) {
  Reset();
  m_ullLine = ullLine;
}

// Marks the line as the last with content if any non-CR byte was seen, then moves to field-start
// state on the next line. It always returns true so callers can return it as the end-of-line
// signal.
bool CSVLineScanner::EndLine() {
  if (m_bContent) m_llLastContent = static_cast<int64_t>(m_ullLine);
  ++m_ullLine;
  m_bContent = false;
  m_bReturn = false;
  m_state = kFieldStart;
  return true;
}

// The same transitions as CSVTokenizer::Split; the two must stay in step.
bool CSVLineScanner::Step(char c) {
  if (m_bReturn) {
    m_bReturn = false;
    if (c != '\n') m_bLoneReturn = true;
  }
  // Only the first line tells how lines end; a CR later on is data.
  if (c == '\r' && m_ullLine == 0 && m_state != kInGroup) m_bReturn = true;
  switch (m_state) {
    case kFieldStart:
      if (c == '\n') return EndLine();
      // Leading blanks and empty fields keep the start state. A group character opens a group only
      // at a field start, and only when one is set.
      if (c == ' ' || c == m_cDelimiter) break;
      m_state = (c == m_cGroup && m_cGroup != '\0') ? kInGroup : kUnquoted;
      break;
    case kUnquoted:
      if (c == '\n') return EndLine();
      if (c == m_cDelimiter) m_state = kFieldStart;
      break;
    case kInGroup:
      // Inside a group, an LF does not end the line. It is counted as a quoted break instead,
      // which CSVFile uses to map records to physical lines.
      if (c == m_cGroup)
        m_state = kGroupQuote;
      else if (c == '\n')
        ++m_ullQuotedBreaks;
      break;
    case kGroupQuote:
      if (c == '\n') return EndLine();
      // After a group character, a second one is an escaped group character (back inside), the
      // delimiter ends the field, and anything else is trailing text up to the delimiter, as in
      // Split.
      m_state = c == m_cGroup ? kInGroup : (c == m_cDelimiter ? kFieldStart : kAfterGroup);
      break;
    case kAfterGroup:
      if (c == '\n') return EndLine();
      if (c == m_cDelimiter) m_state = kFieldStart;
      break;
  }
  // A CR alone does not make a line non-empty, so a line holding only CR LF counts as empty.
  if (c != '\r') m_bContent = true;
  return false;
}

// Scans p[i, e), a stretch that Feed cuts before each group character, so it holds none and every
// LF in it ends a line. Each line start is pushed as an absolute offset (ullOffset + index + 1).
// Returns e.
template <class Starts>
size_t CSVLineScanner::FeedStretch(const char* p, size_t i, size_t e, uint64_t ullOffset, Starts& lineStarts) {
  // The first line goes byte by byte, as it tells how lines end.
  while (m_ullLine == 0 && i < e) {
    if (Step(p[i])) lineStarts.push_back(ullOffset + i + 1);
    ++i;
  }
  // Without a group character every LF ends a line, whatever the state: only
  // the line feeds are looked for, sixteen bytes to a comparison.
  size_t ulStart = i;  // where the line being scanned begins in this stretch
  // Checks for content only among the bytes the LF search skipped, stopping at the first non-CR
  // byte. It then ends the line and moves ulStart past the LF.
  auto endLine = [&](size_t j) {
    for (size_t k = ulStart; k < j && !m_bContent; ++k)
      if (p[k] != '\r') m_bContent = true;
    EndLine();
    lineStarts.push_back(ullOffset + j + 1);
    ulStart = j + 1;
  };
  size_t k = i;
#if defined(__SSE2__)
  // Examines 64 bytes per iteration as four 16-byte comparisons. Each set bit of the combined mask
  // marks an LF at k plus its index, and clearing the lowest bit each time takes the line ends in
  // file order.
  const __m128i feed = _mm_set1_epi8('\n');
  auto mask16 = [&](size_t at) {
    return static_cast<uint64_t>(static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at)), feed))));
  };
  for (; k + 64 <= e; k += 64) {
    uint64_t ullMask = mask16(k) | mask16(k + 16) << 16 | mask16(k + 32) << 32 | mask16(k + 48) << 48;
    while (ullMask) {
      endLine(k + static_cast<size_t>(__builtin_ctzll(ullMask)));
      ullMask &= ullMask - 1;
    }
  }
#endif
  // The bytes left over, or all of them without SSE2.
  for (; k < e; ++k)
    if (p[k] == '\n') endLine(k);
  // Resumes at the start of the last, unfinished line, so the state machine sees that line whole.
  // Every earlier line ended at an LF, which EndLine reset.
  i = ulStart;
  // The rest of a line: its state decides whether the next group character
  // opens a group.
  while (i < e) {
    // In unquoted text or trailing text, a run of bytes other than LF, CR and the delimiter cannot
    // change the state, so it is skipped in one step. A pending CR makes the next byte go through
    // Step so that its LF check runs.
    if ((m_state == kUnquoted || m_state == kAfterGroup) && !m_bReturn) {
      size_t j = i;
      while (j < e && p[j] != '\n' && p[j] != '\r' && p[j] != m_cDelimiter) ++j;
      if (j > i) {
        m_bContent = true;
        i = j;
        continue;
      }
    }
    if (Step(p[i])) lineStarts.push_back(ullOffset + i + 1);
    ++i;
  }
  return e;
}

// Scans n bytes at ullOffset and keeps its state between calls, so a file can be fed block by
// block. It stops at the first NUL and returns false, with lines counted only up to that byte.
template <class Starts>
bool CSVLineScanner::Feed(const char* p, size_t n, uint64_t ullOffset, Starts& lineStarts) {
  const void* pNul = std::memchr(p, '\0', n);
  const size_t ulEnd = pNul ? static_cast<size_t>(static_cast<const char*>(pNul) - p) : n;
  size_t i = 0;
  while (i < ulEnd) {
    if (m_state == kInGroup) {
      // Inside a group only the group character matters.
      const void* pEnd = std::memchr(p + i, m_cGroup, ulEnd - i);
      const size_t j = pEnd ? static_cast<size_t>(static_cast<const char*>(pEnd) - p) : ulEnd;
      if (j > i) {
        m_bContent = true;  // already set by the opening group character
        // The LFs up to the group character are quoted breaks, not line ends.
        m_ullQuotedBreaks += static_cast<uint64_t>(std::count(p + i, p + j, '\n'));
        i = j;
        continue;
      }
    } else {
      // Outside a group, the bytes up to the next group character go to FeedStretch. That
      // character is then stepped below, because it may open or close a group.
      size_t q = ulEnd;
      if (m_cGroup != '\0') {
        const void* pGroup = std::memchr(p + i, m_cGroup, ulEnd - i);
        if (pGroup) q = static_cast<size_t>(static_cast<const char*>(pGroup) - p);
      }
      i = FeedStretch(p, i, q, ullOffset, lineStarts);
      if (i == ulEnd) break;
    }
    // p[i] is a group character in both branches, so it goes through the full state machine.
    if (Step(p[i])) lineStarts.push_back(ullOffset + i + 1);
    ++i;
  }
  return pNul == nullptr;
}

// Instantiated for the two containers of starts in use: the line table, and the plain vector that
// operator[] and CSVFile::LoadWindow fill.
template bool CSVLineScanner::Feed(const char*, size_t, uint64_t, CSVLineTable&);
template bool CSVLineScanner::Feed(const char*, size_t, uint64_t, std::vector<uint64_t>&);

// ---- CSVLineTable -------------------------------------------------------------------

CSVLineTable::CSVLineTable(char cDelimiter, char cGroup, Reader reader, Namer namer)
    : m_cDelimiter(cDelimiter), m_cGroup(cGroup), m_reader(std::move(reader)), m_namer(std::move(namer)) {
  assign(1, 0);
}

// The count argument is ignored. The table becomes one line starting at ullStart, which is also
// its only mark and its cached lookup; CSVFile passes 3 after a byte-order mark.
void CSVLineTable::assign(size_t, uint64_t ullStart) {
  m_marks.assign(1, Mark{0, ullStart});
  m_ullLines = 1;
  m_ullLast = ullStart;
  m_found = m_marks[0];
}

std::pair<uint64_t, uint64_t> CSVLineTable::PointBefore(size_t ulLine) const {
  const uint64_t ullLine = ulLine;
  if (ullLine + 1 >= m_ullLines) return {m_ullLines - 1, m_ullLast};
  // The mark before the line, or the line found last when that lies
  // between the two.
  const auto it = std::upper_bound(m_marks.begin(), m_marks.end(), ullLine,
                                   [](uint64_t ullWanted, const Mark& mark) { return ullWanted < mark.ullLine; });
  Mark from = *(it - 1);
  if (m_found.ullLine <= ullLine && m_found.ullLine > from.ullLine) from = m_found;
  return {from.ullLine, from.ullStart};
}

// Finds a line's offset by rescanning forward from PointBefore with a fresh scanner, reading 4 KiB
// blocks through m_reader. The answer becomes m_found, so a later lookup nearby starts from it.
uint64_t CSVLineTable::operator[](size_t ulLine) const {
  const uint64_t ullLine = ulLine;
  const auto [ullFromLine, ullFromStart] = PointBefore(ulLine);
  if (ullFromLine == ullLine) return ullFromStart;
  const Mark from{ullFromLine, ullFromStart};
  CSVLineScanner scanner(m_cDelimiter, m_cGroup);
  scanner.ResetAt(from.ullLine);
  std::vector<uint64_t>& starts = m_scratch;
  // Small blocks: the scan stops soon after the line, which lies within a
  // stretch of marks of the point it starts from.
  char block[4096];
  uint64_t ullAt = from.ullStart;
  uint64_t ullLeft = ullLine - from.ullLine;  // line starts still to pass
  for (;;) {
    const size_t n = m_reader(ullAt, block, sizeof block);
    starts.clear();
    // A read of nothing, or a NUL byte, before the line is reached means the bytes are not those
    // the table counted.
    if (n == 0 || !scanner.Feed(block, n, ullAt, starts))
      XqGenerateException("Line %llu of \"%s\" is no longer where it was counted; the file has changed", kTableClass,
                          static_cast<unsigned long long>(ullLine + 1), m_namer());
    if (starts.size() >= ullLeft) {
      m_found = Mark{ullLine, starts[static_cast<size_t>(ullLeft - 1)]};
      return m_found.ullStart;
    }
    ullLeft -= starts.size();
    ullAt += n;
  }
}

// ---- CSVTokenizer -------------------------------------------------------------------

namespace {

// Reuses the strings of earlier splits, growing the vector only when ulCount reaches its size. The
// vector never shrinks, so the count Split returns, not tokens.size(), tells how many tokens are
// current.
std::string& NextToken(std::vector<std::string>& tokens, uint32_t ulCount) {
  if (ulCount == tokens.size()) tokens.emplace_back();
  std::string& s = tokens[ulCount];
  s.clear();
  return s;
}

}  // namespace

// Splits one line with the same states as CSVLineScanner::Step, with d the delimiter and g the
// group character (0 for none). Returns one more than the number of delimiters outside groups, so
// an empty line gives one empty token.
uint32_t CSVTokenizer::Split(const char* p, size_t n, char d, char g, std::vector<std::string>& tokens) {
  enum { kFieldStart, kUnquoted, kInGroup, kGroupQuote, kAfterGroup } state = kFieldStart;
  uint32_t ulCount = 0;
  std::string* pToken = &NextToken(tokens, ulCount);
  size_t i = 0;
  while (i < n) {
    const char c = p[i];
    switch (state) {
      case kFieldStart:
        // Blanks before a value are dropped; blanks inside or after an unquoted value are kept.
        if (c == ' ') {
          ++i;
        } else if (c == d) {
          pToken = &NextToken(tokens, ++ulCount);
          ++i;
        } else if (c == g && g != '\0') {
          state = kInGroup;
          ++i;
        } else {
          // The index stays put, so this byte is read again as the first of the unquoted value.
          state = kUnquoted;
        }
        break;
      case kUnquoted: {
        // An unquoted value runs to the next delimiter, and group characters inside it are kept as
        // text.
        const void* pEnd = std::memchr(p + i, d, n - i);
        size_t j = pEnd ? static_cast<size_t>(static_cast<const char*>(pEnd) - p) : n;
        pToken->append(p + i, j - i);
        i = j;
        if (i < n) {
          pToken = &NextToken(tokens, ++ulCount);
          state = kFieldStart;
          ++i;
        }
        break;
      }
      case kInGroup: {
        const void* pEnd = std::memchr(p + i, g, n - i);
        size_t j = pEnd ? static_cast<size_t>(static_cast<const char*>(pEnd) - p) : n;
        pToken->append(p + i, j - i);
        i = j;
        if (i < n) {
          state = kGroupQuote;
          ++i;
        }
        break;
      }
      case kGroupQuote:
        if (c == g) {
          pToken->push_back(g);  // a doubled group character is one
          state = kInGroup;
        } else if (c == d) {
          pToken = &NextToken(tokens, ++ulCount);
          state = kFieldStart;
        } else {
          // For example, "ab"cd,x gives the tokens ab and x.
          state = kAfterGroup;
        }
        ++i;
        break;
      case kAfterGroup:
        // Text after a closing group character up to the delimiter is dropped.
        if (c == d) {
          pToken = &NextToken(tokens, ++ulCount);
          state = kFieldStart;
        }
        ++i;
        break;
    }
  }
  // A line that ends inside a group is refused; a line that ends just after a closing group
  // character is not.
  if (state == kInGroup)
    XqGenerateException<XqStringTokenizerException>(
        "A group token has no end delimeter.\nCannot retrieve token as specified.\nPlease correct.\n\n",
        "XqStringTokenizer");
  return ulCount + 1;
}

// The count is zeroed first, so if Split throws, GetToken refuses every index instead of returning
// stale tokens. The text is kept for GetToken's message.
void CSVTokenizer::SetString(const char* pText, size_t ulLength) try {
  m_ulCount = 0;
  m_sText.assign(pText, ulLength);
  m_ulCount = Split(pText, ulLength, m_cDelimiter, m_cGroup, m_tokens);
}
XQ_CATCH("SetString(const char *pText, size_t ulLength)", "CSVTokenizer")

void CSVTokenizer::SetString(const char* sText) try {
  if (!sText) XqGenerateException<XqStringTokenizerException>("Cannot tokenize null string.", "XqStringTokenizer");
  SetString(sText, std::strlen(sText));
}
XQ_CATCH("SetString(const char *sText)", "CSVTokenizer")

const std::string& CSVTokenizer::GetToken(uint32_t i) const try {
  // The delimiter is made into a one-character string for the message.
  if (i >= m_ulCount) {
    const char sDelimiter[2] = {m_cDelimiter, '\0'};
    XqGenerateException<XqStringTokenizerException>("No token %d in \"%s\" with delimiter \"%s\"", "XqStringTokenizer",
                                                    static_cast<int>(i), m_sText.c_str(), sDelimiter);
  }
  return m_tokens[i];
}
XQ_CATCH("GetToken(unsigned long i)", "CSVTokenizer")

// ---- CSVFileDescriptor --------------------------------------------------------------

namespace {

// NUL, CR, LF and the group character already have other meanings in the scanner and in Split, so
// none of them can serve as the delimiter.
char CheckedDelimiter(char cDelimiter, char cGroup) {
  if (cDelimiter == '\0' || cDelimiter == '\n' || cDelimiter == '\r' || cDelimiter == cGroup)
    XqGenerateException("The delimiter (code %d) must be a character other than NUL, CR, LF and the group character",
                        kDescriptorClass, static_cast<int>(static_cast<unsigned char>(cDelimiter)));
  return cDelimiter;
}

// A group character of NUL is allowed and means no grouping. A blank is refused because field
// starts skip blanks before testing for the group character.
char CheckedGroup(char cGroup) {
  if (cGroup == '\n' || cGroup == '\r' || cGroup == ' ')
    XqGenerateException("The group character (code %d) must not be a blank, CR or LF", kDescriptorClass,
                        static_cast<int>(static_cast<unsigned char>(cGroup)));
  return cGroup;
}

}  // namespace

// Both characters are checked in the initializer list, before the tokenizer is built from them.
CSVFileDescriptor::CSVFileDescriptor(char cDelimiter, char cGroup, const char* sDateFormat, const char* sTimeFormat)
try : tokenizer(CheckedDelimiter(cDelimiter, cGroup), CheckedGroup(cGroup)),
      dateFilter(sDateFormat),
      timeFilter(sTimeFormat) {
}
XQ_CATCH("Constructor(char cDelimiter, char cGroup, const char *sDateFormat, const char *sTimeFormat)",
         kDescriptorClass)

CSVFileDescriptor::~CSVFileDescriptor() = default;

// Builds the field-to-column and column-to-field maps and requires a permutation: each column is
// below n and read by one field only. 0xFFFF marks a column not yet taken. For example, columns 1,
// 0, 2 for three fields give columnToField {1, 0, 2}, which is not the identity.
void CSVFileDescriptor::SetupSwapVectors(const vecXqFieldVector& fields) try {
  const size_t n = fields.size();
  m_bIdentity = false;  // until the maps are whole
  fieldToColumn.assign(n, 0);
  columnToField.assign(n, 0xFFFF);
  for (size_t i = 0; i < n; ++i) {
    const CSVField* pField = dynamic_cast<const CSVField*>(fields.Base::operator[](i));
    if (!pField) XqGenerateException("CSV files require CSV fields", kDescriptorClass);
    const uint16_t uwColumn = pField->GetWhichToken();
    // Only a permutation of the columns lets a line be read and written back.
    if (uwColumn >= n)
      XqGenerateException("Field \"%s\" reads column %u, but the file has only %u fields", kDescriptorClass,
                          pField->GetName(), static_cast<unsigned>(uwColumn), static_cast<unsigned>(n));
    if (columnToField[uwColumn] != 0xFFFF)
      XqGenerateException("Fields \"%s\" and \"%s\" both read column %u", kDescriptorClass,
                          fields.Base::operator[](columnToField[uwColumn])->GetName(), pField->GetName(),
                          static_cast<unsigned>(uwColumn));
    fieldToColumn[i] = uwColumn;
    columnToField[uwColumn] = static_cast<uint16_t>(i);
  }
  // The identity flag is set only after the maps are complete, and only if each field reads the
  // column with its own index.
  m_bIdentity = true;
  for (size_t i = 0; i < n; ++i)
    if (fieldToColumn[i] != i) m_bIdentity = false;
}
XQ_CATCH("SetupSwapVectors(vecXqFieldVector &fields)", kDescriptorClass)

uint16_t CSVFileDescriptor::GetFieldOfColumn(uint16_t uwColumn) const try {
  // An out-of-range column throws rather than reading past the map.
  if (uwColumn >= columnToField.size())
    XqGenerateException("Index %d out of range; array is from %d to %d", "XqVector", static_cast<int>(uwColumn), 0,
                        static_cast<int>(columnToField.size()) - 1);
  return columnToField[uwColumn];
}
XQ_CATCH("GetFieldOfColumn(unsigned short uwColumn)", kDescriptorClass)

uint16_t CSVFileDescriptor::GetColumnOfField(uint16_t uwField) const try {
  if (uwField >= fieldToColumn.size())
    XqGenerateException("Index %d out of range; array is from %d to %d", "XqVector", static_cast<int>(uwField), 0,
                        static_cast<int>(fieldToColumn.size()) - 1);
  return fieldToColumn[uwField];
}
XQ_CATCH("GetColumnOfField(unsigned short uwField)", kDescriptorClass)

void CSVFileDescriptor::TextToDate(const char* sText, XqDate& date) const try {
  // Text and dates convert through the filters built from the formats given to the constructor.
  dateFilter.UnfilterTimestamp(date.GetTimestamp(), sText);
}
XQ_CATCH("TextToDate(const char *sText, XqDate &date)", kDescriptorClass)

void CSVFileDescriptor::TextToTime(const char* sText, XqTime& time) const try {
  timeFilter.UnfilterTimestamp(time.GetTimestamp(), sText);
}
XQ_CATCH("TextToTime(const char *sText, XqTime &time)", kDescriptorClass)

void CSVFileDescriptor::DateToText(const XqDate& date, char* sOutput, uint16_t usSize) const try {
  dateFilter.FilterTimestamp(sOutput, usSize, date.GetTimestamp());
}
XQ_CATCH("DateToText(XqDate &date, char *sOutput, unsigned short usSize)", kDescriptorClass)

void CSVFileDescriptor::TimeToText(const XqTime& time, char* sOutput, uint16_t usSize) const try {
  timeFilter.FilterTimestamp(sOutput, usSize, time.GetTimestamp());
}
XQ_CATCH("TimeToText(XqTime &time, char *sOutput, unsigned short usSize)", kDescriptorClass)
