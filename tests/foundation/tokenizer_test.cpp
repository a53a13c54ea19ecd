/*
 * Checks how XqStringTokenizer splits text, using a table of cases and a set of targeted
 * scenarios. The cases cover empty tokens, multi-character delimiters, and group delimiters with
 * and without keeping them. They also cover unterminated groups that throw, reading tokens one
 * after another, re-splitting after a delimiter change, refused parameters, and per-token buffer
 * sizes. Each test builds a tokenizer and reads its tokens back through AllTokens or GetNextToken.
 * It then compares them with expected strings, or compares the message, class name and call path
 * that a thrown exception carries.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xqtokenizer.h"
#include "xqtestsupport.h"

namespace {

using Tokens = std::vector<std::string>;

// GetNumTokens counts only the tokens not yet taken by GetNextToken, and this helper reads that
// many by index from 0. GetToken takes a signed index, hence the cast.
Tokens AllTokens(XqStringTokenizer& t) {
  Tokens tokens;
  for (uint32_t i = 0; i < t.GetNumTokens(); ++i) tokens.emplace_back(t.GetToken(static_cast<int32_t>(i))->GetCString());
  return tokens;
}

using xqtest::FailureDetails;

// Compared byte for byte, including the trailing blank lines.
const char* const kNoGroupEnd =
    "A group token has no end delimeter.\nCannot retrieve token as specified.\nPlease correct.\n\n";

// Each row is one constructor call. Rows with an empty expected list must throw instead of
// splitting.
TEST(XqStringTokenizer, SplitsAsTheCallersRelyOn) {
  struct Row {
    const char* text;
    const char* delimiter;
    const char* group;  // begin and end alike; null: no grouping
    bool keep;
    // When true, blanks before a token are kept. Compare the two "a, b ,c" rows: by default the
    // space after the comma is dropped but the one before it stays. A tab after the comma is not
    // skipped.
    bool noBlankSkip;
    Tokens expected;  // empty: the split fails on an unterminated group
  } rows[] = {
      {"a,,b", ",", nullptr, false, false, {"a", "", "b"}},
      {"a,b,", ",", nullptr, false, false, {"a", "b", ""}},
      {"a, ", ",", nullptr, false, false, {"a", ""}},
      {"", ",", nullptr, false, false, {""}},
      {"a, b ,c", ",", nullptr, false, false, {"a", "b ", "c"}},
      {"a, b ,c", ",", nullptr, false, true, {"a", " b ", "c"}},
      {"a,\tb", ",", nullptr, false, false, {"a", "\tb"}},
      {"a::b:c", "::", nullptr, false, false, {"a", "b:c"}},
      {"x,\"a,b\",y", ",", "\"", false, false, {"x", "a,b", "y"}},
      {"x,\"a,b\",y", ",", "\"", true, false, {"x", "\"a,b\"", "y"}},
      {"x, \" a,b \" ,y", ",", "\"", false, false, {"x", " a,b ", "y"}},
      {"\"abc\"def,g", ",", "\"", false, false, {"abc", "g"}},
      {"\"abc\"def,g", ",", "\"", true, false, {"\"abc\"", "g"}},
      {"\"abc\"", ",", "\"", false, false, {"abc"}},
      {"a\"b,c\"", ",", "\"", false, false, {"a\"b", "c\""}},
      {"\"ab\"\"c\",d", ",", "\"", false, false, {"ab", "d"}},
      {"\"\",x", ",", "\"", false, false, {"", "x"}},
      {"a,\"b", ",", "\"", false, false, {}},
      {"\"", ",", "\"", false, false, {}},
  };
  // In group rows, text after a closing group up to the next delimiter is dropped, so
  // "\"abc\"def,g" yields "abc". A quote that does not start a token is ordinary text, so
  // "a\"b,c\"" splits at the comma. Blanks before an opening quote are skipped, while blanks
  // inside the group survive.
  for (const Row& row : rows) {
    // The trace names the row in any failure, since every row shares this loop.
    SCOPED_TRACE(std::string("text [") + row.text + "] keep " + std::to_string(row.keep));
    if (row.expected.empty()) {
      try {
        // The constructor tokenizes at once, so an unterminated group throws from here. That is
        // why the call path lists Tokenize() above the constructor.
        XqStringTokenizer t(row.text, row.delimiter, row.group, row.keep, nullptr, row.noBlankSkip);
        ADD_FAILURE() << "no exception";
      } catch (XqStringTokenizerException& e) {
        EXPECT_STREQ(e.GetMessage(), kNoGroupEnd);
        EXPECT_STREQ(e.GetClassName(), "XqStringTokenizer");
        EXPECT_STREQ(e.GetCallpath(), "Tokenize() of XqStringTokenizer\r\nConstructor of XqStringTokenizer");
      }
    } else {
      XqStringTokenizer t(row.text, row.delimiter, row.group, row.keep, nullptr, row.noBlankSkip);
      EXPECT_EQ(AllTokens(t), row.expected);
    }
  }
}

// The fifth argument gives a separate end delimiter. SetGroupDelimiter re-splits the same text.
// With "<" absent from it, the brackets become ordinary text and keep=true has nothing to keep.
TEST(XqStringTokenizer, SeparateGroupBeginAndEnd) {
  XqStringTokenizer t("[a,b] ,[c]", ",", "[", false, "]");
  EXPECT_EQ(AllTokens(t), (Tokens{"a,b", "c"}));
  t.SetGroupDelimiter("<", true, ">");
  EXPECT_EQ(AllTokens(t), (Tokens{"[a", "b] ", "[c]"}));
  EXPECT_STREQ(t.GetGroupDelimiter(), "<");
}

// GetNextToken consumes tokens and GetNumTokens counts only those left, while GetToken still
// indexes from the first token. Reading past the end fails inside XqVector indexing (index 3 of
// 0..2). GetToken rejects -1 and 3 with a message naming the text and delimiter.
TEST(XqStringTokenizer, ReadingOneAfterAnother) {
  XqStringTokenizer t("a,b,c", ",");
  EXPECT_STREQ(t.GetNextToken()->GetCString(), "a");
  EXPECT_EQ(t.GetNumTokens(), 2u);
  EXPECT_STREQ(t.GetToken(0)->GetCString(), "a");  // ignores what was taken
  EXPECT_STREQ(t.GetNextToken()->GetCString(), "b");
  EXPECT_STREQ(t.GetNextToken()->GetCString(), "c");
  EXPECT_FALSE(t.HasMoreTokens());
  EXPECT_EQ(FailureDetails([&] { t.GetNextToken(); }),
            "Index 3 out of range; array is from 0 to 2|XqVector|"
            "operator[]() of XqVector\r\nGetNextToken() of XqStringTokenizer");
  for (int32_t bad : {-1, 3})
    EXPECT_EQ(FailureDetails([&] { t.GetToken(bad); }), "No token " + std::to_string(bad) +
                                                     " in \"a,b,c\" with delimiter \",\"|XqStringTokenizer|"
                                                     "GetToken() of XqStringTokenizer");
}

// After "a" is taken, the new delimiter ";" splits only the rest, "b;c,d", giving "b" and "c,d".
TEST(XqStringTokenizer, DelimiterChangesResumeAtTheFirstTokenNotTaken) {
  XqStringTokenizer t("a,b;c,d", ",");
  t.GetNextToken();
  t.SetStringDelimiter(";");
  EXPECT_EQ(AllTokens(t), (Tokens{"b", "c,d"}));
  EXPECT_STREQ(t.GetStringDelimiter(), ";");

  // A group token resumes at its group begin, so the group survives.
  XqStringTokenizer grouped(" \"a;b\",c", ";", "\"");
  // With ";" the whole text is one group token, and the ",c" after its closing quote is dropped.
  EXPECT_EQ(AllTokens(grouped), (Tokens{"a;b"}));
  grouped.SetStringDelimiter(",");
  EXPECT_EQ(AllTokens(grouped), (Tokens{"a;b", "c"}));

  // Setting a group delimiter also re-splits, turning 'a,b' into one token without its quotes.
  XqStringTokenizer plain("x,'a,b'", ",");
  plain.SetGroupDelimiter("'");
  EXPECT_EQ(AllTokens(plain), (Tokens{"x", "a,b"}));

  // With every token taken nothing is left to split again.
  plain.GetNextToken();
  plain.GetNextToken();
  plain.SetStringDelimiter(";");
  EXPECT_FALSE(plain.HasMoreTokens());
  // SetString splits new text with the current delimiter, ";".
  plain.SetString("p;q");
  EXPECT_EQ(AllTokens(plain), (Tokens{"p", "q"}));
}

// Each refused call throws and leaves the delimiter and tokens as they were, as the two checks at
// the end confirm.
TEST(XqStringTokenizer, RefusedParametersChangeNothing) {
  XqStringTokenizer t("a,b", ",");
  EXPECT_EQ(FailureDetails([&] { t.SetString(nullptr); }),
            "Cannot tokenize null string.|XqStringTokenizer|SetString() of XqStringTokenizer");
  EXPECT_EQ(FailureDetails([&] { t.SetStringDelimiter(nullptr); }),
            "Change of delimeter to nothing.|XqStringTokenizer|SetStringDelimiter() of XqStringTokenizer");
  EXPECT_EQ(FailureDetails([&] { t.SetGroupDelimiter(nullptr, false, "\""); }),
            "Group end delimeter specified without a group begin delimeter.|XqStringTokenizer|"
            "SetGroupDelimiter() of XqStringTokenizer");
  // An empty delimiter could never advance the parse.
  EXPECT_THROW(t.SetStringDelimiter(""), XqStringTokenizerException);
  EXPECT_THROW(XqStringTokenizer("a", ""), XqStringTokenizerException);
  EXPECT_THROW(XqStringTokenizer("a", nullptr), XqStringTokenizerException);
  // A group end without a group begin is refused by the constructor just as by SetGroupDelimiter.
  EXPECT_EQ(FailureDetails([] { XqStringTokenizer("a", ",", nullptr, false, "\""); }),
            "Group end delimeter specified without a group begin delimeter.|XqStringTokenizer|"
            "Constructor of XqStringTokenizer");
  EXPECT_STREQ(t.GetStringDelimiter(), ",");
  EXPECT_EQ(AllTokens(t), (Tokens{"a", "b"}));
}

// The throw comes mid-split. Tokens before the unterminated group stay, replacing the earlier "x",
// and the blank before "b" is still skipped.
TEST(XqStringTokenizer, UnterminatedGroupKeepsTheTokensBeforeIt) {
  XqStringTokenizer t("x", ",", "\"");
  EXPECT_THROW(t.SetString("a, b,\"c"), XqStringTokenizerException);
  EXPECT_EQ(AllTokens(t), (Tokens{"a", "b"}));
}

}  // namespace

namespace {

// A selection of thousands of values is split into as many tokens; each
// keeps a buffer of its own length, not one of the whole text.
TEST(XqStringTokenizer, TokensOfALongTextHoldTheirOwnLengthOnly) {
  // 5000 entries of "Site i ; " plus "Last" give 5001 tokens at ";". A token keeps the blank
  // before the delimiter but not the one after it, so token 4999 is "Site 4999 ".
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "Site " + std::to_string(i) + " ; ";
  text += "Last";
  XqStringTokenizer t(text.c_str(), ";");
  ASSERT_EQ(t.GetNumTokens(), 5001u);
  uint64_t ullBytes = 0;
  // The capacities must sum to 64 per token, so no token holds a buffer sized from the whole text.
  for (uint32_t i = 0; i < t.GetNumTokens(); ++i) ullBytes += t.GetToken(static_cast<int32_t>(i))->GetCapacity();
  EXPECT_EQ(ullBytes, 5001u * 64u);
  EXPECT_STREQ(t.GetToken(4999)->GetCString(), "Site 4999 ");
  EXPECT_STREQ(t.GetToken(5000)->GetCString(), "Last");
}

}  // namespace
