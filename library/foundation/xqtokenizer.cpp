/*
 * Splits the text held by an XqStringTokenizer into XqString tokens that the tokenizer owns. The
 * constructor and SetString split from position 0; the delimiter setters first read where the
 * first untaken token began, then Clear drops every token, then they split again from there.
 * Tokenize moves a scan position through the text: skip blanks, cut a group or a plain token, then
 * step over the delimiter, until the position becomes -1. m_vTokens and m_vTokenStarts grow
 * together, so entry i of one belongs to entry i of the other.
 */
#include "xqtokenizer.h"

#include <cstring>
#include <memory>

namespace {

const char* const kClass = "XqStringTokenizer";
const char* const kNoGroupBegin = "Group end delimeter specified without a group begin delimeter.";
const char* const kNoDelimiter = "Change of delimeter to nothing.";

// True only for a non-null, non-empty text.
bool IsGiven(const char* s) { return s && *s; }

}  // namespace

XqStringTokenizer::XqStringTokenizer(const char* sString, const char* sDelimiter, const char* sGroupBegin,
                                     bool bKeepGroupDelimiters, const char* sGroupEnd, bool bNoBlankSkip) try
    : m_sText(sString),
      m_sDelimiter(sDelimiter),
      m_sGroupBegin(sGroupBegin),
      m_bKeepGroupDelimiters(bKeepGroupDelimiters),
      m_bNoBlankSkip(bNoBlankSkip),
      m_lScanPosition(0),
      m_ulNextIndex(0),
      m_ulTextLength(0) {
  if (m_sDelimiter.IsEmpty()) XqGenerateException<XqStringTokenizerException>("%s", kClass, kNoDelimiter);
  // Tests the member rather than the argument, so a null group begin counts as absent here.
  if (IsGiven(sGroupEnd) && m_sGroupBegin.IsEmpty()) XqGenerateException("%s", kClass, kNoGroupBegin);
  m_sGroupEnd = IsGiven(sGroupEnd) ? sGroupEnd : m_sGroupBegin.GetCString();
  // Cached before Tokenize, because TextHasAt and the blank skip are bounded by this length.
  m_ulTextLength = m_sText.GetLength();
  Tokenize(0);
}
XQ_CATCH("Constructor", "XqStringTokenizer")

void XqStringTokenizer::SetString(const char* sString) try {
  if (!sString) XqGenerateException("%s", kClass, "Cannot tokenize null string.");
  m_sText = sString;
  // Resets the next index to 0 and deletes the old tokens before the new text is split.
  Clear();
  m_ulTextLength = m_sText.GetLength();
  Tokenize(0);
}
XQ_CATCH("SetString()", "XqStringTokenizer")

void XqStringTokenizer::SetStringDelimiter(const char* sDelimiter) try {
  if (!sDelimiter) XqGenerateException("%s", kClass, kNoDelimiter);
  if (!*sDelimiter) XqGenerateException<XqStringTokenizerException>("%s", kClass, kNoDelimiter);
  m_sDelimiter = sDelimiter;
  // Read before Clear, which empties the starts and resets the index. Example: in "a,b,c" split at
  // ",", after one token is taken the resume position is 2, so a new delimiter ";" gives the
  // single token "b,c". When every token was taken, this is -1 and the split yields nothing.
  const int32_t lResume = GetResumePosition();
  Clear();
  Tokenize(lResume);
}
XQ_CATCH("SetStringDelimiter()", "XqStringTokenizer")

void XqStringTokenizer::SetGroupDelimiter(const char* sGroupBegin, bool bKeepGroupDelimiters, const char* sGroupEnd) try {
  if (IsGiven(sGroupEnd) && !IsGiven(sGroupBegin)) XqGenerateException("%s", kClass, kNoGroupBegin);
  m_sGroupEnd = IsGiven(sGroupEnd) ? sGroupEnd : sGroupBegin;
  m_sGroupBegin = sGroupBegin;
  m_bKeepGroupDelimiters = bKeepGroupDelimiters;
  const int32_t lResume = GetResumePosition();
  Clear();
  Tokenize(lResume);
}
XQ_CATCH("SetGroupDelimiter()", "XqStringTokenizer")

XqString* XqStringTokenizer::GetToken(int32_t lIndex) try {
  // The index counts from the first token, whether or not tokens have been taken.
  if (lIndex < 0 || static_cast<uint32_t>(lIndex) >= m_vTokens.size())
    XqGenerateException("No token %d in \"%s\" with delimiter \"%s\"", kClass, static_cast<int>(lIndex),
                        m_sText.GetCString(), m_sDelimiter.GetCString());
  return m_vTokens[lIndex];
}
XQ_CATCH("GetToken()", "XqStringTokenizer")

XqString* XqStringTokenizer::GetNextToken() try {
  // The vector's own range test reports a read past the last token.
  XqString* pToken = m_vTokens[static_cast<int32_t>(m_ulNextIndex)];
  // Only reached when the read succeeded, so a failed read leaves the index unchanged.
  ++m_ulNextIndex;
  return pToken;
}
XQ_CATCH("GetNextToken()", "XqStringTokenizer")

