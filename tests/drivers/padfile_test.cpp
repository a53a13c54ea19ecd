// Clustered files through the XqFile interface. A random run of record
// actions against a sorted model checks after every step that numbers, keys
// and values agree, through closing and reopening, a deleted index file and
// failed actions; further tests cover creation and layout, the index dump
// and header, read-only opening, packing with blobs, CreateFrom, the
// fraction used and the file type.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "xqbytes.h"
#include "padfile.h"
#include "port/xqport.h"
#include "xqblob.h"
#include "xqblobfile.h"
#include "xqinit.h"
#include "xqprogress.h"
#include "xqrecordaction.h"
#include "xqtestsupport.h"

namespace {

using xqtest::MessageOf;

struct Def {
  const char* name;
  char cType;
  int16_t sLength;
};

// Creates a clustered file (closed) with these fields and key count.
void Make(const std::string& path, const std::vector<Def>& defs, uint16_t usKeys) {
  vecXqFieldVector fields;
  uint16_t n = 0;
  for (const Def& d : defs) fields.push_back(new XqField(d.name, n++, d.cType, d.sLength, 0, 0));
  PADFileClustered maker;
  maker.PackFields(fields);
  maker.Create(path.c_str(), fields, usKeys, false);
}

std::string Text(XqFileRecord& r, uint16_t f) {
  char s[1100];
  return r.GetAlpha(f, s, sizeof s, false);
}

class PADFileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { XqInitialize(); }
};

// Key A(1000): t = 2 and leaves of 4 to 8 records, so a few hundred records
// make a tree of several levels.
TEST_F(PADFileTest, RecordActionsAgreeWithASortedModelThroughReopenAndALostIndex) {
  xqtest::TempDir dir("padfilemodel");
  const std::string path = dir.Path("m.xqf");
  Make(path, {{"Key", 'A', 1000}, {"Value", 'W', 4}, {"Amount", 'N', 8}}, 1);
  auto file = std::make_unique<PADFileClustered>(path.c_str(), 3);
  ASSERT_EQ(file->GetBTreeIndex()->GetMinimumDegree(), 2);
  std::map<std::string, uint32_t> model;
  std::mt19937 rng(99);
  uint32_t ulValue = 0;
  int32_t lMostHeight = 0;
  bool bCollapsed = false;
  auto keyOf = [](uint32_t n) {
    char s[16];
    std::snprintf(s, sizeof s, "k%04u", n);
    return std::string(s);
  };
  auto fill = [&](XqFileRecord& r, const std::string& key, uint32_t v) {
    r.Clear();
    r.PutAlpha(0, key.c_str());
    r.PutUnsignedLong(1, v);
    r.PutNumber(2, v / 4.0);
  };
  for (int step = 0; step < 900; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    std::unique_ptr<XqFileRecord> rec(file->GetNewRecord());
    const int op = static_cast<int>(rng() % 100);
    const bool bGrowing = (step / 225) % 2 == 0;
    const std::string key = keyOf(rng() % 400);
    const int32_t lHeight = file->GetBTreeIndex()->GetHeight();
    if (op < (bGrowing ? 55 : 25)) {
      fill(*rec, key, ++ulValue);
      if (model.count(key)) {
        EXPECT_NE(MessageOf([&] { XqAddAction(*rec).PermanentCommit(*file); }).find("already exists in file"),
                  std::string::npos);
      } else if (op % 2) {
        XqAddAction(*rec).PermanentCommit(*file);
        model[key] = ulValue;
      } else {
        XqTransaction* t = file->BeginTransaction(true);
        file->AppendRecord(t, rec.get());
        EXPECT_TRUE(file->HoldsIndexLock());
        file->EndTransaction(t);
        EXPECT_FALSE(file->HoldsIndexLock());
        model[key] = ulValue;
      }
    } else if (op < 70) {
      fill(*rec, key, 0);
      if (model.count(key)) {
        XqRemoveAction(*rec).PermanentCommit(*file);
        model.erase(key);
      } else {
        EXPECT_NE(MessageOf([&] { XqRemoveAction(*rec).PermanentCommit(*file); }).find("does not exist in file"),
                  std::string::npos);
      }
    } else if (op < 80) {
      const auto n = static_cast<int32_t>(rng() % (model.size() + 2)) + 1;
      if (static_cast<size_t>(n) > model.size()) {
        EXPECT_NE(MessageOf([&] { XqDeleteAction(n).PermanentCommit(*file); }), xqtest::kNoException);
      } else {
        XqDeleteAction(n).PermanentCommit(*file);
        model.erase(std::next(model.begin(), n - 1));
      }
    } else if (op < 90 && !model.empty()) {
      // A modification that may move the record to another key.
      const auto n = static_cast<int32_t>(rng() % model.size()) + 1;
      const std::string old = std::next(model.begin(), n - 1)->first;
      fill(*rec, key, ++ulValue);
      if (model.count(key) && key != old) {
        EXPECT_NE(MessageOf([&] { XqModifyAction(n, *rec).PermanentCommit(*file); }), xqtest::kNoException);
      } else {
        XqModifyAction(n, *rec).PermanentCommit(*file);
        model.erase(old);
        model[key] = ulValue;
      }
    } else if (op < 94 && !model.empty()) {
      const std::string k = std::next(model.begin(), static_cast<long>(rng() % model.size()))->first;
      fill(*rec, k, ++ulValue);
      XqUpdateAction(*rec).PermanentCommit(*file);
      model[k] = ulValue;
    } else if (op < 97) {
      file.reset();
      file = std::make_unique<PADFileClustered>(path.c_str(), 3);
    } else {
      file.reset();
      std::filesystem::remove(dir.Path("m.xqx"));
      file = std::make_unique<PADFileClustered>(path.c_str(), 3);
      ASSERT_TRUE(std::filesystem::exists(dir.Path("m.xqx")));
    }
    lMostHeight = std::max(lMostHeight, file->GetBTreeIndex()->GetHeight());
    bCollapsed = bCollapsed || file->GetBTreeIndex()->GetHeight() < lHeight;
    ASSERT_EQ(file->GetNumRecords(), model.size());
    uint32_t r = 0;
    for (const auto& [k, v] : model) {
      file->GotoRecord(++r, nullptr);
      ASSERT_EQ(Text(*file->GetCurrentRecord(), 0), k) << "record " << r;
      ASSERT_EQ(file->GetCurrentRecord()->GetUnsignedLong(1), v);
      ASSERT_EQ(file->GetCurrentRecord()->GetNumber(2), v / 4.0);
    }
    rec.reset(file->GetNewRecord());
    fill(*rec, key, 0);
    const int32_t lFound = file->GotoRecordByPrimaryKeys(rec.get(), nullptr);
    ASSERT_EQ(lFound, model.count(key) ? std::distance(model.begin(), model.find(key)) + 1 : 0);
    ASSERT_EQ(file->GetCurrentRecordNumber(), static_cast<uint32_t>(lFound));
  }
  EXPECT_GE(lMostHeight, 3);
  EXPECT_TRUE(bCollapsed);
}

