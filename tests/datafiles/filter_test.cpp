/*
 * Tests the filter registry and the ways filters are stored and rebuilt. The registry maps a
 * registry index to a prototype, and each lookup clones that prototype. Register refuses a filter
 * whose index is already taken by another class, and a filter whose claimed FilterType does not
 * match its inheritance path. Instantiate builds a default filter from a type code without using
 * the registry. Ini sections and binary streams are written and then read back to check round
 * trips. Registry tests use the fixture, which initializes the registry before each test and
 * finalizes it afterwards.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "xqblob.h"
#include "xqfilter.h"
#include "xqini.h"
#include "xqnumberfilter.h"
#include "xqprogress.h"
#include "xqstream.h"
#include "xqstringfilter.h"
#include "xqtimestampfilter.h"
#include "xqtestsupport.h"

namespace {

using xqtest::MessageOf;

// A number filter that keeps its base's registry index and may claim any type.
class RenamedNumberFilter : public XqNumberFilter {
 public:
  // By default this keeps the number filter's type code. Passing another code makes a filter whose
  // claimed type disagrees with its class, which lets the tests drive Register's compatibility
  // checks.
  explicit RenamedNumberFilter(unsigned char ucType = kXqNumberFilterType) : m_ucType(ucType) {}
  // Cloning as the derived class keeps the claimed type on every copy.
  XqFilter* Clone() const override { return new RenamedNumberFilter(*this); }
  unsigned char GetFilterType() const override { return m_ucType; }

 private:
  unsigned char m_ucType;
};

// Overriding only the registry index makes this a separate registry entry, even though its class
// derives from XqNumberFilter.
class OwnIndexNumberFilter : public XqNumberFilter {
 public:
  XqFilter* Clone() const override { return new OwnIndexNumberFilter(*this); }
  const char* GetRegistryIndex() const override { return "OwnIndexNumberFilter"; }
};

// The registry is shared state, so each test starts from a freshly initialized registry and leaves
// it finalized.
class FilterRegistry : public ::testing::Test {
 protected:
  void SetUp() override { XqFilter::InitializeRegistry(); }
  void TearDown() override { XqFilter::FinalizeRegistry(); }
};

TEST_F(FilterRegistry, HandsOutClonesOfTheBuiltInPrototypes) {
  struct Row {
    const char* sIndex;
    const std::type_info& type;
    unsigned char ucType;
  };
  // Each row is a built-in prototype with its class and type code 2 to 6. The date and time
  // entries here are their own classes, unlike the classes Instantiate returns below.
  const Row rows[] = {{"XqStringFilter", typeid(XqStringFilter), 2},       {"XqNumberFilter", typeid(XqNumberFilter), 3},
                      {"XqDateFilter", typeid(XqDateFilter), 4},           {"XqTimeFilter", typeid(XqTimeFilter), 5},
                      {"XqTimestampFilter", typeid(XqTimestampFilter), 6}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.sIndex);
    std::unique_ptr<XqFilter> a(XqFilter::GetFilterFromRegistry(r.sIndex));
    std::unique_ptr<XqFilter> b(XqFilter::GetFilterFromRegistry(r.sIndex));
    EXPECT_TRUE(typeid(*a) == r.type);
    EXPECT_EQ(a->GetFilterType(), r.ucType);
    EXPECT_STREQ(a->GetClassnameCString(), r.sIndex);
    // Two lookups return distinct objects, so each caller owns and deletes its clone.
    EXPECT_NE(a.get(), b.get());
  }
  // Lookup matches the index exactly, so the lowercase spelling is not registered. The delete only
  // matters if a pointer came back.
  EXPECT_EQ(MessageOf([] { delete XqFilter::GetFilterFromRegistry("xqnumberfilter"); }),
            "The application has not registered the following filter: \"xqnumberfilter\".");
  // TearDown finalizes again after this, so a second FinalizeRegistry on an empty registry must be
  // accepted.
  XqFilter::FinalizeRegistry();
  EXPECT_FALSE(XqFilter::IsRegistered("XqNumberFilter"));
}

TEST_F(FilterRegistry, SameClassKeepsFirstPrototypeAndClashingClassIsRefused) {
  XqNumberFilter other;
  other.SetDecimals(5);
  // A second prototype of the same class under a taken index is ignored. The clone keeps the
  // built-in decimals, 2, not 5.
  XqFilter::Register(other);
  std::unique_ptr<XqFilter> p(XqFilter::GetFilterFromRegistry("XqNumberFilter"));
  EXPECT_EQ(static_cast<XqNumberFilter*>(p.get())->GetDecimals(), 2);

  try {
    // This class reports the same index "XqNumberFilter" but is a different class, so Register
    // throws and the original prototype stays in place.
    XqFilter::Register(RenamedNumberFilter());
    FAIL();
  } catch (XqFilterRegistryException& e) {
    EXPECT_EQ(std::string(e.GetMessage()).rfind("The filter's RegistryIndex (value: \"XqNumberFilter\") is not unique.\n", 0), 0u);
    EXPECT_STREQ(e.GetClassName(), "XqFilter");
  }
  p.reset(XqFilter::GetFilterFromRegistry("XqNumberFilter"));
  EXPECT_TRUE(typeid(*p) == typeid(XqNumberFilter));

  XqFilter::Register(OwnIndexNumberFilter());
  p.reset(XqFilter::GetFilterFromRegistry("OwnIndexNumberFilter"));
  EXPECT_TRUE(typeid(*p) == typeid(OwnIndexNumberFilter));
}

TEST_F(FilterRegistry, RefusesNoFilterAndIncompatibleTypes) {
  struct Row {
    std::function<void()> action;
    const char* sMessage;
  };
  // Each row pairs a registration with the message it must raise. Registering XqDateFilter again
  // is the one accepted case, because its class matches the prototype already held.
  const Row rows[] = {
      {[] { XqFilter::Register(RenamedNumberFilter(kXqNoFilter)); }, "Cannot register a filter of type, \"NoFilter\""},
      {[] { XqFilter::CheckCompatibilityBetweenFilterTypeAndInheritancePath(RenamedNumberFilter(kXqNoFilter)); },
       "FilterType of \"NoFilter\" is not compatible with any inheritance path"},
      {[] { XqFilter::Register(XqTimestampFilter(nullptr, kXqDateFilterType)); },
       "Filter has a FilterType of \"DateFilter\" but is not a descendant of \"XqDateFilter\"."},
      {[] { XqFilter::Register(RenamedNumberFilter(kXqStringFilterType)); },
       "Filter has a FilterType of \"StringFilter\" but is not a descendant of \"XqStringFilter\"."},
      {[] { XqFilter::Register(RenamedNumberFilter(9)); },
       "An unknown FilterType (value=9) is not compatible with any inheritance path"},
      {[] { XqFilter::Register(XqDateFilter()); }, xqtest::kNoException},
      {[] { XqFilter::Register(XqTimestampFilter(nullptr, kXqTimeFilterType)); },
       "Filter has a FilterType of \"TimeFilter\" but is not a descendant of \"XqTimeFilter\"."},
  };
  // MessageOf runs the action and returns the failure text, or kNoException if nothing was thrown.
  for (const Row& r : rows) EXPECT_EQ(MessageOf(r.action), r.sMessage);
}

TEST(FilterInstantiate, MakesTheDefaultFilterOfEachType) {
  // kXqNoFilter gives a null filter, while 0 and 7 below are unknown codes and throw.
  EXPECT_EQ(XqFilter::Instantiate(kXqNoFilter), nullptr);
  const std::type_info* types[] = {&typeid(XqStringFilter), &typeid(XqNumberFilter), &typeid(XqTimestampFilter),
                                   &typeid(XqTimestampFilter), &typeid(XqTimestampFilter)};
  for (unsigned char uc = 2; uc <= 6; ++uc) {
    std::unique_ptr<XqFilter> p(XqFilter::Instantiate(uc));
    // The loop starts at 2, so uc - 2 selects the row. For example, uc = 4 picks types[2],
    // XqTimestampFilter carrying the date type code.
    EXPECT_TRUE(typeid(*p) == *types[uc - 2]);
    EXPECT_EQ(p->GetFilterType(), uc);
  }
  EXPECT_EQ(MessageOf([] { XqFilter::Instantiate(7); }), "Unknown filter type 7");
  EXPECT_EQ(MessageOf([] { XqFilter::Instantiate(0); }), "Unknown filter type 0");
}

TEST_F(FilterRegistry, ReadsTheFilterThatAFieldSectionDescribes) {
  struct Row {
    std::vector<const char*> lines;
    bool bRaise;
    const char* sClass;    // null: no filter
    const char* sMessage;  // a failure instead
  };
  // Rows cover these cases: an empty section or type 1 gives no filter; a RegistryIndex key
  // overrides FilterType; an unknown index throws only when bRaise is set; a string filter without
  // a picture string fails; out-of-range types fail.
  const Row rows[] = {
      {{}, true, nullptr, nullptr},
      {{"FilterType=1"}, true, nullptr, nullptr},
      {{"FilterType=3", "Number of Decimal Places=4"}, true, "XqNumberFilter", nullptr},
      {{"FilterType=4", "Date Format String=%d/%m/%y"}, true, "XqTimestampFilter", nullptr},
      {{"FilterType=1", "XqFilter.RegistryIndex=XqDateFilter", "Date Format String=%y"}, true, "XqDateFilter", nullptr},
      {{"FilterType=3", "XqFilter.RegistryIndex=Unknown"}, true, nullptr,
       "The application has not registered the following filter: \"Unknown\"."},
      {{"FilterType=3", "XqFilter.RegistryIndex=Unknown"}, false, nullptr, nullptr},
      {{"FilterType=2"}, true, nullptr, "Empty picture string"},
      {{"FilterType=9"}, true, nullptr, "Unknown filter type 9"},
      // 259 would wrap into type 3 if taken as a byte.
      {{"FilterType=259"}, true, nullptr, "Unknown filter type 259"},
  };
  for (const Row& r : rows) {
    XqIniSection section("Field1");
    std::string sTrace;
    for (const char* sLine : r.lines) {
      section.AddLine(sLine);
      sTrace += std::string(sLine) + "; ";
    }
    SCOPED_TRACE(sTrace);
    XqFilter* p = nullptr;
    // p is assigned inside the lambda before any later failure, so the unique_ptr below frees
    // whatever was built.
    const std::string sMessage = MessageOf([&] { p = XqFilter::ReadRegisteredFilterFromIniSection(section, r.bRaise, gXqNullProgress); });
    std::unique_ptr<XqFilter> owner(p);
    if (r.sMessage != nullptr) {
      EXPECT_EQ(sMessage, r.sMessage);
    } else if (r.sClass == nullptr) {
      EXPECT_EQ(p, nullptr);
    } else {
      ASSERT_NE(p, nullptr);
      EXPECT_STREQ(p->GetClassnameCString(), r.sClass);
    }
  }
  // Reading a number filter takes its settings from the section, giving 4 decimals instead of the
  // prototype's 2.
  XqIniSection section("Field1");
  section.AddLine("FilterType=3");
  section.AddLine("Number of Decimal Places=4");
  std::unique_ptr<XqFilter> p(XqFilter::ReadRegisteredFilterFromIniSection(section, true, gXqNullProgress));
  EXPECT_EQ(static_cast<XqNumberFilter*>(p.get())->GetDecimals(), 4);
}

TEST_F(FilterRegistry, WrittenFieldFilterReadsBackAsTheSameFilter) {
  XqDateFilter date("%02d.%02m.%y");
  XqNumberFilter number;
  number.SetPrefixVars("$");
  XqStringFilter text;
  text.SetPictureString("(###) ###-####");
  const XqFilter* filters[] = {&date, &number, &text};
  for (const XqFilter* pFilter : filters) {
    SCOPED_TRACE(pFilter->GetClassnameCString());
    XqIniSection section("Field1");
    XqFilter::WriteRegisteredFilterToIniSection(section, *pFilter, gXqNullProgress);
    // Writing stores both the type code and the registry index, so reading can pick the exact
    // class.
    EXPECT_EQ(section.GetInt("FilterType", 0), pFilter->GetFilterType());
    EXPECT_STREQ(section.GetString("XqFilter.RegistryIndex", ""), pFilter->GetRegistryIndex());
    std::unique_ptr<XqFilter> p(XqFilter::ReadRegisteredFilterFromIniSection(section, true, gXqNullProgress));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(typeid(*p) == typeid(*pFilter));
    XqIniSection again("Field1");
    XqFilter::WriteRegisteredFilterToIniSection(again, *p, gXqNullProgress);
    // Writing the read-back filter again and comparing key by key checks that every stored setting
    // survives, in the same order.
    ASSERT_EQ(again.GetNumLines(), section.GetNumLines());
    for (int32_t i = 0; i < section.GetNumLines(); ++i) {
      EXPECT_STREQ(again.GetLine(i)->GetKey(), section.GetLine(i)->GetKey());
      EXPECT_STREQ(again.GetLine(i)->GetValue(), section.GetLine(i)->GetValue());
    }
  }
  // Read and Write on a null ini section throw and name the parameter.
  EXPECT_EQ(MessageOf([&] { date.Read(static_cast<XqIniSection*>(nullptr)); }), "null pointer: pIniSection");
  EXPECT_EQ(MessageOf([&] { number.Write(static_cast<XqIniSection*>(nullptr)); }), "null pointer: pIniSection");
}

// Each filter's stream form: tag 4 and its version first, and back again.
TEST(FilterStream, EachFilterReadsBackWhatItWrote) {
  XqTimestampFilter timestamp("%M %d, %y %H:%02n");
  XqNumberFilter number;
  number.SetMissingString("n/a");
  number.SetFixWidthVars(true, 8, XqNumberFilter::kFillLeft, '0');
  number.SetRoundingPlace(-3);
  number.SetSuffixVars(" kg");
  XqStringFilter text;
  text.SetMissingString("none");
  text.SetPictureString("###[-####]");
  struct Row {
    const XqFilter* pFilter;
    uint16_t usVersion;
    std::function<std::string(const XqFilter&)> show;
  };
  // Each row gives the class's stream version and a lambda that renders comparable state. Number
  // filters are compared through their formatting of one value.
  const Row rows[] = {
      {&timestamp, 520,
       [](const XqFilter& f) { return std::string(static_cast<const XqTimestampFilter&>(f).GetFormat()); }},
      {&number, 400,
       [](const XqFilter& f) {
         char s[32];
         return std::string(static_cast<const XqNumberFilter&>(f).FilterValue(s, sizeof s, -12.3456));
       }},
      {&text, 402,
       [](const XqFilter& f) {
         const XqStringFilter& t = static_cast<const XqStringFilter&>(f);
         return std::string(t.GetMissingString()) + "|" + t.GetPictureString();
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.pFilter->GetClassnameCString());
    XqBlob stream;
    r.pFilter->Write(stream, gXqNullProgress);
    const std::string sBytes(stream.GetData(), stream.GetSize());
    ASSERT_GE(sBytes.size(), 6u);
    // The header is the tag 4 as four bytes, low byte first, followed by two version bytes. For
    // example, 520 = 0x0208 is stored as 0x08, 0x02.
    EXPECT_EQ(sBytes.substr(0, 4), std::string("\x04\0\0\0", 4));
    EXPECT_EQ(static_cast<uint16_t>(static_cast<unsigned char>(sBytes[4]) | static_cast<unsigned char>(sBytes[5]) << 8),
              r.usVersion);
    // The copy comes from Instantiate by type code, so Read fills in a default filter of the same
    // class.
    std::unique_ptr<XqFilter> copy(XqFilter::Instantiate(r.pFilter->GetFilterType()));
    stream.Seek(0, 0);
    copy->Read(stream, gXqNullProgress);
    // Read must consume the whole stream, leaving no trailing bytes.
    EXPECT_EQ(stream.Tell(), stream.GetSize());
    EXPECT_EQ(r.show(*copy), r.show(*r.pFilter));

    // Any other version is refused.
    stream.WriteTo(4, "\x77", 1);
    // Byte 4 is the version's low byte, so 0x77 turns 520 (0x0208) into 0x0277 = 631. Rewinding
    // makes Read start again at the tag, and it refuses that version.
    stream.Seek(0, 0);
    EXPECT_EQ(MessageOf([&] { copy->Read(stream, gXqNullProgress); }), "Invalid xqfilter header information");
  }
}

// A stored rounding place of 0 comes back as 1 after a write and read.
TEST(FilterStream, NumberFilterReadsStoredRoundingPlaceZeroAsOne) {
  XqNumberFilter number;
  number.SetRoundingPlace(0);
  XqBlob stream;
  number.Write(stream, gXqNullProgress);
  stream.Seek(0, 0);
  XqNumberFilter copy;
  copy.Read(stream, gXqNullProgress);
  EXPECT_EQ(copy.GetRoundingPlace(), 1);
}

// This builds the version 400 layout by hand: two bools, an order code, two 3-byte separators and
// a month style. Read turns it into a format string; here the expected result is "%M/x%02d-%y".
TEST(FilterStream, OlderTimestampLayoutBecomesAFormat) {
  XqBlob stream;
  stream.WriteXqHeader(4, 400);
  stream.WriteBool(true);   // zero fill
  stream.WriteBool(true);   // four-digit year
  stream.WriteLong(3);      // MDY
  stream.Write("/xy", 3);   // a separator without its NUL keeps two characters
  stream.Write("-\0\0", 3);
  stream.WriteLong(3);      // 3-letter month
  stream.Seek(0, 0);
  XqTimestampFilter filter;
  filter.Read(stream, gXqNullProgress);
  EXPECT_STREQ(filter.GetFormat(), "%M/x%02d-%y");

  XqBlob bad;
  bad.WriteXqHeader(4, 400);
  bad.WriteBool(false);
  bad.WriteBool(false);
  bad.WriteLong(1);
  bad.Write("/\0\0/\0\0", 6);
  // The month style 7 makes the whole read fail.
  bad.WriteLong(7);
  bad.Seek(0, 0);
  EXPECT_EQ(MessageOf([&] { filter.Read(bad, gXqNullProgress); }), "Illegal month format");
}

}  // namespace
