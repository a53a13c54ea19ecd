#include "xqstringfilter.h"

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "xqini.h"
#include "xqprogress.h"
#include "xqstream.h"

namespace {

const char kClass[] = "XqStringFilter";

const char* const kSyntaxMessages[] = {"",
                                       "Empty picture string",
                                       "Unsupported option",
                                       "Invalid group syntax",
                                       "Invalid literal sequence",
                                       "Invalid optional syntax",
                                       "Invalid repeat syntax"};

constexpr unsigned char kCodeFilterError = 7;
constexpr unsigned char kCodeUnfilterMismatch = 8;

bool IsPlaceholder(char c) { return c == '#' || c == '?' || c == '&' || c == '@' || c == '!'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
char ToUpper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

// The picture scanned once: which characters a ';' makes literal, and which
// are the ';' that do so. Everything else is "plain": it has its picture meaning.
struct Scan {
  explicit Scan(const std::string& s) : escaped(s.size(), false), escaper(s.size(), false) {
    for (size_t i = 0; i < s.size();) {
      if (s[i] == ';') {
        escaper[i] = true;
        if (i + 1 < s.size()) {
          escaped[i + 1] = true;
        } else {
          dangling = true;
        }
        i += 2;
      } else {
        ++i;
      }
    }
  }
  bool Plain(size_t i) const { return !escaped[i] && !escaper[i]; }

  std::vector<bool> escaped;
  std::vector<bool> escaper;
  bool dangling = false;
};

// The index after the group that opens at i ('{'), nesting respected;
// npos when it never closes.
size_t GroupEnd(const std::string& s, const Scan& scan, size_t i) {
  uint32_t depth = 0;
  for (size_t k = i; k < s.size(); ++k) {
    if (!scan.Plain(k)) continue;
    if (s[k] == '{') ++depth;
    if (s[k] == '}' && --depth == 0) return k + 1;
  }
  return std::string::npos;
}

// One walk of a picture over a value (filtering) or a display text
// (unfiltering). The picture carries an appended '}' that ends the outermost
// sequence.
class PictureWalk {
 public:
  PictureWalk(const XqStringFilter& filter, const std::string& picture, const char* sInput, bool bUnfilter,
              void (XqStringFilter::*thrower)(const char*, const char*, unsigned char) const)
      : m_filter(filter), m_pic(picture), m_scan(picture), m_in(sInput), m_inLength(std::strlen(sInput)),
        m_bUnfilter(bUnfilter), m_thrower(thrower) {}

  // Walks from i to the '}' that ends this sequence; returns the index after it.
  size_t Sequence(size_t i) {
    for (;;) {
      if (i >= m_pic.size()) Fail(kCodeFilterError);
      const char c = m_pic[i];
      if (!m_scan.Plain(i)) {
        i = One(i);
        continue;
      }
      switch (c) {
        case '}': return i + 1;
        case '{': i = Sequence(i + 1); break;
        case ']': ++i; break;
        case '*': i = Repeat(i); break;
        case '[': {
          // The optional part is taken when the whole rest matches with it.
          const size_t uOut = m_out.size();
          const size_t uPos = m_pos;
          try {
            return Sequence(i + 1);
          } catch (XqStringException&) {
            m_out.resize(uOut);
            m_pos = uPos;
            i = AfterOptional(i + 1);
          }
          break;
        }
        default: i = One(i); break;
      }
    }
  }

  const std::string& Output() const { return m_out; }
  bool InputLeft() const { return m_pos < m_inLength; }

 private:
  [[noreturn]] void Fail(unsigned char ucCode) {
    const char* sMessage = (ucCode == kCodeFilterError && !m_bUnfilter) ? "Filter Error" : "Unfilter Error";
    (m_filter.*m_thrower)(sMessage, kClass, ucCode);
    __builtin_unreachable();
  }

  // One picture character (or ';' and its literal) at i; returns the index after it.
  size_t One(size_t i) {
    char c = m_pic[i];
    size_t uNext = i + 1;
    bool bLiteral = !m_scan.Plain(i) || !IsPlaceholder(c);
    if (m_scan.escaper[i]) {
      c = m_pic[i + 1];
      uNext = i + 2;
      bLiteral = true;
    }
    const bool bHave = m_pos < m_inLength;
    const char v = bHave ? m_in[m_pos] : '\0';
    const unsigned char ucMismatch = m_bUnfilter ? kCodeUnfilterMismatch : kCodeFilterError;
    if (bLiteral) {
      if (m_bUnfilter) {
        if (!bHave || v != c) Fail(kCodeUnfilterMismatch);
        ++m_pos;
      } else {
        m_out.push_back(c);
      }
      return uNext;
    }
    if (!bHave) Fail(ucMismatch);
    switch (c) {
      case '#':
        if (!IsDigit(v)) Fail(ucMismatch);
        m_out.push_back(v);
        break;
      case '?':
        if (!IsLetter(v)) Fail(ucMismatch);
        m_out.push_back(v);
        break;
      case '&':
        if (!IsLetter(v)) Fail(ucMismatch);
        m_out.push_back(m_bUnfilter ? v : ToUpper(v));
        break;
      case '@': m_out.push_back(v); break;
      case '!': m_out.push_back(m_bUnfilter ? v : ToUpper(v)); break;
    }
    ++m_pos;
    return uNext;
  }

  // The item at j (a group or one picture character); returns the index after it.
  size_t Item(size_t j) {
    if (m_scan.Plain(j) && m_pic[j] == '{') return Sequence(j + 1);
    return One(j);
  }

  size_t ItemEnd(size_t j) const {
    if (m_scan.Plain(j) && m_pic[j] == '{') {
      const size_t e = GroupEnd(m_pic, m_scan, j);
      return e == std::string::npos ? m_pic.size() : e;
    }
    return m_scan.escaper[j] ? j + 2 : j + 1;
  }

  size_t Repeat(size_t i) {
    size_t j = i + 1;
    bool bCounted = false;
    uint32_t ulCount = 0;
    for (; j < m_pic.size() && IsDigit(m_pic[j]) && m_scan.Plain(j); ++j) {
      bCounted = true;
      if (ulCount <= XqStringFilter::kMaxRepeatCount) ulCount = ulCount * 10 + static_cast<uint32_t>(m_pic[j] - '0');
    }
    if (j >= m_pic.size()) Fail(kCodeFilterError);
    if (bCounted) {
      for (uint32_t k = 0; k < ulCount; ++k) Item(j);
    } else {
      // An item that takes nothing (a literal while filtering) would repeat
      // for ever: the repeat ends after the first such round.
      while (m_pos < m_inLength) {
        const size_t uBefore = m_pos;
        Item(j);
        if (m_pos == uBefore) break;
      }
    }
    return ItemEnd(j);
  }

  // The index after the ']' that closes the optional part opened before k.
  size_t AfterOptional(size_t k) const {
    for (; k < m_pic.size(); ++k)
      if (m_scan.Plain(k) && m_pic[k] == ']') return k + 1;
    return m_pic.size();
  }

  const XqStringFilter& m_filter;
  const std::string& m_pic;
  Scan m_scan;
  const char* m_in;
  size_t m_inLength;
  size_t m_pos = 0;
  std::string m_out;
  bool m_bUnfilter;
  void (XqStringFilter::*m_thrower)(const char*, const char*, unsigned char) const;
};

}  // namespace

XqStringFilter::XqStringFilter() = default;

XqStringFilter::XqStringFilter(const XqStringFilter& other) = default;

XqStringFilter& XqStringFilter::operator=(const XqStringFilter& other) = default;

XqStringFilter::~XqStringFilter() = default;

XqFilter* XqStringFilter::Clone() const { return new XqStringFilter(*this); }

void XqStringFilter::ThrowStringException(const char* sMessage, const char* sClassName, unsigned char ucCode) const {
  XqStringException e;
  e.SetMessage("%s", sMessage);
  e.SetClassName(sClassName);
  e.SetCode(ucCode);
  throw e;
}

unsigned char XqStringFilter::CheckPictureSyntax(const char* sPicture) {
  if (sPicture == nullptr || sPicture[0] == '\0') return 1;
  const std::string s(sPicture);
  const Scan scan(s);
  const size_t n = s.size();

  for (size_t i = 0; i < n; ++i)
    if (s[i] == ',' && scan.Plain(i)) return 2;

  if (scan.dangling) return 4;

  // Groups: the k-th '{' pairs with the k-th '}'.
  std::vector<size_t> opens, closes;
  for (size_t i = 0; i < n; ++i) {
    if (!scan.Plain(i)) continue;
    if (s[i] == '{') opens.push_back(i);
    if (s[i] == '}') closes.push_back(i);
  }
  if (opens.size() != closes.size()) return 3;
  for (size_t k = 0; k < opens.size(); ++k) {
    const size_t a = opens[k], b = closes[k];
    if (b < a || b - a < 2) return 3;
    if (scan.Plain(a + 1) && (s[a + 1] == '}' || s[a + 1] == ']')) return 3;
    if (scan.Plain(b - 1) && s[b - 1] == '[') return 3;
  }
  // Nesting is walked recursively, so its depth is bounded.
  uint32_t depth = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!scan.Plain(i)) continue;
    if (s[i] == '{' && ++depth > kMaxGroupDepth) return 3;
    if (s[i] == '}' && depth > 0) --depth;
  }

  size_t uOpen = std::string::npos, uClose = std::string::npos;
  size_t uOpens = 0, uCloses = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!scan.Plain(i)) continue;
    if (s[i] == '[') {
      ++uOpens;
      uOpen = i;
    }
    if (s[i] == ']') {
      ++uCloses;
      uClose = i;
    }
  }
  if (uOpens != 0 || uCloses != 0) {
    if (uOpens != 1 || uCloses != 1 || uClose < uOpen || uClose - uOpen < 2) return 5;
  }

  for (size_t i = 0; i < n; ++i) {
    if (!scan.Plain(i) || s[i] != '*') continue;
    size_t j = i + 1;
    uint32_t ulCount = 0;
    for (; j < n && IsDigit(s[j]) && scan.Plain(j); ++j) {
      ulCount = ulCount * 10 + static_cast<uint32_t>(s[j] - '0');
      if (ulCount > kMaxRepeatCount) return 6;
    }
    if (j >= n) return 6;
    const char c = s[j];
    if (scan.escaper[j]) {
      if (j + 2 != n) return 6;  // an escaped literal is allowed as the last picture character
      continue;
    }
    if (IsPlaceholder(c)) continue;
    if (c == '{') {
      const size_t e = GroupEnd(s, scan, j);
      if (e == std::string::npos || n - e > 1) return 6;
      bool bPlaceholder = false;
      for (size_t k = j + 1; k + 1 < e; ++k) {
        if (!scan.Plain(k)) continue;
        if (IsPlaceholder(s[k])) bPlaceholder = true;
        if (s[k] == '[' || s[k] == ']') return 6;
      }
      if (!bPlaceholder) return 6;
      continue;
    }
    const bool bStructural = c == '*' || c == '[' || c == ']' || c == '}';
    if (j + 1 != n || bStructural) return 6;
  }
  return 0;
}

