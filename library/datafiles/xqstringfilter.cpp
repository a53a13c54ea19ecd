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

bool SameIgnoringCase(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ToUpper(a[i]) != ToUpper(b[i])) return false;
  return true;
}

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
//
// The walk passes its continuation along (what follows the end of the current
// group or repeat round), so that a choice can be tried against the whole
// rest of the picture: the optional part when filtering and unfiltering, and
// when unfiltering also how many rounds an unbounded repeat takes (the
// display text of "##[*!a]" for 12 is "12a": the repeat must leave the "a" to
// the literal after it). The work is bounded: a round that takes nothing
// repeats identically, so its output is copied instead of walked again; a
// text longer than kMaxDisplayLength is refused; and a walk that exceeds its
// step budget, which grows with picture length times text length, gives up.
// A shown text that the search cannot read back within its budget is read
// from the shapes of the displays instead (ValueFromShapes below).
class PictureWalk {
 public:
  PictureWalk(const std::string& picture, const char* sInput, bool bUnfilter)
      : m_pic(picture), m_scan(picture), m_in(sInput), m_inLength(std::strlen(sInput)), m_bUnfilter(bUnfilter),
        m_ullBudget(kBaseSteps + kStepsPerCell * (picture.size() + 1) * (m_inLength + 1)) {}

  // True when the whole picture matched the whole input.
  bool Run() {
    if (m_inLength > kMaxDisplayLength) return Fail(kCodeFilterError);
    if (!m_bUnfilter) return Walk(0, nullptr);
    // Unfiltering searches twice, each with half the steps: with the most
    // rounds of each unbounded repeat first (the repeat took every value
    // character that was left, so its rounds usually run to the literals
    // after it), then with the fewest first (when those literals are
    // characters the repeat could take as well, as in "*?a").
    const uint64_t ullHalf = m_ullBudget / 2;
    for (bool bFewest : {false, true}) {
      m_bFewestFirst = bFewest;
      m_ullBudget = m_ullSteps + ullHalf;
      m_bExhausted = false;
      m_pos = 0;
      m_out.clear();
      m_uDepth = 0;
      if (Walk(0, nullptr)) {
        m_bVerified = true;
        return true;
      }
    }
    if (!m_bHaveFirst) return false;
    m_out = m_sFirst;
    return true;
  }
  // Unfiltering: true when the value read shows as the text again.
  bool Verified() const { return m_bVerified; }

  // The shape of a filter walk for a value of n characters, whatever they
  // are: placeholders take any character and note which value character they
  // show. The walk fails once it shows more than ulLimit characters; with
  // bSkipOptional the optional part is left out.
  void SetShape(size_t ulLimit, bool bSkipOptional) {
    m_bShape = true;
    m_ulShapeLimit = ulLimit;
    m_bSkipOptional = bSkipOptional;
  }
  // Per shown character: the value character it shows, or -1 for a literal.
  const std::vector<int32_t>& Sources() const { return m_src; }

  const std::string& Output() const { return m_out; }
  unsigned char FailureCode() const { return m_ucFailure; }
  bool FailedOnLeftover() const { return m_bLeftover; }

  // The longest text a walk reads or builds: far beyond any field, and short
  // enough for the nested rounds of a repeated group on the stack.
  static constexpr size_t kMaxDisplayLength = 1024;

 private:
  static constexpr uint64_t kBaseSteps = 20000;
  static constexpr uint64_t kStepsPerCell = 8;
  // Nested groups and rounds of repeated groups: every nested round but the
  // last of a repeat takes an input character, so this is never reached
  // within the text limit; it guards the stack all the same.
  static constexpr uint32_t kMaxDepth = kMaxDisplayLength + 2 * XqStringFilter::kMaxGroupDepth + 16;

  enum class Kind { kGroup, kCounted, kUncounted };
  // What to do when the current group or repeat round ends.
  struct Frame {
    Kind kind;
    size_t item;       // repeats: where the item begins
    size_t after;      // where the walk goes on afterwards
    uint32_t left;     // counted repeats: rounds still to do after this one
    size_t startPos;   // the input position when this round began
    size_t outStart;   // the output length when this round began
    const Frame* next;
  };

  bool Fail(unsigned char ucCode) {
    m_ucFailure = ucCode;
    m_bLeftover = false;
    return false;
  }

  bool Step() {
    if (++m_ullSteps > m_ullBudget) {
      m_bExhausted = true;
      return false;
    }
    return true;
  }