// An edit by a record number the file does not have names the file and the
// number, and changes nothing.
TEST_F(PADFileTest, AnEditByANumberTheFileDoesNotHaveIsRefusedByThatNumber) {
  xqtest::TempDir tmp("velmora_pad_number_");
  const std::string sPath = tmp.Path("registry.xqf");
  Make(sPath, {{"Key", 'I', 4}, {"Text", 'A', 20}}, 1);
  PADFileClustered file(sPath.c_str(), 3);
  std::unique_ptr<XqFileRecord> r(file.GetNewRecord());
  for (int32_t k = 0; k < 200; ++k) {
    r->PutLong(0, k);
    r->PutAlpha(1, "case");
    file.DataAdd(r.get());
  }
  r->PutLong(0, 5);
  r->PutAlpha(1, "changed");
  struct Case {
    const char* sEdit;
    int32_t lNumber;
  } cases[] = {{"delete", 999999}, {"delete", 201}, {"delete", 0}, {"delete", -3}, {"modify", 999999}, {"modify", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sEdit) + " " + std::to_string(c.lNumber));
    const std::string sMessage = MessageOf([&] {
      if (std::string(c.sEdit) == "delete")
        file.DataDelete(c.lNumber, nullptr);
      else
        file.DataModify(c.lNumber, r.get(), nullptr);
    });
    EXPECT_EQ(sMessage, "Record " + std::to_string(c.lNumber) + " is not in \"" + sPath + "\", which has 200 records");
    EXPECT_EQ(file.GetNumRecords(), 200u);
  }
}

TEST_F(PADFileTest, CreationLayoutAndRefusals) {
  xqtest::TempDir dir("padcreate");
  vecXqFieldVector fields;
  fields.push_back(new XqField("Name", 0, 'A', 20, 0, 0));
  fields.push_back(new XqField("Count", 1, 'I', 4, 0, 0));
  fields.push_back(new XqField("Data", 2, 'B', 3, 0, 0));
  fields.push_back(new XqField("When", 3, '@', 17, 0, 0));
  PADFileClustered file;
  EXPECT_FALSE(file.IsOpen());
  file.PackFields(fields);
  EXPECT_EQ(fields[0]->GetByteOffset(), 0);
  EXPECT_EQ(fields[1]->GetByteOffset(), 20);
  EXPECT_EQ(fields[2]->GetByteOffset(), 24);
  EXPECT_EQ(fields[2]->GetLength(), 5);
  EXPECT_EQ(fields[3]->GetByteOffset(), 29);
  EXPECT_EQ(XqFileRecord::CalculateRecordLength(fields, 0), 46);

  const std::string path = dir.Path("c.xqf");
  EXPECT_EQ(MessageOf([&] { file.Create(path.c_str(), fields, 0, false); }),
            "PAD Files currently require primary indexes");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  file.Create(path.c_str(), fields, 1, false);
  EXPECT_EQ(std::filesystem::file_size(path), 8192u);
  EXPECT_EQ(std::filesystem::file_size(dir.Path("c.xqx")), 8192u);
  const std::string structure = xqtest::ReadFile(dir.Path("c.xqs"));
  EXPECT_EQ(MessageOf([&] { file.Create(path.c_str(), fields, 1, false); }),
            "Header file \"" + dir.Path("c.xqs") + "\" already exists");
  EXPECT_EQ(xqtest::ReadFile(dir.Path("c.xqs")), structure);

  EXPECT_EQ(MessageOf([&] { PADFileClustered(dir.Path("none.xqf").c_str(), 3); }),
            ".XQS file \"" + dir.Path("none.xqs") + "\" not found");
  EXPECT_EQ(MessageOf([&] { file.Open(path.c_str(), 3, "secret", nullptr, nullptr); }),
            "PADFileClustered does not support passwords");
  EXPECT_EQ(MessageOf([&] { file.GetFractionUsed(); }), "Cannot retrieve fraction used without a file");
  EXPECT_EQ(MessageOf([&] { file.PackData(); }), "PackData() can only be called on an open file");

  // Keys 30, 10, 20 come back as 1, 1, 2 and read back in key order.
  PADFileClustered open(path.c_str(), 3);
  EXPECT_EQ(open.GetFractionUsed(), 1.0);
  std::unique_ptr<XqFileRecord> r(open.GetNewRecord());
  std::vector<int32_t> numbers;
  for (const char* s : {"30", "10", "20"}) {
    r->Clear();
    r->PutAlpha(0, s);
    r->PutLong(1, std::atoi(s));
    numbers.push_back(open.DataAppend(r.get()));
  }
  EXPECT_EQ(numbers, (std::vector<int32_t>{1, 1, 2}));
  for (uint32_t i = 1; i <= 3; ++i) {
    open.GotoRecord(i, nullptr);
    EXPECT_EQ(open.GetCurrentRecord()->GetLong(1), static_cast<int32_t>(10 * i));
  }
  EXPECT_EQ(MessageOf([&] { open.GotoRecord(4, nullptr); }),
            "Record 4 is not in \"" + path + "\", which has 3 records");
  // Changing the key of record 1 to the largest moves it to the end.
  r->Clear();
  r->PutAlpha(0, "90");
  r->PutLong(1, 90);
  EXPECT_EQ(open.DataModify(1, r.get(), nullptr), 3);
  EXPECT_EQ(open.GetSpareRecord()->GetLong(1), 10);
  EXPECT_EQ(open.GetRecordNumberByKey(r.get()), 3);
  r->PutAlpha(0, "11");
  EXPECT_EQ(open.GetRecordNumberByKey(r.get()), 0);
  // A record of another layout is refused before anything changes.
  vecXqFields other;
  other.push_back(new XqField("X", 0, 'I', 4, 0, 0));
  PADRecord foreign(&other, nullptr, 5);
  EXPECT_EQ(MessageOf([&] { open.DataAdd(&foreign); }),
            "Passed-in PAD record has 5 bytes, but the records of \"" + path + "\" have 47");
  EXPECT_EQ(open.GetNumRecords(), 3u);
  // Copying the data alone takes the data and index files, not the structure.
  open.Flush();
  open.Copy(dir.Path("copy.xqf").c_str(), path.c_str(), nullptr, false, true);
  EXPECT_EQ(xqtest::ReadFile(dir.Path("copy.xqf")), xqtest::ReadFile(path));
  EXPECT_EQ(xqtest::ReadFile(dir.Path("copy.xqx")), xqtest::ReadFile(dir.Path("c.xqx")));
  EXPECT_FALSE(std::filesystem::exists(dir.Path("copy.xqs")));
  open.Copy(dir.Path("copy.xqf").c_str(), path.c_str(), nullptr, true, false);
  EXPECT_EQ(xqtest::ReadFile(dir.Path("copy.xqs")), xqtest::ReadFile(dir.Path("c.xqs")));
  {
    PADFileClustered copy(dir.Path("copy.xqf").c_str(), 1);
    EXPECT_EQ(copy.GetNumRecords(), 3u);
  }
  XqBlob stream;
  EXPECT_EQ(MessageOf([&] { open.Read(stream); }),
            "PADFileClustered is not streamable");
}