void XqStringFilter::SetMissingString(const char* sMissing) try {
  if (sMissing == nullptr) XqGenerateException("Null pointer passed in", kClass);
  m_sMissing = sMissing;
}
XQ_CATCH("SetMissingString(char *sMissing)", kClass)

void XqStringFilter::SetPictureString(const char* sPicture) try {
  if (sPicture == nullptr) XqGenerateException("Null pointer passed in", kClass);
  const unsigned char ucCode = CheckPictureSyntax(sPicture);
  if (ucCode != 0) ThrowStringException(kSyntaxMessages[ucCode], kClass, ucCode);
  m_sPicture = sPicture;
}
XQ_CATCH("SetPictureString(char *sPicture)", kClass)

void XqStringFilter::Walk(XqString& value, bool bUnfilter) const {
  // The '}' ends the outermost sequence; it goes on a copy, so the picture
  // itself is never changed, also when the walk fails.
  const std::string picture = std::string(m_sPicture.GetCString()) + '}';
  PictureWalk walk(*this, picture, value.GetCString(), bUnfilter, &XqStringFilter::ThrowStringException);
  walk.Sequence(0);
  if (walk.InputLeft()) XqGenerateException("Filter Error", kClass);
  value = walk.Output().c_str();
}

void XqStringFilter::FilterValue(XqString& value) const try {
  if (value.IsEmpty()) {
    value = m_sMissing;
    return;
  }
  Walk(value, false);
}
XQ_CATCH("FilterValue(XqString &value)", kClass)