  // Walks from i to the end of the current sequence and then the continuation.
  bool Walk(size_t i, const Frame* k) {
    for (;;) {
      if (m_bExhausted || !Step()) return Fail(kCodeFilterError);
      if (i >= m_pic.size()) return Fail(kCodeFilterError);
      const char c = m_pic[i];
      if (!m_scan.Plain(i)) {
        if (!One(i, i)) return false;
        continue;
      }
      switch (c) {
        case '}': return Resume(k);
        case '{': {
          const size_t e = GroupEnd(m_pic, m_scan, i);
          const Frame group{Kind::kGroup, i, e == std::string::npos ? m_pic.size() : e, 0, m_pos, m_out.size(), k};
          return Nested([&] { return Walk(i + 1, &group); });
        }
        case ']': ++i; break;
        case '*': return Repeat(i, k);
        case '[': {
          if (m_bSkipOptional) {
            i = AfterOptional(i + 1);
            break;
          }
          // The optional part is taken when the whole rest matches with it.
          const size_t uOut = m_out.size();
          const size_t uPos = m_pos;
          if (Walk(i + 1, k)) return true;
          if (m_bExhausted) return false;
          m_out.resize(uOut);
          if (m_bShape) m_src.resize(uOut);
          m_pos = uPos;
          i = AfterOptional(i + 1);
          break;
        }
        default:
          if (!One(i, i)) return false;
          break;
      }
    }
  }

  template <class F>
  bool Nested(F&& f) {
    if (m_uDepth >= kMaxDepth) {
      m_bExhausted = true;
      return Fail(kCodeFilterError);
    }
    ++m_uDepth;
    const bool b = f();
    --m_uDepth;
    return b;
  }

  // The end of a group or of a repeat round.
  bool Resume(const Frame* k) {
    if (k == nullptr) {
      // The end of the picture: the whole input must have been used.
      if (m_pos < m_inLength) {
        m_ucFailure = kCodeFilterError;
        m_bLeftover = true;
        return false;
      }
      if (!m_bUnfilter) return true;
      // Unfiltering takes the first reading whose value shows as this text
      // again (case aside: the display may have raised it); failing that,
      // the first reading found at all.
      if (!m_bHaveFirst) {
        m_bHaveFirst = true;
        m_sFirst = m_out;
      }
      PictureWalk check(m_pic, m_out.c_str(), false);
      const bool bShows = check.Run() && SameIgnoringCase(check.Output(), m_in);
      m_ullSteps += check.m_ullSteps;
      if (bShows) return true;
      m_ucFailure = kCodeUnfilterMismatch;
      m_bLeftover = false;
      return false;
    }
    if (k->kind == Kind::kGroup) return Walk(k->after, k->next);
    const bool bProgress = m_pos != k->startPos;
    if (k->kind == Kind::kCounted) {
      if (k->left == 0) return Walk(k->after, k->next);
      if (!bProgress) {
        // Every round still to come would do exactly what this one did.
        if (!CopyRounds(k->outStart, k->left)) return false;
        return Walk(k->after, k->next);
      }
      const Frame f{Kind::kCounted, k->item, k->after, k->left - 1, m_pos, m_out.size(), k->next};
      return Round(f);
    }
    // Unbounded: rounds while the input lasts and each round takes something.
    if (!bProgress || m_pos >= m_inLength) return Walk(k->after, k->next);
    const Frame f{Kind::kUncounted, k->item, k->after, 0, m_pos, m_out.size(), k->next};
    if (!m_bUnfilter) return Round(f);
    return StopOrRound(f);
  }

  // Unfiltering an unbounded repeat of a group: another round or the rest,
  // in the order of the search.
  bool StopOrRound(const Frame& f) {
    const size_t uOut = m_out.size();
    const size_t uPos = m_pos;
    if (m_bFewestFirst ? Walk(f.after, f.next) : Round(f)) return true;
    if (m_bExhausted) return false;
    m_out.resize(uOut);
    m_pos = uPos;
    return m_bFewestFirst ? Round(f) : Walk(f.after, f.next);
  }

  // One round of a repeat's item (a group or one picture character), then the frame.
  bool Round(const Frame& f) {
    if (IsGroup(f.item)) return Nested([&] { return Walk(f.item + 1, &f); });
    size_t uNext;
    if (!One(f.item, uNext)) return false;
    return Resume(&f);
  }

  bool CopyRounds(size_t uOutStart, uint32_t ulRounds) {
    const size_t uDelta = m_out.size() - uOutStart;
    if (uDelta == 0) return true;
    if (uDelta * ulRounds > kMaxDisplayLength || m_out.size() + uDelta * ulRounds > kMaxDisplayLength)
      return Fail(kCodeFilterError);
    if (m_bShape && m_out.size() + uDelta * ulRounds > m_ulShapeLimit) return Fail(kCodeFilterError);
    const std::string sRound = m_out.substr(uOutStart);
    for (uint32_t r = 0; r < ulRounds; ++r) m_out += sRound;
    if (m_bShape) {
      // Rounds that take nothing show literals only.
      m_src.resize(m_out.size(), -1);
    }
    return true;
  }