TEST_F(PADFileTest, TheFileTypeIsListedAndMakesClosedFiles) {
  PADFileClusteredType& type = PADFileClusteredType::GetStaticInstance();
  const vecXqFileTypes& types = *XqGetFileTypes();
  EXPECT_NE(std::find(types.begin(), types.end(), &type), types.end());
  EXPECT_STREQ(type.GetDescription(), "PAD File - Clustered");
  EXPECT_STREQ(type.GetDefaultExtension(), ".xqf");
  XqVector<const XqFieldType*> supported;
  type.GetSupportedFieldTypes(supported);
  EXPECT_EQ(supported.size(), 12u);
  std::unique_ptr<XqFile> made(type.Instantiate());
  EXPECT_FALSE(made->IsOpen());
  EXPECT_EQ(made->GetFileType(), &type);
  std::unique_ptr<XqFileType> clone(type.Clone());
  EXPECT_STREQ(clone->GetDescription(), "PAD File - Clustered");
}

TEST_F(PADFileTest, TheDumpOfANewIndexAndOfATallerTree) {
  xqtest::TempDir dir("paddump");
  const std::string path = dir.Path("d.xqf");
  Make(path, {{"Key", 'I', 4}, {"Text", 'A', 1500}}, 1);
  PADFileClustered file(path.c_str(), 3);
  XqString s;
  file.GetBTreeIndex()->Dump(s);
  EXPECT_EQ(std::string(s.GetCString()),
            "Index is a B(+)-Tree of height 0 with root of 0\r\n"
            "Keys have a length of 4\r\n"
            "Internal minimum degree is 170 and leaf minimum degreee is 2\r\n"
            "There are 0 records in the data file\r\n"
            "|\r\n"
            "|- Leaf at child pointer      0 with local sequence number      0, initial key unknown\r\n"
            "|\r\n");
  std::unique_ptr<XqFileRecord> r(file.GetNewRecord());
  // One run under the write lock: the same edits, the disk forced once.
  static_cast<XqFile&>(file).Lock(XqFile::kLockWrite);
  for (int i = 0; i < 3000; ++i) {
    r->Clear();
    r->PutLong(0, i);
    file.DataAdd(r.get());
  }
  static_cast<XqFile&>(file).Unlock(XqFile::kLockWrite);
  // 3000 records of leaves of 2 to 4 exceed one node of 339 keys.
  ASSERT_EQ(file.GetBTreeIndex()->GetHeight(), 1);
  s.Clear();
  file.GetBTreeIndex()->Dump(s);
  const std::string dump = s.GetCString();
  EXPECT_NE(dump.find("There are 3000 records in the data file\r\n"), std::string::npos);
  EXPECT_NE(dump.find("+-+ Branch to node "), std::string::npos);
  // Bottom lines are indented by two blanks; each branch's global offset is
  // the number before its first record.
  EXPECT_NE(dump.find("\r\n  |- Leaf at child pointer      0 with local sequence number      0, initial key unknown"),
            std::string::npos);
  size_t at = dump.find("|- Initial key in next branch is ");
  ASSERT_NE(at, std::string::npos);
  const size_t end = dump.find("\r\n", at);
  // The key's text is "N:" and its value.
  ASSERT_EQ(dump.substr(at + 33, 2), "N:");
  const int key = std::atoi(dump.substr(at + 35, end - at - 35).c_str());
  EXPECT_GT(key, 0);
  at = dump.find("and a global offset of ", end);
  EXPECT_EQ(std::atoi(dump.c_str() + at + 23), key);
}

// Writes a raw header word or text into block 0 of the index file.
void Patch(const std::string& path, size_t offset, const std::string& bytes) {
  std::string all = xqtest::ReadFile(path);
  all.replace(offset, bytes.size(), bytes);
  xqtest::WriteFile(path, all);
}