void XqStringFilter::UnfilterValue(XqString& value) const try {
  if (value == m_sMissing) {
    value.Clear();
    return;
  }
  Walk(value, true);
}
XQ_CATCH("UnfilterValue(XqString &value)", kClass)

void XqStringFilter::Read(XqIniSection& section, XqProgressInterface& progress) try {
  progress.Start();
  SetMissingString(section.GetString("Missing String", ""));
  SetPictureString(section.GetString("Picture String Filter", ""));
  progress.SetPosition(progress.GetMaximum());
  progress.Finish();
}
XQ_CATCH("Read(XqIniSection &section, XqProgressInterface &progress)", kClass)

void XqStringFilter::Write(XqIniSection& section, XqProgressInterface& progress) const try {
  progress.Start();
  section.SetString("Missing String", m_sMissing.GetCString());
  section.SetString("Picture String Filter", m_sPicture.GetCString());
  progress.SetPosition(progress.GetMaximum());
  progress.Finish();
}
XQ_CATCH("Write(XqIniSection &section, XqProgressInterface &progress)", kClass)

void XqStringFilter::Read(XqInputStreamInterface& in, XqProgressInterface& progress) try {
  progress.Start();
  if (in.ReadXqHeader(kStreamTag) != kStreamVersion) XqGenerateException("Invalid xqfilter header information", kClass);
  XqString sText;
  sText.Read(in);
  SetMissingString(sText.GetCString());
  sText.Read(in);
  SetPictureString(sText.GetCString());
  progress.SetPosition(progress.GetMaximum());
  progress.Finish();
}
XQ_CATCH("Read(XqInputStreamInterface &in, XqProgressInterface &progress)", kClass)

void XqStringFilter::Write(XqOutputStreamInterface& out, XqProgressInterface& progress) const try {
  progress.Start();
  out.WriteXqHeader(kStreamTag, kStreamVersion);
  out.WriteCString(m_sMissing.GetCString());
  out.WriteCString(m_sPicture.GetCString());
  progress.SetPosition(progress.GetMaximum());
  progress.Finish();
}
XQ_CATCH("Write(XqOutputStreamInterface &out, XqProgressInterface &progress)", kClass)

void XqStringFilter::Read(XqIniSection* pIniSection) try {
  if (pIniSection == nullptr) XqGenerateException("null pointer: pIniSection", kClass);
  Read(*pIniSection, gXqNullProgress);
}
XQ_CATCH("Read(XqIniSection *pIniSection)", kClass)

void XqStringFilter::Write(XqIniSection* pIniSection) const try {
  if (pIniSection == nullptr) XqGenerateException("null pointer: pIniSection", kClass);
  Write(*pIniSection, gXqNullProgress);
}
XQ_CATCH("Write(XqIniSection *pIniSection)", kClass)