void XqStringTokenizer::Clear() {
  m_ulNextIndex = 0;
  // Deletes the token objects, so pointers handed out by GetToken or GetNextToken become invalid.
  m_vTokens.DeleteRange(m_vTokens.begin(), m_vTokens.end());
  m_vTokenStarts.clear();
}

// Where the first token not yet taken began; when every token has been taken
// there is nothing left to split again.
int32_t XqStringTokenizer::GetResumePosition() const {
  if (m_ulNextIndex < m_vTokenStarts.size()) return m_vTokenStarts.at(m_ulNextIndex);
  return -1;
}

bool XqStringTokenizer::TextHasAt(uint32_t ulPosition, const XqString& sPart) const {
  const uint32_t ulLength = sPart.GetLength();
  // The position test comes before the subtraction so that it cannot wrap. An empty part never
  // matches, so an empty group begin never opens a group.
  return ulLength > 0 && ulPosition <= m_ulTextLength && ulLength <= m_ulTextLength - ulPosition &&
         std::memcmp(m_sText.GetCString() + ulPosition, sPart.GetCString(), ulLength) == 0;
}

void XqStringTokenizer::Tokenize(int32_t lStart) try {
  const char* sText = m_sText.GetCString();
  const uint32_t ulDelimiter = m_sDelimiter.GetLength();
  const uint32_t ulBegin = m_sGroupBegin.GetLength();
  const uint32_t ulEnd = m_sGroupEnd.GetLength();
  m_lScanPosition = lStart;
  // A start of -1 from GetResumePosition skips the loop and leaves no tokens.
  while (m_lScanPosition >= 0) {
    uint32_t ulPos = static_cast<uint32_t>(m_lScanPosition);
    if (!m_bNoBlankSkip)
      while (ulPos < m_ulTextLength && sText[ulPos] == ' ') ++ulPos;
    const int32_t lTokenStart = static_cast<int32_t>(ulPos);

    std::unique_ptr<XqString> pToken;
    if (TextHasAt(ulPos, m_sGroupBegin)) {
      // The search starts after the group begin, so an identical end string (quotes) is not
      // matched by the opening one. Example: in `"a,b",c` the end is found at 4.
      const uint32_t ulGroupEnd = m_sText.Find(m_sGroupEnd, ulPos + ulBegin);
      if (ulGroupEnd == XqString::kNotFound)
        XqGenerateException<XqStringTokenizerException>(
            "A group token has no end delimeter.\nCannot retrieve token as specified.\nPlease correct.\n\n", kClass);
      uint32_t ulSearchFrom;
      if (m_bKeepGroupDelimiters) {
        pToken = std::make_unique<XqString>(
            m_sText.GetSubstring(static_cast<int32_t>(ulPos), static_cast<int32_t>(ulGroupEnd + ulEnd - ulPos)));
        ulSearchFrom = ulGroupEnd;
      } else {
        const uint32_t ulInner = ulPos + ulBegin;
        pToken = std::make_unique<XqString>(
            m_sText.GetSubstring(static_cast<int32_t>(ulInner), static_cast<int32_t>(ulGroupEnd - ulInner)));
        ulSearchFrom = ulGroupEnd + ulEnd;
      }
      // Text between the group end and the next delimiter belongs to no token.
      const uint32_t ulNext = m_sText.Find(m_sDelimiter, ulSearchFrom);
      // A group with no delimiter after it ends the parse.
      m_lScanPosition = ulNext == XqString::kNotFound ? -1 : static_cast<int32_t>(ulNext);
    } else {
      const uint32_t ulNext = m_sText.Find(m_sDelimiter, ulPos);
      if (ulNext == XqString::kNotFound) {
        // The last token runs to the end of the text; an empty text still yields one empty token.
        pToken = std::make_unique<XqString>(m_sText.GetSubstring(static_cast<int32_t>(ulPos), -1));
        m_lScanPosition = -1;
      } else {
        pToken = std::make_unique<XqString>(
            m_sText.GetSubstring(static_cast<int32_t>(ulPos), static_cast<int32_t>(ulNext - ulPos)));
        m_lScanPosition = static_cast<int32_t>(ulNext);
      }
    }

    // The unique_ptr keeps ownership until push_back succeeds, so a failing push_back does not
    // leak the token.
    m_vTokens.push_back(pToken.get());
    pToken.release();
    m_vTokenStarts.push_back(lTokenStart);

    if (m_lScanPosition >= 0) {
      const uint32_t ulScan = static_cast<uint32_t>(m_lScanPosition);
      // Steps past the delimiter so the next token begins after it: in "a,b" the scan moves from 1
      // to 2.
      if (TextHasAt(ulScan, m_sDelimiter))
        m_lScanPosition = static_cast<int32_t>(ulScan + ulDelimiter);
      else if (TextHasAt(ulScan, m_sGroupEnd))
        m_lScanPosition = static_cast<int32_t>(ulScan + ulEnd);
      else
        m_lScanPosition = -1;  // nothing to step over: the parse could not advance
    }
  }
}
XQ_CATCH("Tokenize()", "XqStringTokenizer")