TEST_F(PADFileTest, IndexHeadersOfOtherKindsAndDamagedIndexesAreRefused) {
  xqtest::TempDir dir("padheader");
  const std::string path = dir.Path("h.xqf");
  const std::string index = dir.Path("h.xqx");
  Make(path, {{"Key", 'I', 4}, {"Value", 'W', 4}}, 1);
  const std::string good = xqtest::ReadFile(index);
  EXPECT_EQ(good.substr(0, 32), std::string("KorvatinB(+)-Tree Primary Index\0", 32));
  EXPECT_EQ(xqbytes::GetU32(good.data() + 32), 530u);
  EXPECT_EQ(xqbytes::GetU32(good.data() + 48), 0xFFFFFFFFu);
  EXPECT_EQ(good.substr(52, 28), std::string("PAD Clustered Leaf Provider\0", 28));
  auto failure = [&](size_t offset, const std::string& bytes, int32_t lMode = 3) {
    xqtest::WriteFile(index, good);
    Patch(index, offset, bytes);
    return MessageOf([&] { PADFileClustered f(path.c_str(), lMode); });
  };
  std::string v531(4, '\0');
  xqbytes::PutU32(v531.data(), 531);
  // A newer release's index is refused by every opening, naming it, and
  // left as it is.
  for (int32_t lMode : {1, 3}) {
    EXPECT_EQ(failure(32, v531, lMode), "The index file \"" + index +
                                            "\" was written by a newer release: Header is for a version 531 index, "
                                            "but we need a version 530 index");
    EXPECT_EQ(xqbytes::GetU32(xqtest::ReadFile(index).data() + 32), 531u);
  }
  // A header that does not read is damage: named read-only, rebuilt by a
  // writable opening.
  EXPECT_EQ(failure(0, "Korvatim", 1), "The index file \"" + index +
                                           "\" is damaged: Header not found; this is not a primary index; opening "
                                           "the file for writing rebuilds the index");
  EXPECT_EQ(failure(8, "A", 1), "The index file \"" + index +
                                    "\" is damaged: Header is for a \"A(+)-Tree Primary Index\" index, but we are "
                                    "loading a \"B(+)-Tree Primary Index\" index; opening the file for writing "
                                    "rebuilds the index");
  for (const std::string& sDamage : {std::string("Korvatim"), std::string("A")}) {
    EXPECT_EQ(failure(sDamage == "A" ? 8 : 0, sDamage), xqtest::kNoException);
    EXPECT_EQ(xqtest::ReadFile(index), good);
  }
  // Damage is refused read-only (a writable opening rebuilds the index).
  std::string bad(4, '\0');
  xqbytes::PutU32(bad.data(), 7);
  EXPECT_EQ(failure(36, bad, 1), "The index file \"" + index +
                                     "\" is damaged: the root 7 is not one of its 1 nodes; opening the file for "
                                     "writing rebuilds the index");
  xqbytes::PutU32(bad.data(), 0x7FFFFFFF);
  EXPECT_NE(failure(4096, bad, 1).find("claims"), std::string::npos);
  // The key field is the structure's: another field of the same width is
  // damage, however well the rest of the index reads.
  EXPECT_EQ(failure(104, std::string("\x01\0", 2), 1),
            "The index file \"" + index +
                "\" is damaged: The index header names field 1 as key field 1, but the structure's key field 1 is "
                "field 0; opening the file for writing rebuilds the index");
  EXPECT_EQ(failure(104, std::string("\x01\0", 2)), xqtest::kNoException);
  EXPECT_EQ(xqtest::ReadFile(index), good);
  xqtest::WriteFile(index, good.substr(0, 5000));
  EXPECT_NE(MessageOf([&] { PADFileClustered f(path.c_str(), 1); }).find("whole nodes"), std::string::npos);
  // An older version opens.
  std::string v500(4, '\0');
  xqbytes::PutU32(v500.data(), 500);
  EXPECT_EQ(failure(32, v500), xqtest::kNoException);
}

// The index is derived from the leaves: a writable opening alone in editing
// builds a damaged one again, whole, before answering anything; a read-only
// opening, or one while another object edits, refuses it and says why.
TEST_F(PADFileTest, ADamagedIndexIsRebuiltByAWritableOpeningOnly) {
  xqtest::TempDir dir("paddamaged");
  const std::string path = dir.Path("d.xqf");
  const std::string index = dir.Path("d.xqx");
  // A second field of the key's type and width, holding the key again: only
  // the header's field number tells an index over it from one over the key.
  Make(path, {{"Key", 'I', 4}, {"Text", 'A', 1000}, {"Again", 'I', 4}}, 1);
  {
    PADFileClustered file(path.c_str(), 3);
    std::unique_ptr<XqFileRecord> r(file.GetNewRecord());
    static_cast<XqFile&>(file).Lock(XqFile::kLockWrite);
    for (int i = 0; i < 400; ++i) {
      r->PutLong(0, i * 7 % 400);
      r->PutAlpha(1, ("v" + std::to_string(i * 7 % 400)).c_str());
      r->PutLong(2, i * 7 % 400);
      file.DataAdd(r.get());
    }
    static_cast<XqFile&>(file).Unlock(XqFile::kLockWrite);
  }
  const std::string good = xqtest::ReadFile(index);
  const std::string data = xqtest::ReadFile(path);
  struct Damage {
    const char* what;
    size_t offset;
    uint32_t value;
    size_t cut;  // keep this many bytes, 0: all
    std::function<void(std::string&)> change = nullptr;
  };
  // The root (node 0, one node over about a hundred leaves) and its keys
  // of k bytes (the leaf provider's header word at 88): separator i at
  // 4096 + 16 + (i - 1)(k + 8); the keys are the numbers 0 to 399.
  ASSERT_EQ(xqbytes::GetU32(good.data() + 36), 0u);
  ASSERT_EQ(xqbytes::GetU32(good.data() + 40), 0u);
  const uint32_t k = xqbytes::GetU32(good.data() + 88);
  const uint32_t ulRootKeys = xqbytes::GetU32(good.data() + 4096);

  ASSERT_GT(ulRootKeys, 10u);
  auto separator = [k](std::string& b, uint32_t i) { return b.data() + 4096 + 16 + (i - 1) * (k + 8); };
  // Separator i's last key byte moved by one, keeping the keys ascending.
  auto moveSeparator = [&](int iBy) {
    return [&, iBy](std::string& b) {
      for (uint32_t i = 2; i < ulRootKeys; ++i) {
        char* pLast = separator(b, i) + k - 1;
        const int iNew = static_cast<unsigned char>(*pLast) + iBy;
        if (iNew < 0 || iNew > 255) continue;
        *pLast = static_cast<char>(iNew);
        return;
      }
      FAIL() << "no separator to move";
    };
  };
  const Damage damages[] = {
      {"the root", 36, 9, 0},
      {"a key count", 4096, 0x7FFFFFFF, 0},
      {"a cut file", 0, 0, 5000},
      {"a child's local offset", 4096 + 16 + 4, 1, 0},
      // Still ascending: the last leaf's records numbered one past their
      // places, and one more counted.
      {"the last local offset raised", 0, 0, 0,
       [&](std::string& b) {
         char* pOffset = separator(b, ulRootKeys) + k;
         xqbytes::PutU32(pOffset, xqbytes::GetU32(pOffset) + 1);
       }},
      // The last leaves out of the tree: their records hidden, and written
      // away by a pack.
      {"a key count one less", 4096, ulRootKeys - 1, 0},
      {"a key count of 0", 0, 0, 0, [](std::string& b) { xqbytes::PutU32(b.data() + 4096, 0); }},
      // A leaf's first record below its separator, or the leaf before it
      // reaching the separator: found by no search, and added a second time.
      {"a separator raised", 0, 0, 0, moveSeparator(1)},
      {"a separator lowered", 0, 0, 0, moveSeparator(-1)},
      {"a zeroed header", 0, 0, 0, [](std::string& b) { std::fill(b.begin(), b.begin() + 4096, '\0'); }},
      {"a header naming 0 key fields", 100, 0, 0, [](std::string& b) { xqbytes::PutU32(b.data() + 100, 0); }},
      {"a header naming another key field of the same width", 0, 0, 0,
       [](std::string& b) { xqbytes::PutU16(b.data() + 104, 2); }},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    xqtest::WriteFile(path, data);
    std::string bad = good;
    if (d.cut != 0) bad.resize(d.cut);
    if (d.value != 0) xqbytes::PutU32(bad.data() + d.offset, d.value);
    if (d.change) d.change(bad);
    ASSERT_NE(bad, good);
    {
      // An object that holds the table across another object's edit, the
      // index then damaged: it reads what it reloads as the open would. Its
      // count, first, is right or refused naming the index; a key is found
      // at its record or the search refused naming the index, and no second
      // record of a key goes in.
      xqtest::WriteFile(index, good);
      PADFileClustered held(path.c_str(), 3);
      std::unique_ptr<XqFileRecord> r(held.GetNewRecord());
      {
        PADFileClustered other(path.c_str(), 3);
        other.GotoRecord(5, r.get());
        r->PutAlpha(1, "changed");
        other.DataModify(5, r.get(), nullptr);
      }
      ASSERT_EQ(xqtest::ReadFile(index), good);
      xqtest::WriteFile(index, bad);
      uint32_t ulCount = 0;
      const std::string sCount = MessageOf([&] { ulCount = held.GetNumRecords(); });
      if (sCount == xqtest::kNoException) {
        EXPECT_EQ(ulCount, 400u);
      } else {
        EXPECT_EQ(sCount.rfind("The index file \"" + index + "\" is damaged: ", 0), 0u) << sCount;
      }
      for (int32_t lKey = 0; lKey < 400; ++lKey) {
        r->PutLong(0, lKey);
        int32_t lFound = -1;
        const std::string sMessage = MessageOf([&] { lFound = held.GetRecordNumberByKey(r.get()); });
        if (sMessage == xqtest::kNoException) {
          EXPECT_EQ(lFound, lKey + 1) << "key " << lKey;
        } else {
          EXPECT_EQ(sMessage.rfind("The index file \"" + index + "\" is damaged: ", 0), 0u) << sMessage;
          break;
        }
      }
      r->PutLong(0, 17);
      const std::string sMessage = MessageOf([&] { held.DataAdd(r.get()); });
      EXPECT_NE(sMessage.find("The index file \"" + index + "\" is damaged: "), std::string::npos) << sMessage;
    }
    EXPECT_EQ(xqtest::ReadFile(index), bad);
    xqtest::WriteFile(path, data);
    const std::string message = MessageOf([&] { PADFileClustered f(path.c_str(), 1); });
    EXPECT_EQ(message.rfind("The index file \"" + index + "\" is damaged: ", 0), 0u) << message;
    EXPECT_NE(message.find("; opening the file for writing rebuilds the index"), std::string::npos) << message;
    {
      // Another object editing: refused, and left for a later opening.
      int iOther = xqport::OpenFile(path.c_str(), xqport::kOpenWrite, false);
      ASSERT_GE(iOther, 0);
      ASSERT_EQ(xqport::TryLockRange(iOther, true, PADFileClustered::kEditLockByte, 1), xqport::LockResult::kGranted);
      EXPECT_NE(MessageOf([&] { PADFileClustered f(path.c_str(), 3); })
                    .find("; it is rebuilt at the next opening while no other user edits the file"),
                std::string::npos);
      xqport::CloseFile(iOther);
      EXPECT_EQ(xqtest::ReadFile(index), bad);
    }
    {
      PADFileClustered file(path.c_str(), 3);
      ASSERT_EQ(file.GetNumRecords(), 400u);
      std::unique_ptr<XqFileRecord> r(file.GetNewRecord());
      for (uint32_t n : {1u, 123u, 400u}) {
        file.GotoRecord(n, r.get());
        EXPECT_EQ(r->GetLong(0), static_cast<int32_t>(n) - 1);
        EXPECT_EQ(Text(*r, 1), "v" + std::to_string(n - 1));
      }
      // Every key is found at its record, and a second record of it refused.
      std::unique_ptr<XqFileRecord> found(file.GetNewRecord());
      for (int32_t lKey = 0; lKey < 400; ++lKey) {
        r->PutLong(0, lKey);
        EXPECT_EQ(file.GetBTreeIndex()->GetRecord(*r, *found), lKey + 1) << "key " << lKey;
      }
      r->PutLong(0, 17);
      EXPECT_NE(MessageOf([&] { file.DataAdd(r.get()); }), xqtest::kNoException);
      r->PutLong(0, 1000);
      file.DataAdd(r.get());
    }
    // The rebuilt index is on disk, whole: a read-only opening takes it.
    PADFileClustered file(path.c_str(), 1);
    EXPECT_EQ(file.GetNumRecords(), 401u);
  }
}

