// Field definitions: flag types, the field-type table, ini sections, copies
// and the hold on value-label formats.
#include "xqfield.h"

#include <gtest/gtest.h>

#include <string>

#include "memory_record.h"
#include "xqfilter.h"
#include "xqformat.h"
#include "xqini.h"
#include "xqnumberfilter.h"
#include "xqtestsupport.h"

namespace {

// A section holding the given "Key=Value" lines.
XqIniSection Section(std::initializer_list<const char*> lines) {
  // Every section built here has the header "[Field1]", with the given lines added in order.
  XqIniSection section("[Field1]");
  for (const char* s : lines) section.AddLine(s);
  return section;
}

// Every "Key=Value" of a section, in order, joined by ';'.
std::string Keys(const XqIniSection& section) {
  // Gives "" for a section without lines, so a field that writes nothing compares equal to an
  // empty string.
  std::string s;
  for (int32_t i = 0; i < section.GetNumLines(); ++i)
    s += std::string(section.GetLine(i)->GetKey()) + "=" + section.GetLine(i)->GetValue() + ";";
  return s;
}

// The width is the span from the lowest to the highest set bit, not the number of set bits. For
// 0x28 (binary 101000) the shift is 3 and the width is 3, covering bits 3 to 5 including the clear
// bit 4. Only a mask with exactly one set bit counts as single, and mask 0 gives 0, 0 and false.
TEST(FlagType, ShiftAndWidthFollowTheMask) {
  struct Row {
    uint32_t mask;
    uint16_t shift, width;
    bool single;
  } rows[] = {{0, 0, 0, false}, {1, 0, 1, true}, {0x30, 4, 2, false}, {0x28, 3, 3, false}, {0x80000000u, 31, 1, true}};
  for (const Row& r : rows) {
    XqFlagType flag("d", "n", r.mask, false);
    EXPECT_EQ(flag.GetShift(), r.shift) << r.mask;
    EXPECT_EQ(flag.GetBitCount(), r.width) << r.mask;
    EXPECT_EQ(flag.IsSingleBit(), r.single) << r.mask;
  }
}

// The table order is fixed by the letter string, and '$' has no entry, so Find answers nullptr for
// it.
TEST(FieldTypes, TableListsTwelveTypesWithoutCurrency) {
  const char* sOrder = "AYISUWNDT@LB";
  for (int i = 0; i < 12; ++i) EXPECT_EQ(XqFieldType::GetAll()[i]->GetLetter(), sOrder[i]);
  EXPECT_EQ(XqFieldType::Find('$'), nullptr);
  EXPECT_FALSE(XqFieldType::Find('L')->GetLast());
  // 'W' reaches 4294967295, the largest unsigned 32-bit value.
  EXPECT_EQ(XqFieldType::Find('W')->GetMaximum(), 4294967295.0);
  EXPECT_EQ(XqFieldType::Find('@')->GetMinimum(), 17);
  EXPECT_STREQ(XqFieldType::Find('U')->GetName(), "Unsigned Short");
}

// In the first row, Hidden=yes sets bit 1 and Flags=64 adds its bits, giving 65. On writing, the
// named bits come back as "true" and only the rest go under Flags. In the third row, ReadOnly=no
// adds nothing, and 0x80000000 is written back as the signed value -2147483648.
TEST(FieldIni, FlagsReadAndWriteByName) {
  struct Row {
    std::vector<const char*> lines;
    uint32_t flags;
    const char* written;
  } rows[] = {
      {{"FieldName=f", "Hidden=yes", "Flags=64"}, 65, "Hidden=true;Flags=64;"},
      {{"FieldName=f", "Hidden=true", "NonNativeDataSource=1"}, 17, "Hidden=true;NonNativeDataSource=true;"},
      {{"FieldName=f", "ReadOnly=no", "Flags=0x80000000"}, 0x80000000u, "Flags=-2147483648;"},
      {{"FieldName=f"}, 0, ""},
  };
  // Each row reads into a fresh field with no file flag types, so only the built-in names apply.
  for (const Row& r : rows) {
    XqIniSection in("[Field1]");
    for (const char* s : r.lines) in.AddLine(s);
    XqField field;
    field.Read(0, in, nullptr);
    EXPECT_EQ(field.GetFlags(false), r.flags);
    XqIniSection out("[Field1]");
    field.WriteFlagsToIni(out, nullptr);
    EXPECT_EQ(Keys(out), r.written);
  }
}

TEST(FieldIni, UserAndFileFlagTypes) {
  // A non-system flag in the global list goes to the user-flags word; a
  // file's own flag types fill the file-flags word, wide ones as numbers.
  XqFlagType shared("shared", "Audited", 0x4, false);
  vecXqFieldFlags global;
  for (XqFlagType* p : XqGetBuiltInFieldFlags()) global.InsertElement(p);
  global.InsertElement(&shared);
  // The global list points at this test's objects only while it runs.
  struct Restore {
    ~Restore() { XqSetFieldFlags(nullptr); }
  } restore;
  XqSetFieldFlags(&global);

  XqPointerVector<XqFlagType> fileFlags;
  fileFlags.push_back(new XqFlagType("level", "Level", 0x70, false));
  fileFlags.push_back(new XqFlagType("mark", "Mark", 0x1, false));
  // Required=1 alone makes the system word 2. Audited (mask 0x4) joins UserFlags=256 in the user
  // word, giving 0x104. Level=5 is shifted by 4 into mask 0x70, giving 0x50, and Mark adds 0x1, so
  // the file word is 0x51.
  XqIniSection in = Section({"FieldName=f", "Audited=yes", "UserFlags=256", "Level=5", "Mark=true", "Required=1"});
  XqField field;
  field.Read(0, in, &fileFlags);
  EXPECT_EQ(field.GetFlags(false), 2u);
  EXPECT_EQ(field.GetFlags(true), 0x104u);
  EXPECT_EQ(field.GetFileFlags(), 0x51u);

  XqIniSection out("[Field1]");
  field.WriteFlagsToIni(out, &fileFlags);
  // Level is written as the number 5 because its mask is 3 bits wide, while Mark, a single bit, is
  // written as "true".
  EXPECT_EQ(Keys(out), "Required=true;Audited=true;UserFlags=256;Level=5;Mark=true;");
}

TEST(FieldIni, ReadDefaultsAndChecks) {
  XqField field;
  XqIniSection plain = Section({"FieldName=Age", "Type=Alpha", "Length=0"});
  field.SetLength(9);
  field.Read(3, plain, nullptr);
  EXPECT_EQ(field.GetType(), 'A');
  EXPECT_EQ(field.GetLength(), 0);  // stored as read, unlike SetLength
  // A section without a Category key leaves the category at 0xFFFF, and the field number comes
  // from Read's first argument.
  EXPECT_EQ(field.GetCategory(), 0xFFFF);
  EXPECT_EQ(field.GetFieldNumber(), 3);
  field.SetLength(0);
  EXPECT_EQ(field.GetLength(), 0);

  XqIniSection noType = Section({"FieldName=x"});
  field.Read(0, noType, nullptr);
  // Without a Type key the type letter stays NUL.
  EXPECT_EQ(field.GetType(), '\0');
  // The NUL letter ends the message where it is printed.
  EXPECT_EQ(FailureOf([&] { XqField::GetTypeCString(field.GetType()); }), "The character, '");
  EXPECT_EQ(FailureOf([&] { XqField::GetTypeCString('Q'); }), "The character, 'Q', is not a valid field type.");

  struct IndexRow {
    const char* line;
    bool ok;
  } indexes[] = {{"Index=32", true}, {"Index=33", false}, {"Index=-1", false}, {"Index=65536", false}};
  for (const IndexRow& r : indexes) {
    XqIniSection s = Section({"FieldName=x", r.line});
    // FailureOf answers "" when the call raises nothing, so the accepted rows compare against the
    // empty string.
    EXPECT_EQ(FailureOf([&] { field.Read(0, s, nullptr); }), r.ok ? "" : "Invalid parameter for index count.") << r.line;
  }

  // Lengths and offsets from a damaged file never wrap into other values.
  struct SizeRow {
    const char* line;
    const char* failure;
  } sizes[] = {
      {"Length=32767", ""},
      {"Length=32768", "Invalid length 32768 of field 2; valid lengths are 0-32767."},
      {"Length=-1", "Invalid length -1 of field 2; valid lengths are 0-32767."},
      {"ByteOffset=65535", ""},
      {"ByteOffset=65536", "Invalid byte offset 65536 of field 2; valid offsets are 0-65535."},
  };
  for (const SizeRow& r : sizes) {
    XqIniSection s = Section({"FieldName=x", r.line});
    EXPECT_EQ(FailureOf([&] { field.Read(2, s, nullptr); }), r.failure) << r.line;
  }

  // A FilterType and a Format in one section are refused together.
  XqIniSection both = Section({"FieldName=x", "FilterType=3", "Format=Sex"});
  EXPECT_EQ(FailureOf([&] { field.Read(7, both, nullptr); }), "Field 7 can not be both filtered and formatted.");
}

TEST(FieldIni, WriteThenReadGivesTheSameField) {
  XqFilter::InitializeRegistry();
  // 40000 does not fit a signed short, so it is written as 40000 - 65536 = -25536 and must be read
  // back as 40000.
  XqField field("Weight", 4, 'N', 10, 3, 40000);
  field.SetByteOffset(12);
  field.SetIndexCount(2);
  field.SetUserDefined("kg");
  field.SetName("Weight", "body weight", nullptr, -1);
  auto* pFilter = new XqNumberFilter();
  pFilter->SetDecimals(1);
  field.SetFormat(kXqFormatFilter, nullptr, pFilter);

  XqIniSection section("[Field5]");
  field.Write(section, nullptr);
  XqField back;
  back.Read(4, section, nullptr);
  EXPECT_STREQ(back.GetName(), "Weight");
  EXPECT_STREQ(back.GetDescription(), "body weight");
  EXPECT_STREQ(back.GetUserDefined(), "kg");
  EXPECT_EQ(back.GetType(), 'N');
  EXPECT_EQ(back.GetLength(), 10);
  EXPECT_EQ(back.GetPrecision(), 3);
  EXPECT_EQ(back.GetByteOffset(), 12);
  EXPECT_EQ(back.GetIndexCount(), 2);
  EXPECT_EQ(back.GetCategory(), 40000);  // written as a negative short
  EXPECT_EQ(back.GetFormatOption(), kXqFormatFilter);
  ASSERT_NE(back.GetFilter(), nullptr);
  EXPECT_EQ(dynamic_cast<XqNumberFilter*>(back.GetFilter())->GetDecimals(), 1);

  // No category is left out; category 0 is written.
  XqField plain("p", 0, 'I', 4, 0, 0xFFFF);
  XqIniSection noCategory("[Field1]");
  plain.Write(noCategory, nullptr);
  EXPECT_EQ(noCategory.FindKey("Category"), -1);
  plain.SetCategory(0);
  plain.Write(noCategory, nullptr);
  EXPECT_EQ(noCategory.GetInt("Category", -5), 0);
  XqFilter::FinalizeRegistry();
}

TEST(FieldIni, MappedFieldWritesItsNameAndTargetOnly) {
  XqField field("Alias", 1, 'I', 4, 0, 2);
  field.SetMappedFieldName("Age");
  field.SetHidden(true);
  XqIniSection out("[Field2]");
  field.Write(out, nullptr);
  // SetHidden(true) leaves no Hidden line, because a mapped field writes only its name and its
  // target.
  EXPECT_EQ(Keys(out), "FieldName=Alias;MappedTo=Age;");

  // Reading a mapped field keeps what the target gave it, bar the overrides.
  XqField mapped("Age", 0, 'I', 4, 0, 2);
  XqIniSection in = Section({"FieldName=Alias", "MappedTo=Age", "Hidden=yes"});
  // The field starts as the target's definition (type 'I', length 4, category 2). Reading renames
  // it Alias and adds the Hidden bit, giving flags 1.
  mapped.ReadMappedField(1, in, nullptr);
  EXPECT_STREQ(mapped.GetName(), "Alias");
  EXPECT_TRUE(mapped.IsMapped());
  EXPECT_EQ(mapped.GetType(), 'I');
  EXPECT_EQ(mapped.GetLength(), 4);
  EXPECT_EQ(mapped.GetCategory(), 2);
  EXPECT_EQ(mapped.GetFlags(false), 1u);
}

class FieldFormat : public ::testing::Test {
 protected:
  // Each test starts from a dictionary with format Sex of two lines, and TearDown drops the
  // library so no test inherits one.
  void SetUp() override { xqtest::WriteFile(m_dict, "[Format=Sex]\n1=Male\n2=Female\n"); }
  void TearDown() override { XqDeleteFormatLib(); }
  xqtest::TempDir m_tmp{"xqfield_"};
  const std::string m_dict = m_tmp.Path("labels.dic");
};

TEST_F(FieldFormat, NeedsTheLibraryOnlyForANamedFormat) {
  XqField field("sex", 0, 'I', 4, 0, 0);
  // Only a named format needs a library to look it up; with no name the call succeeds without one.
  EXPECT_EQ(FailureOf([&] { field.SetFormat(kXqFormatLabels, "Sex", nullptr); }), "No format library set");
  EXPECT_NO_THROW(field.SetFormat(kXqFormatLabels, nullptr, nullptr));
}

TEST_F(FieldFormat, CopiesOwnOrLookUpAgain) {
  XqCreateFormatLib()->AddDictionary(m_dict.c_str());
  XqField looked("sex", 0, 'I', 4, 0, 0);
  looked.SetFormat(kXqFormatLabels, "Sex", nullptr);
  const std::shared_ptr<XqFormat> pShared = looked.GetFormat();
  ASSERT_NE(pShared, nullptr);
  EXPECT_FALSE(looked.GetFormatOwned());

  // A copy of a looked-up format asks the library again and gets the same shared object, not a
  // clone.
  XqField copy(looked);
  EXPECT_FALSE(copy.GetFormatOwned());
  EXPECT_EQ(copy.GetFormat(), pShared);  // found again by name, the same object

  XqField owner("sex", 0, 'I', 4, 0, 0);
  // Setting a format from an object clones it into an owned format. Copying the owner clones once
  // more, so owner, copy and library each hold a distinct object, and the name stays Sex.
  owner.SetFormat(*pShared);
  XqField ownCopy(owner);
  EXPECT_TRUE(ownCopy.GetFormatOwned());
  EXPECT_NE(ownCopy.GetFormat(), owner.GetFormat());
  EXPECT_NE(ownCopy.GetFormat(), pShared);
  EXPECT_STREQ(ownCopy.GetFormatName(), "Sex");
  // The source here is the field's own current format, and its two lines must survive the clone.
  owner.SetFormat(*owner.GetFormat());  // re-cloning its own format is safe
  EXPECT_EQ(owner.GetFormat()->GetNumLines(), 2);
}

TEST_F(FieldFormat, HeldFormatOutlivesReloadsAndTheLibrary) {
  XqCreateFormatLib()->AddDictionary(m_dict.c_str());
  vecXqFields fields = MakeFields({{"sex", 'I', 4, 0}, {"code", 'S', 2, 0}});
  for (XqField* f : fields) f->SetFormat(kXqFormatLabels, "Sex", nullptr);
  MemoryRecord record(&fields);
  record.PutLong(0, 2);
  record.PutShort(1, 1);
  char text[16];

  // The long field's format is fetched first. The short field's request then makes the dictionary
  // load Sex again with type 'S'.
  const std::shared_ptr<XqFormat> pLong = fields[0]->GetFormat();
  // The other field asks for the same format as a short: the dictionary loads
  // it again with that type, while the first field keeps its own.
  const std::shared_ptr<XqFormat> pShort = fields[1]->GetFormat();
  EXPECT_EQ(pLong->GetType(), 'I');
  EXPECT_EQ(pShort->GetType(), 'S');
  // Field 0 holds 2 and field 1 holds 1, so the labels are Female and Male.
  EXPECT_STREQ(record.GetField(0, text, sizeof text, true), "Female");
  EXPECT_STREQ(record.GetField(1, text, sizeof text, true), "Male");

  // Each field keeps its shared_ptr, so its format stays alive and keeps giving labels after the
  // library is deleted.
  XqDeleteFormatLib();
  EXPECT_STREQ(record.GetField(0, text, sizeof text, true), "Female");
  EXPECT_STREQ(record.GetField(1, text, sizeof text, true), "Male");
}

}  // namespace
