// Library start-up and shut-down: the registries they build, the order of the
// file types and field flags, the start-up hook chain, and the record-action
// registry that outlives the shut-down.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "test_driver.h"
#include "xqfield.h"
#include "xqfilter.h"
#include "xqformat.h"
#include "xqinit.h"
#include "xqio.h"
#include "xqutil.h"

using velmora_test::TestFileType;

namespace {

// Stand-ins for the drivers' static file-type objects.
TestFileType g_txd(".txd", "fixed width");
TestFileType g_txv(".txv", "variable lines");
TestFileType g_cbf(".cbf", "compressed binary");
TestFileType g_gzip(".gz", "gzip");
TestFileType g_pad(".xqf", "clustered");
TestFileType g_first(".one", "hook installed first");
TestFileType g_second(".two", "hook installed second");

// Two hooks that chain like the comma-separated driver's: append, then call
// the hook they replaced.
XqInitHook g_beforeFirst = nullptr;
XqInitHook g_beforeSecond = nullptr;
void FirstHook() {
  XqGetFileTypes()->push_back(&g_first);
  g_beforeFirst();
}
void SecondHook() {
  XqGetFileTypes()->push_back(&g_second);
  g_beforeSecond();
}

XqRecordAction* DummyReader(XqFile&, XqInputStreamInterface&) { return nullptr; }
XqRecordAction* OtherReader(XqFile&, XqInputStreamInterface&) { return nullptr; }

std::vector<std::string> FlagNames() {
  std::vector<std::string> names;
  for (const XqFlagType* p : *XqGetFieldFlags()) names.push_back(p->GetName());
  return names;
}

TEST(InitTest, StartupBuildsTheRegistriesAndShutdownTakesThemDown) {
  const std::pair<XqLibraryFileType, TestFileType*> slots[] = {
      {XqLibraryFileType::kPADClustered, &g_pad}, {XqLibraryFileType::kTXV, &g_txv},
      {XqLibraryFileType::kGZip, &g_gzip},        {XqLibraryFileType::kTXD, &g_txd},
      {XqLibraryFileType::kCBF, &g_cbf},
  };
  for (auto [slot, pType] : slots) XqSetLibraryFileType(slot, pType);
  g_beforeFirst = XqSetInitHook(&FirstHook);
  g_beforeSecond = XqSetInitHook(&SecondHook);

  XqInitialize();
  ASSERT_NE(XqGetFileTypes(), nullptr);
  std::vector<XqFileType*> types(XqGetFileTypes()->begin(), XqGetFileTypes()->end());
  // The library's drivers in their fixed order, then the hooks' types, the
  // hook installed last running first.
  EXPECT_EQ(types, (std::vector<XqFileType*>{&g_txd, &g_txv, &g_cbf, &g_gzip, &g_pad, &g_second, &g_first}));
  EXPECT_EQ(FlagNames(), (std::vector<std::string>{"Hidden", "NonNativeDataSource", "ReadOnly", "Required", "System"}));
  EXPECT_NE(XqGetFormatLib(), nullptr);
  EXPECT_EQ(XqGetFormatLib()->GetNumDictionaries(), 0);
  EXPECT_TRUE(XqIOSystem::HasExtendedLocks());
  EXPECT_TRUE(XqFilter::IsRegistered("XqDateFilter"));
  // Without an installed reader table, no record action is registered, and a
  // second start-up rebuilds everything.
  XqGetFormatLib()->AddDictionary("/nonexistent/formats.ini");
  XqInitialize();
  EXPECT_EQ(XqGetFormatLib()->GetNumDictionaries(), 0);
  EXPECT_EQ(XqGetFileTypes()->size(), 7u);

  XqShutdown();
  EXPECT_EQ(XqGetFileTypes(), nullptr);
  EXPECT_EQ(XqGetFieldFlags(), nullptr);
  EXPECT_EQ(XqGetFormatLib(), nullptr);
  EXPECT_FALSE(XqFilter::IsRegistered("XqDateFilter"));
  EXPECT_FALSE(XqHasEmergencyReserve());
  // A data file's type answers for it after the shut-down too: the types are
  // static objects the list never owned.
  EXPECT_STREQ(g_pad.GetDefaultExtension(), ".xqf");

  XqSetInitHook(g_beforeFirst);
  for (auto [slot, pType] : slots) XqSetLibraryFileType(slot, nullptr);
}

TEST(InitTest, AnotherStartupKeepsItsReadersAndRefusesOthers) {
  static const XqRecordActionReaderEntry readers[] = {
      {'\0', &DummyReader}, {'A', &DummyReader}, {'P', &DummyReader}, {'D', &DummyReader}, {'I', &DummyReader},
      {'M', &DummyReader},  {'R', &DummyReader}, {'U', &DummyReader}, {'C', &DummyReader},
  };
  XqSetRecordActionReaders(readers, std::size(readers));
  XqInitialize();
  for (const auto& entry : readers) EXPECT_EQ(XqFindRecordActionReader(entry.cTypeLetter), &DummyReader);
  // The registry lives as long as the process; a second start-up with the
  // same readers succeeds and keeps them.
  XqShutdown();
  EXPECT_TRUE(XqIsRecordActionRegistered('C'));
  XqInitialize();
  EXPECT_EQ(XqFindRecordActionReader('C'), &DummyReader);

  // Another reader for a letter that is taken fails at that letter.
  static const XqRecordActionReaderEntry others[] = {{'\0', &OtherReader}};
  XqSetRecordActionReaders(others, std::size(others));
  XqGetFormatLib()->AddDictionary("/nonexistent/formats.ini");
  XqFilter::FinalizeRegistry();
  try {
    XqInitialize();
    FAIL() << "no exception";
  } catch (XqRecordActionAgain& e) {
    // '%c' of the byte 0 ends the text there.
    EXPECT_STREQ(e.GetErrorMessage(), "File action for type '");
    EXPECT_STREQ(e.GetClassName(), "XqRecordAction");
  }
  // The steps before it were done again; the filter registry after it was not.
  EXPECT_EQ(XqGetFormatLib()->GetNumDictionaries(), 0);
  EXPECT_NE(XqGetFieldFlags(), nullptr);
  EXPECT_FALSE(XqFilter::IsRegistered("XqDateFilter"));
  EXPECT_EQ(XqFindRecordActionReader('\0'), &DummyReader);

  XqShutdown();
  XqSetRecordActionReaders(nullptr, 0);

  try {
    XqFindRecordActionReader('Z');
    FAIL() << "no exception";
  } catch (XqRecordActionUnknown& e) {
    EXPECT_STREQ(e.GetErrorMessage(), "Cannot use file action of type 'Z' (90)");
  }
  try {
    XqRegisterRecordAction('A', &DummyReader);
    FAIL() << "no exception";
  } catch (XqRecordActionAgain& e) {
    EXPECT_STREQ(e.GetErrorMessage(), "File action for type 'A' (65) already exists");
  }
}

}  // namespace