TEST_F(PADFileTest, ReadOnlyOpeningWritesNothingEvenWithoutAnIndex) {
  xqtest::TempDir dir("padro");
  const std::string path = dir.Path("r.xqf");
  Make(path, {{"Key", 'I', 4}, {"Value", 'W', 4}}, 1);
  {
    PADFileClustered file(path.c_str(), 3);
    std::unique_ptr<XqFileRecord> r(file.GetNewRecord());
    // One run under the write lock: the same edits, the disk forced once.
    static_cast<XqFile&>(file).Lock(XqFile::kLockWrite);
    for (int i = 0; i < 700; ++i) {
      r->Clear();
      r->PutLong(0, i * 3 % 700);
      r->PutUnsignedLong(1, static_cast<uint32_t>(i));
      file.DataAdd(r.get());
    }
    static_cast<XqFile&>(file).Unlock(XqFile::kLockWrite);
  }
  const std::string data = xqtest::ReadFile(path);
  const std::string index = xqtest::ReadFile(dir.Path("r.xqx"));
  for (bool bWithIndex : {true, false}) {
    if (!bWithIndex) std::filesystem::remove(dir.Path("r.xqx"));
    {
      PADFileClustered file(path.c_str(), 1);
      EXPECT_EQ(file.GetNumRecords(), 700u);
      file.GotoRecord(350, nullptr);
      EXPECT_EQ(file.GetCurrentRecord()->GetLong(0), 349);
      std::unique_ptr<XqFileRecord> r(file.GetNewRecord());
      r->PutLong(0, 5000);
      EXPECT_EQ(MessageOf([&] { file.DataAdd(r.get()); }), "File \"" + path + "\" is open read-only");
      EXPECT_EQ(MessageOf([&] { file.DataDelete(1, nullptr); }), "File \"" + path + "\" is open read-only");
      EXPECT_EQ(file.GetNumRecords(), 700u);
    }
    EXPECT_EQ(xqtest::ReadFile(path), data);
    EXPECT_EQ(std::filesystem::exists(dir.Path("r.xqx")), bWithIndex);
    if (bWithIndex) { EXPECT_EQ(xqtest::ReadFile(dir.Path("r.xqx")), index); }
  }
  // Writable again, the missing index is rebuilt beside the data.
  PADFileClustered file(path.c_str(), 3);
  EXPECT_EQ(file.GetNumRecords(), 700u);
  EXPECT_TRUE(std::filesystem::exists(dir.Path("r.xqx")));
}

