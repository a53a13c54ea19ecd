// Splits one text into tokens at a delimiter string. A group (a stretch
// between a group-begin and a group-end string, typically double quotes) is
// one token even when it holds the delimiter; blanks (character 32 only) in
// front of a token are skipped unless told not to. The whole text is split at
// once, whenever the text or a delimiter is set; tokens are then read by index
// or one after another. Not synchronised: a shared tokenizer is guarded by its
// owner's XqMutex.
#pragma once

#include <cstdint>

#include "xqexcept.h"
#include "xqstring.h"
#include "xqvector.h"

class XqStringTokenizer {
 public:
  // A null text gives an empty one; a group end without a group begin is
  // refused; without a group end the group begin closes groups too. An empty
  // delimiter is refused (XqStringTokenizerException), since it could never
  // advance the parse.
  XqStringTokenizer(const char* sString, const char* sDelimiter, const char* sGroupBegin = nullptr,
                    bool bKeepGroupDelimiters = false, const char* sGroupEnd = nullptr, bool bNoBlankSkip = false);
  virtual ~XqStringTokenizer() = default;

  // Takes a new text and splits it from the start.
  void SetString(const char* sString);
  // Change a setting and split again from the first token not yet taken;
  // tokens already taken are gone afterwards.
  void SetStringDelimiter(const char* sDelimiter);
  void SetGroupDelimiter(const char* sGroupBegin, bool bKeepGroupDelimiters = false, const char* sGroupEnd = nullptr);

  // Token lIndex from 0, whatever has been taken. Owned by the tokenizer and
  // valid until the next split.
  XqString* GetToken(int32_t lIndex);
  // The next token not yet taken; throws past the last one.
  XqString* GetNextToken();
  bool HasMoreTokens() const { return m_ulNextIndex < m_vTokens.size(); }
  // The number of tokens not yet taken.
  uint32_t GetNumTokens() const { return static_cast<uint32_t>(m_vTokens.size()) - m_ulNextIndex; }

  const char* GetStringDelimiter() const { return m_sDelimiter.GetCString(); }
  const char* GetGroupDelimiter() const { return m_sGroupBegin.GetCString(); }

 private:
  void Clear();
  int32_t GetResumePosition() const;
  void Tokenize(int32_t lStart);
  bool TextHasAt(uint32_t ulPosition, const XqString& sPart) const;

  XqString m_sText;
  XqString m_sDelimiter;
  XqString m_sGroupBegin;
  XqString m_sGroupEnd;
  bool m_bKeepGroupDelimiters;
  bool m_bNoBlankSkip;
  int32_t m_lScanPosition;
  XqPointerVector<XqString> m_vTokens;
  // Where each token's parse began (its group begin included), so that a
  // split resumed from there sees the same group again.
  XqVector<int32_t> m_vTokenStarts;
  uint32_t m_ulNextIndex;
  uint32_t m_ulTextLength;
};