  bool IsGroup(size_t j) const { return m_scan.Plain(j) && m_pic[j] == '{'; }

  // A repeat at i: "*", an optional count, an item.
  bool Repeat(size_t i, const Frame* k) {
    size_t j = i + 1;
    bool bCounted = false;
    uint32_t ulCount = 0;
    for (; j < m_pic.size() && IsDigit(m_pic[j]) && m_scan.Plain(j); ++j) {
      bCounted = true;
      if (ulCount <= XqStringFilter::kMaxRepeatCount) ulCount = ulCount * 10 + static_cast<uint32_t>(m_pic[j] - '0');
    }
    if (j >= m_pic.size()) return Fail(kCodeFilterError);
    const size_t e = ItemEnd(j);
    if (bCounted) {
      if (ulCount == 0) return Walk(e, k);
      if (!IsGroup(j)) {
        // One character n times, without a round each.
        for (uint32_t r = 0; r < ulCount; ++r) {
          const size_t uPos = m_pos, uOut = m_out.size();
          size_t uNext;
          if (!One(j, uNext)) return false;
          if (m_pos == uPos && !CopyRounds(uOut, ulCount - r - 1)) return false;
          if (m_pos == uPos) break;
          if (!Step()) return Fail(kCodeFilterError);
        }
        return Walk(e, k);
      }
      const Frame f{Kind::kCounted, j, e, ulCount - 1, m_pos, m_out.size(), k};
      return Round(f);
    }
    if (m_pos >= m_inLength) return Walk(e, k);
    if (!IsGroup(j)) return RepeatOne(j, e, k);
    const Frame f{Kind::kUncounted, j, e, 0, m_pos, m_out.size(), k};
    if (!m_bUnfilter) return Round(f);
    return StopOrRound(f);
  }

  // An unbounded repeat of one character. Filtering: every value character
  // that is left. Unfiltering: as many as the rest of the picture allows, or
  // as few, in the order of the search.
  bool RepeatOne(size_t j, size_t e, const Frame* k) {
    if (!m_bUnfilter) {
      while (m_pos < m_inLength) {
        if (!Step()) return Fail(kCodeFilterError);
        const size_t uPos = m_pos;
        size_t uNext;
        if (!One(j, uNext)) return false;  // the value must fit every round
        if (m_pos == uPos) break;          // a literal takes nothing: once is enough
      }
      return Walk(e, k);
    }
    if (m_bFewestFirst) {
      for (;;) {
        const size_t uPos = m_pos;
        const size_t uOut = m_out.size();
        if (Walk(e, k)) return true;
        if (m_bExhausted) return false;
        m_pos = uPos;
        m_out.resize(uOut);
        if (m_pos >= m_inLength || !Step()) return false;
        size_t uNext;
        if (!One(j, uNext) || m_pos == uPos) return false;
      }
    }
    std::vector<std::pair<size_t, size_t>> marks;  // input position and output length after each round
    marks.emplace_back(m_pos, m_out.size());
    while (m_pos < m_inLength) {
      if (!Step()) return Fail(kCodeFilterError);
      const size_t uPos = m_pos;
      size_t uNext;
      if (!One(j, uNext) || m_pos == uPos) break;
      marks.emplace_back(m_pos, m_out.size());
    }
    for (size_t r = marks.size(); r-- > 0;) {
      m_pos = marks[r].first;
      m_out.resize(marks[r].second);
      if (Walk(e, k)) return true;
      if (m_bExhausted) return false;
    }
    return false;
  }

  // One picture character (or ';' and its literal) at i; uNext gets the index after it.
  bool One(size_t i, size_t& uNext) {
    char c = m_pic[i];
    uNext = i + 1;
    bool bLiteral = !m_scan.Plain(i) || !IsPlaceholder(c);
    if (m_scan.escaper[i]) {
      c = m_pic[i + 1];
      uNext = i + 2;
      bLiteral = true;
    }
    const bool bHave = m_pos < m_inLength;
    const char v = bHave ? m_in[m_pos] : '\0';
    const unsigned char ucMismatch = m_bUnfilter ? kCodeUnfilterMismatch : kCodeFilterError;
    if (m_out.size() >= kMaxDisplayLength) return Fail(kCodeFilterError);
    if (m_bShape && m_out.size() >= m_ulShapeLimit) return Fail(kCodeFilterError);
    if (bLiteral) {
      if (m_bUnfilter) {
        if (!bHave || v != c) return Fail(kCodeUnfilterMismatch);
        ++m_pos;
      } else {
        m_out.push_back(c);
        if (m_bShape) m_src.push_back(-1);
      }
      return true;
    }
    if (!bHave) return Fail(ucMismatch);
    if (m_bShape) {
      m_out.push_back(v);
      m_src.push_back(static_cast<int32_t>(m_pos));
      ++m_pos;
      return true;
    }
    switch (c) {
      case '#':
        if (!IsDigit(v)) return Fail(ucMismatch);
        m_out.push_back(v);
        break;
      case '?':
        if (!IsLetter(v)) return Fail(ucMismatch);
        m_out.push_back(v);
        break;
      case '&':
        if (!IsLetter(v)) return Fail(ucMismatch);
        m_out.push_back(m_bUnfilter ? v : ToUpper(v));
        break;
      case '@': m_out.push_back(v); break;
      case '!': m_out.push_back(m_bUnfilter ? v : ToUpper(v)); break;
    }
    ++m_pos;
    return true;
  }