// The primary index a writable opening rebuilds has the data file's
// permission bits: every user who may read the table reads its index, and
// no other (under a umask that would give others more).
TEST_F(PADFileTest, ARebuiltIndexHasTheDataFilesPermissionBits) {
  const mode_t previous = ::umask(022);
  for (const auto bits : {std::filesystem::perms(0600), std::filesystem::perms(0640), std::filesystem::perms(0664)}) {
    SCOPED_TRACE(static_cast<int>(bits));
    xqtest::TempDir dir("padmode");
    const std::string path = dir.Path("m.xqf");
    Make(path, {{"Key", 'I', 4}}, 1);
    {
      PADFileClustered file(path.c_str(), 3);
      std::unique_ptr<XqFileRecord> r(file.GetNewRecord());
      r->PutLong(0, 1);
      file.DataAdd(r.get());
    }
    std::filesystem::permissions(path, bits, std::filesystem::perm_options::replace);
    std::filesystem::remove(dir.Path("m.xqx"));
    PADFileClustered file(path.c_str(), 3);
    EXPECT_EQ(file.GetNumRecords(), 1u);
    EXPECT_EQ(std::filesystem::status(dir.Path("m.xqx")).permissions(), bits);
  }
  ::umask(previous);
}

TEST_F(PADFileTest, AnEmptyDataFileWithoutAnIndexOpensEmptyAndGarbageIsRefused) {
  xqtest::TempDir dir("padempty");
  const std::string path = dir.Path("e.xqf");
  Make(path, {{"Key", 'I', 4}}, 1);
  std::filesystem::remove(dir.Path("e.xqx"));
  xqtest::WriteFile(path, "");
  {
    PADFileClustered file(path.c_str(), 3);
    EXPECT_EQ(file.GetNumRecords(), 0u);
  }
  EXPECT_EQ(std::filesystem::file_size(path), 8192u);
  std::filesystem::remove(dir.Path("e.xqx"));
  xqtest::WriteFile(path, std::string(8192, 'x'));
  EXPECT_EQ(MessageOf([&] { PADFileClustered f(path.c_str(), 3); }),
            "The index file, \"" + dir.Path("e.xqx") +
                "\", does not exist and not enough information exists in the data file to regenerate it");
  // Leaves whose keys overlap were not written by a clustered file: the
  // rebuild refuses them and leaves no index behind.
  std::string leaves(2 * 8192, '\0');
  for (size_t j = 0; j < 2; ++j) {
    std::memcpy(leaves.data() + j * 8192, "LEAF", 4);
    xqbytes::PutU32(leaves.data() + j * 8192 + 4, 1);
    xqbytes::PutU32(leaves.data() + j * 8192 + 8, 7);  // key 7 in both
    leaves[j * 8192 + 12] = '\x80';                     // present
  }
  xqtest::WriteFile(path, leaves);
  // The data file is named, never the index built aside.
  EXPECT_EQ(MessageOf([&] { PADFileClustered f(path.c_str(), 3); }),
            "The data file \"" + path + "\" is damaged: the keys of leaf 1 do not follow those of the leaf before it");
  EXPECT_FALSE(std::filesystem::exists(dir.Path("e.xqx")));
}

// A data file in the older layout (records padded behind the bitmap) and no
// index: it opens with the padded records and packs into the current layout.
TEST_F(PADFileTest, AnOlderLayoutOpensAndPacksIntoTheCurrentOne) {
  xqtest::TempDir dir("pad530file");
  const std::string path = dir.Path("o.xqf");
  std::vector<Def> defs;
  for (const char* name : {"f0", "f1", "f2", "f3", "f4", "f5", "f6", "f7"}) defs.push_back({name, 'A', 3});
  Make(path, defs, 1);
  std::filesystem::remove(dir.Path("o.xqx"));
  // 8 fields of 3 bytes, a bitmap byte and 2 bytes of padding: 27 bytes.
  std::string leaf(8192, '\0');
  std::memcpy(leaf.data(), "LEAF", 4);
  xqbytes::PutU32(leaf.data() + 4, 10);
  for (int j = 0; j < 10; ++j) {
    std::string image = "a0" + std::to_string(j);
    for (int f = 1; f < 8; ++f) image += "xyz";
    image += std::string("\xff\0\0", 3);
    leaf.replace(8 + 27 * static_cast<size_t>(j), 27, image);
  }
  xqtest::WriteFile(path, leaf);
  auto check = [&](PADFileClustered& file) {
    ASSERT_EQ(file.GetNumRecords(), 10u);
    for (uint32_t n = 1; n <= 10; ++n) {
      file.GotoRecord(n, nullptr);
      EXPECT_EQ(Text(*file.GetCurrentRecord(), 0), "a0" + std::to_string(n - 1));
      EXPECT_EQ(Text(*file.GetCurrentRecord(), 7), "xyz");
    }
  };
  {
    PADFileClustered file(path.c_str(), 3);
    EXPECT_EQ(file.GetProvider()->GetVersion(), 530);
    EXPECT_EQ(file.GetRecordLength(), 27u);
    check(file);
    file.PackData();
    EXPECT_EQ(file.GetProvider()->GetVersion(), 540);
    EXPECT_EQ(file.GetRecordLength(), 25u);
    check(file);
  }
  PADFileClustered reopened(path.c_str(), 1);
  EXPECT_EQ(reopened.GetRecordLength(), 25u);
  check(reopened);
}

// Counts what a copy asks of its progress.
struct Recorder : XqNullProgress {
  int asked = 0;
  int stopAt = -1;
  bool ShouldContinue() override { return ++asked != stopAt; }
};

TEST_F(PADFileTest, PackDataKeepsEveryRecordAndBlobAndFillsTheLeaves) {
  xqtest::TempDir dir("padpack");
  const std::string path = dir.Path("p.xqf");
  Make(path, {{"Key", 'I', 4}, {"Note", 'A', 40}, {"Data", 'B', 8}}, 1);
  auto file = std::make_unique<PADFileClustered>(path.c_str(), 3);
  std::unique_ptr<XqFileRecord> r(file->GetNewRecord());
  std::mt19937 rng(5);
  // One run under the write lock: the same edits, the disk forced once.
  file->Lock(XqFile::kLockWrite);
  for (int i = 0; i < 3000; ++i) {
    r->Clear();
    r->PutLong(0, static_cast<int32_t>(rng() % 100000));
    r->PutAlpha(1, "  padded text  ");
    if (i % 10 == 0) {
      XqBlob blob;
      const std::string bytes(50 + i % 7, static_cast<char>('a' + i % 26));
      blob.SetBlob(bytes.data(), static_cast<uint32_t>(bytes.size()));
      r->PutBLOB(2, blob);
    }
    try {
      file->DataAdd(r.get());
    } catch (XqException&) {
      // A repeated key: its blob was never referenced.
    }
  }
  // Thin the file out so that leaves are half empty.
  for (uint32_t n = file->GetNumRecords(); n >= 1; n -= std::min<uint32_t>(n, 3)) file->DataDelete(n, nullptr);
  file->Unlock(XqFile::kLockWrite);
  const uint32_t ulCount = file->GetNumRecords();
  std::vector<std::string> images;
  std::vector<std::string> blobs;
  for (uint32_t n = 1; n <= ulCount; ++n) {
    file->GotoRecord(n, nullptr);
    const auto& rec = static_cast<PADRecord&>(*file->GetCurrentRecord());
    images.emplace_back(rec.GetImage(), rec.GetBufferLength());
    XqBlob blob;
    rec.GetBLOB(2, blob);
    blobs.emplace_back(static_cast<const char*>(blob.GetData()), blob.GetSize());
  }
  // A buffer filled before the pack is read after it: it must not reach a
  // store object that the pack's close and open replaced.
  std::unique_ptr<XqFileRecord> kept(file->GetNewRecord());
  uint32_t ulKept = 0;
  for (uint32_t n = 1; n <= ulCount && ulKept == 0; ++n) {
    file->GotoRecord(n, kept.get());
    if (kept->GetBLOBIndex(2) > 0) ulKept = n;
  }
  ASSERT_NE(ulKept, 0u);
  const double dBefore = file->GetFractionUsed();
  const uintmax_t ullBefore = std::filesystem::file_size(path);
  file->PackData();
  XqBlob keptBlob;
  kept->GetBLOB(2, keptBlob);
  EXPECT_EQ(std::string(static_cast<const char*>(keptBlob.GetData()), keptBlob.GetSize()), blobs[ulKept - 1]);
  EXPECT_EQ(file->GetNumRecords(), ulCount);
  EXPECT_LT(std::filesystem::file_size(path), ullBefore);
  EXPECT_GT(file->GetFractionUsed(), dBefore);
  EXPECT_GT(file->GetFractionUsed(), 0.9);
  for (uint32_t n = 1; n <= ulCount; ++n) {
    file->GotoRecord(n, nullptr);
    const auto& rec = static_cast<PADRecord&>(*file->GetCurrentRecord());
    ASSERT_EQ(std::string(rec.GetImage(), rec.GetBufferLength()), images[n - 1]) << "record " << n;
    XqBlob blob;
    rec.GetBLOB(2, blob);
    ASSERT_EQ(std::string(static_cast<const char*>(blob.GetData()), blob.GetSize()), blobs[n - 1]);
  }
  // Every record's blob keeps a count of one: deleting the records frees
  // all blobs.
  file->Lock(XqFile::kLockWrite);
  while (file->GetNumRecords() > 0) file->DataDelete(1, nullptr);
  file->Unlock(XqFile::kLockWrite);
  XqBlobFile& store = *file->GetBlobFile();
  for (int32_t id = 1; id <= store.GetNumberOfDescriptors(); ++id) EXPECT_FALSE(store.IsInUse(id)) << "blob " << id;
  // Packing an empty file leaves one empty leaf; no temporary file stays.
  file->PackData();
  // The blobs are gone: numbers from before are refused by the store, which
  // names itself and the number.
  XqBlob gone;
  const std::string sGone = MessageOf([&] { file->GetBlobFile()->GetBlob(6, gone); });
  EXPECT_EQ(sGone.find("BLOB 6 is not in"), 0u) << sGone;
  EXPECT_NE(MessageOf([&] { kept->GetBLOB(2, gone); }), xqtest::kNoException);
  EXPECT_EQ(std::filesystem::file_size(path), 8192u);
  file.reset();
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 5u) << "xqf, xqx, xqs, xqb and the transaction log";
}

// Removing a record by its key releases its blob; a rename takes the key
// index and the blob store along, so the blob numbers still find their blobs.
TEST_F(PADFileTest, RemovalByKeyFreesTheBlobAndRenameMovesTheWholeSet) {
  xqtest::TempDir dir("padremove");
  const std::string path = dir.Path("r.xqf");
  Make(path, {{"Key", 'I', 4}, {"Data", 'B', 8}}, 1);
  const std::string sKept(90, 'k');
  int32_t lGone = 0;
  {
    PADFileClustered file(path.c_str(), 3);
    std::unique_ptr<XqFileRecord> r(file.GetNewRecord());
    for (int32_t key : {1, 2}) {
      r->Clear();
      r->PutLong(0, key);
      const std::string bytes = key == 1 ? sKept : std::string(70, 'g');
      r->PutBLOB(1, XqBlob(bytes.data(), static_cast<uint32_t>(bytes.size())));
      file.DataAdd(r.get());
    }
    std::unique_ptr<XqFileRecord> key(file.GetNewRecord());
    key->PutLong(0, 2);
    std::unique_ptr<XqFileRecord> removed(file.GetNewRecord());
    file.DataRemove(key.get(), removed.get());
    lGone = removed->GetBLOBIndex(1);
    ASSERT_GT(lGone, 0);
    EXPECT_FALSE(file.GetBlobFile()->IsInUse(lGone));
    EXPECT_EQ(file.GetNumRecords(), 1u);
  }
  PADFileClustered tool;
  tool.Rename(dir.Path("moved.xqf").c_str(), path.c_str(), nullptr);
  for (const char* sExtension : {".xqf", ".xqs", ".xqx", ".xqb"}) {
    EXPECT_FALSE(std::filesystem::exists(dir.Path(std::string("r") + sExtension))) << sExtension;
    EXPECT_TRUE(std::filesystem::exists(dir.Path(std::string("moved") + sExtension))) << sExtension;
  }
  PADFileClustered moved(dir.Path("moved.xqf").c_str(), 1);
  moved.GotoRecord(1, nullptr);
  XqBlob blob;
  moved.GetCurrentRecord()->GetBLOB(1, blob);
  EXPECT_EQ(std::string(static_cast<const char*>(blob.GetData()), blob.GetSize()), sKept);
  EXPECT_FALSE(moved.GetBlobFile()->IsInUse(lGone));
}