  size_t ItemEnd(size_t j) const {
    if (IsGroup(j)) {
      const size_t e = GroupEnd(m_pic, m_scan, j);
      return e == std::string::npos ? m_pic.size() : e;
    }
    return m_scan.escaper[j] ? j + 2 : j + 1;
  }

  // The index after the ']' that closes the optional part opened before k.
  size_t AfterOptional(size_t k) const {
    for (; k < m_pic.size(); ++k)
      if (m_scan.Plain(k) && m_pic[k] == ']') return k + 1;
    return m_pic.size();
  }

  const std::string& m_pic;
  Scan m_scan;
  const char* m_in;
  size_t m_inLength;
  size_t m_pos = 0;
  std::string m_out;
  bool m_bUnfilter;
  uint64_t m_ullBudget;
  uint64_t m_ullSteps = 0;
  uint32_t m_uDepth = 0;
  bool m_bExhausted = false;
  unsigned char m_ucFailure = kCodeFilterError;
  bool m_bLeftover = false;
  bool m_bHaveFirst = false;
  std::string m_sFirst;
  bool m_bFewestFirst = false;
  bool m_bVerified = false;
  bool m_bShape = false;
  bool m_bSkipOptional = false;
  size_t m_ulShapeLimit = 0;
  std::vector<int32_t> m_src;
};

bool HasOptional(const std::string& picture) {
  const Scan scan(picture);
  for (size_t i = 0; i < picture.size(); ++i)
    if (scan.Plain(i) && picture[i] == '[') return true;
  return false;
}

// The value whose display is the text, found from the shape of the display
// of every value length (and with and without the optional part): a text
// that the filter showed always reads back this way, in time linear in the
// text's length times the work of one walk. Empty when no value shows as the
// text (case aside).
bool ValueFromShapes(const std::string& picture, const std::string& sText, std::string& sValue) {
  if (sText.size() > PictureWalk::kMaxDisplayLength) return false;
  const bool bOptional = HasOptional(picture);
  for (size_t n = 0; n <= sText.size(); ++n) {
    const std::string sFiller(n, 'x');
    for (int iSkip = 0; iSkip <= (bOptional ? 1 : 0); ++iSkip) {
      PictureWalk shape(picture, sFiller.c_str(), false);
      shape.SetShape(sText.size(), iSkip != 0);
      if (!shape.Run() || shape.Output().size() != sText.size()) continue;
      std::string sCandidate(n, '\0');
      bool bFits = true;
      for (size_t k = 0; k < sText.size() && bFits; ++k) {
        const int32_t lSource = shape.Sources()[k];
        if (lSource < 0) {
          bFits = shape.Output()[k] == sText[k];
        } else {
          sCandidate[static_cast<size_t>(lSource)] = sText[k];
        }
      }
      if (!bFits || sCandidate.find('\0') != std::string::npos) continue;
      PictureWalk check(picture, sCandidate.c_str(), false);
      if (check.Run() && SameIgnoringCase(check.Output(), sText.c_str())) {
        sValue = sCandidate;
        return true;
      }
    }
  }
  return false;
}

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
  PictureWalk walk(picture, value.GetCString(), bUnfilter);
  const bool bRead = walk.Run();
  if (bUnfilter && !(bRead && walk.Verified())) {
    // The search found no value that shows as this text: the shapes of the
    // displays of every value length find one whenever there is one.
    std::string sValue;
    if (ValueFromShapes(picture, value.GetCString(), sValue)) {
      value = sValue.c_str();
      return;
    }
    // Not a text the filter shows: read as typed, or say where it fails.
  }
  if (!bRead) {
    // Characters left over after the picture are the plain failure; the
    // others carry their code.
    if (walk.FailedOnLeftover()) XqGenerateException("Filter Error", kClass);
    const unsigned char ucCode = walk.FailureCode();
    ThrowStringException((ucCode == kCodeFilterError && !bUnfilter) ? "Filter Error" : "Unfilter Error", kClass, ucCode);
  }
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