TEST_F(PADFileTest, CreateFromCopiesInKeyOrderAndAsksToContinueEveryThousand) {
  xqtest::TempDir dir("padfrom");
  const std::string from = dir.Path("from.xqf");
  Make(from, {{"Key", 'I', 4}, {"Value", 'A', 30}}, 1);
  PADFileClustered source(from.c_str(), 3);
  std::unique_ptr<XqFileRecord> r(source.GetNewRecord());
  // One run under the write lock: the same edits, the disk forced once.
  static_cast<XqFile&>(source).Lock(XqFile::kLockWrite);
  for (int i = 0; i < 999; ++i) {
    r->Clear();
    r->PutLong(0, (i * 2) % 999);
    r->PutAlpha(1, std::to_string(i).c_str());
    source.DataAdd(r.get());
  }
  static_cast<XqFile&>(source).Unlock(XqFile::kLockWrite);
  Recorder progress;
  PADFileClustered copy;
  ASSERT_EQ(MessageOf([&] { copy.CreateFrom(dir.Path("to.xqf").c_str(), &source, progress, nullptr); }), xqtest::kNoException);
  EXPECT_EQ(progress.asked, 1);
  ASSERT_EQ(copy.GetNumRecords(), 999u);
  for (uint32_t n = 1; n <= 999; ++n) {
    copy.GotoRecord(n, nullptr);
    source.GotoRecord(n, nullptr);
    ASSERT_EQ(copy.GetCurrentRecord()->GetLong(0), static_cast<int32_t>(n - 1));
    ASSERT_EQ(Text(*copy.GetCurrentRecord(), 1), Text(*source.GetCurrentRecord(), 1));
  }
  // Odd records first, then even ones: the leaves end up full.
  EXPECT_GT(copy.GetFractionUsed(), 0.9);
  Recorder stop;
  stop.stopAt = 1;
  PADFileClustered cancelled;
  EXPECT_EQ(MessageOf([&] { cancelled.CreateFrom(dir.Path("c.xqf").c_str(), &source, stop, nullptr); }),
            "Copying from \"from.xqf\" to \"" + dir.Path("c.xqf") + "\" canceled by user");
}

// A modify through the record action that changes the key moves the record
// to the number its key gives, and the records between move by one: the
// index of a field that is no key finds every record at its new number
// only, also from its file after a reopening. An index added to a field not
// marked indexed, which edits do not keep up, goes at the first edit
// instead of answering from records that moved.
TEST_F(PADFileTest, AKeyMovingModifyThroughARecordActionKeepsFieldIndexLookupsRight) try {
  for (const bool bMarked : {true, false}) {
    SCOPED_TRACE(bMarked ? "a field marked indexed" : "an index added to a field not marked indexed");
    xqtest::TempDir dir{"padmove"};
    const std::string path = dir.Path("m.xqf");
    {
      vecXqFieldVector fields;
      fields.push_back(new XqField("Key", 0, 'I', 4, 0, 0));
      fields.push_back(new XqField("Name", 1, 'A', 8, 0, 0));
      if (bMarked) fields[1]->SetIndexCount(1);
      PADFileClustered maker;
      maker.PackFields(fields);
      maker.Create(path.c_str(), fields, 1, false);
      PADFileClustered file(path.c_str(), 3);
      std::unique_ptr<XqFileRecord> r(file.GetNewRecord());
      for (int32_t k : {10, 20, 30, 40, 50}) {
        r->Clear();
        r->PutLong(0, k);
        r->PutAlpha(1, ("n" + std::to_string(k)).c_str());
        file.DataAdd(r.get());
      }
    }
    auto file = std::make_unique<PADFileClustered>(path.c_str(), 3);
    if (bMarked)
      file->LoadIndexes();
    else
      file->AddIndex(1, false, 0, 0, nullptr, XqFile::kIndexVersion, gXqNullProgress);
    auto found = [&](const std::string& sName) {
      XqSet result(static_cast<int32_t>(file->GetNumRecords()), false);
      file->Search(1, sName.c_str(), nullptr, &result, false, false);
      std::vector<int32_t> records;
      for (int32_t r = result.GetNextInSet(0); r != 0; r = result.GetNextInSet(r)) records.push_back(r);
      return records;
    };
    // Every name at the number that holds it, and nowhere else.
    auto expectLookupsRight = [&] {
      std::unique_ptr<XqFileRecord> r(file->GetNewRecord());
      for (uint32_t n = 1; n <= file->GetNumRecords(); ++n) {
        file->GotoRecord(n, r.get());
        const std::string sName = Text(*r, 1);
        EXPECT_EQ(found(sName), std::vector<int32_t>{static_cast<int32_t>(n)}) << sName;
      }
    };
    const struct {
      int32_t lFrom;
      int32_t lNewKey;
      const char* sName;
      std::vector<int32_t> keys;  // in record order after the move
    } moves[] = {
        {1, 45, "first", {20, 30, 40, 45, 50}},  // the first record to the fourth
        {5, 5, "last", {5, 20, 30, 40, 45}},     // the last to the first
        {3, 30, "same", {5, 20, 30, 40, 45}},    // the key kept: no move
        {2, 99, "end", {5, 30, 40, 45, 99}},
    };
    for (const auto& m : moves) {
      SCOPED_TRACE(m.sName);
      std::unique_ptr<XqFileRecord> r(file->GetNewRecord());
      file->GotoRecord(static_cast<uint32_t>(m.lFrom), r.get());
      const std::string sOld = Text(*r, 1);
      r->PutLong(0, m.lNewKey);
      r->PutAlpha(1, m.sName);
      XqModifyAction(m.lFrom, *r).PermanentCommit(*file);
      std::vector<int32_t> keys;
      for (uint32_t n = 1; n <= file->GetNumRecords(); ++n) {
        file->GotoRecord(n, r.get());
        keys.push_back(r->GetLong(0));
      }
      EXPECT_EQ(keys, m.keys);
      if (!bMarked) {
        // The index the edit did not keep up is gone, never answering.
        EXPECT_NE(MessageOf([&] { found(sOld); }).find("does not exist"), std::string::npos);
        file->AddIndex(1, false, 0, 0, nullptr, XqFile::kIndexVersion, gXqNullProgress);
      }
      EXPECT_EQ(found(sOld), std::vector<int32_t>{});
      expectLookupsRight();
    }
    if (bMarked) {
      file.reset();
      file = std::make_unique<PADFileClustered>(path.c_str(), 1);
      expectLookupsRight();
    }
  }
} catch (XqException& e) {
  FAIL() << e.GetMessage();
}

}  // namespace
