// Files that others write too, the same cases for every driver that edits
// in place: a reader holding its lock stops every writer; a reader holding
// none reads nothing while another object's edit is written; a write lock held
// by another process refuses a second writer until it goes; a file changed
// behind an open object (by another object, process or program, before a
// lock or by a replacement) is not edited by number until refreshed; a child
// killed at every file call of an append, a modify, a delete and an empty
// leaves the old file or the new one; a damaged journal is kept and the open
// refused, naming both files; a journal beside a file made anew is not
// applied; a rename refuses a commit's leftovers and a target made meanwhile,
// and one killed at every file call leaves the set whole under one name,
// another object's append meanwhile refused or kept; a
// failure (I/O error, full disk) injected at every file call of every edit
// leaves the old files or the new; an object holding only its read lock may
// not write; a recovery killed at every file call leaves the old files.
#include <gtest/gtest.h>

#include "edit_discipline.h"
#include "xqbytes.h"

namespace {

using namespace editdiscipline;

TEST_F(EditDisciplineTest, AReaderHoldingItsLockStopsEveryWriter) {
  XqLockWait::SetTimeout(0);  // refused at once: the reader keeps its lock throughout
  for (const Driver& d : Drivers()) {
    for (const Edit& e : Edits()) {
      if (!Applies(d, e)) continue;
      SCOPED_TRACE(std::string(d.sName) + ", " + e.sName);
      Case([&] {
        const std::string sPath = Fresh(d, 3);
        std::unique_ptr<XqFile> reader = d.open(sPath, 1);
        std::unique_ptr<XqFile> writer = d.open(sPath, 3);
        reader->Lock(XqFile::kLockRead);
        const std::string sMessage = MessageOf([&] { e.run(d, *writer); });
        EXPECT_NE(sMessage.find("by another user"), std::string::npos) << sMessage;
        EXPECT_EQ(Read(d, sPath), OneToN(3));
        // The reader still reads every record it counted.
        std::unique_ptr<XqFileRecord> r(reader->GetNewRecord());
        for (uint32_t n = 1; n <= 3; ++n) {
          reader->GotoRecord(n, r.get());
          EXPECT_EQ(d.get(*r), static_cast<int32_t>(n));
        }
        reader->Unlock(XqFile::kLockRead);
        writer->Refresh();
        e.run(d, *writer);
        writer.reset();
        EXPECT_EQ(Read(d, sPath), Expected(d, e, OneToN(3)));
      });
    }
  }
}

TEST_F(EditDisciplineTest, AWriteLockHeldByAnotherProcessRefusesASecondWriter) {
  for (const Driver& d : Drivers()) {
    SCOPED_TRACE(d.sName);
    const std::string sPath = Fresh(d, 3);
    int held[2], go[2];
    ASSERT_EQ(pipe(held), 0);
    ASSERT_EQ(pipe(go), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      int iCode = 0;
      try {
        std::unique_ptr<XqFile> f = d.open(sPath, 3);
        f->Lock(XqFile::kLockWrite);
        (void)!write(held[1], "h", 1);
        char c;
        (void)!read(go[0], &c, 1);  // held until the parent has been refused
        f->Unlock(XqFile::kLockWrite);
      } catch (...) {
        iCode = 2;
      }
      _exit(iCode);
    }
    char c = 0;
    ASSERT_EQ(read(held[0], &c, 1), 1);
    {
      std::unique_ptr<XqFile> f = d.open(sPath, 3);
      XqLockWait::SetTimeout(0);
      const std::string sMessage = MessageOf([&] { Edits()[0].run(d, *f); });
      EXPECT_NE(sMessage.find("by another user"), std::string::npos) << sMessage;
      // Let go, the lock is waited for as long as it takes.
      XqLockWait::SetTimeout(-1);
      (void)!write(go[1], "g", 1);
      f->Refresh();
      Edits()[0].run(d, *f);
    }
    int iStatus = 0;
    waitpid(pid, &iStatus, 0);
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
    for (int fd : {held[0], held[1], go[0], go[1]}) close(fd);
    EXPECT_EQ(Read(d, sPath), (Ids{1, 2, 3, 90}));
  }
}

TEST_F(EditDisciplineTest, AFileChangedBehindAnOpenObjectIsNotEditedUntilRefreshed) {
  for (const Driver& d : Drivers()) {
    for (const Edit& e : Edits()) {
      if (!Applies(d, e)) continue;
      SCOPED_TRACE(std::string(d.sName) + ", " + e.sName);
      Case([&] {
        const std::string sPath = Fresh(d, 4);
        std::unique_ptr<XqFile> a = d.open(sPath, 3);
        // Another process appends: the object's count no longer holds.
        const int iStatus = xqtest::InChild([&] {
          std::unique_ptr<XqFile> b = d.open(sPath, 3);
          std::unique_ptr<XqFileRecord> r(b->GetNewRecord());
          d.put(*r, 80);
          if (std::string(d.sName) == "clustered")
            b->DataAdd(r.get());
          else
            b->DataAppend(r.get());
          return 0;
        });
        ASSERT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
        const Ids changed = Read(d, sPath);
        ASSERT_EQ(changed, (Ids{1, 2, 3, 4, 80}));
        if (e.bByNumber || e.bEmpty) {
          const std::string sMessage = MessageOf([&] { e.run(d, *a); });
          EXPECT_NE(sMessage.find("refresh it before editing"), std::string::npos) << sMessage;
          EXPECT_EQ(Read(d, sPath), changed);
        }
        a->Refresh();
        e.run(d, *a);
        a.reset();
        Ids expected = Expected(d, e, changed);
        EXPECT_EQ(Read(d, sPath), expected);
      });
    }
  }
}

TEST_F(EditDisciplineTest, AnEditKilledAtEveryFileCallLeavesTheOldFileOrTheNew) {
  for (const Driver& d : Drivers()) {
    for (const Edit& e : Edits()) {
      if (!Applies(d, e)) continue;
      SCOPED_TRACE(std::string(d.sName) + ", " + e.sName);
      const Ids before = OneToN(3);
      const Ids after = Expected(d, e, before);
      KillAtEveryFileCall(
          [&] { return Fresh(d, 3); }, [&](const std::string& sPath) { return d.open(sPath, 3); },
          [&](XqFile& f) { e.run(d, f); },
          [&](const std::string& sPath, bool bFinished) {
            // The next open (for writing, as an editor's) puts back what the
            // kill left; a reader then sees one whole state.
            d.open(sPath, 3).reset();
            const Ids now = Read(d, sPath);
            if (bFinished)
              EXPECT_EQ(now, after);
            else
              EXPECT_TRUE(now == before || now == after) << ::testing::PrintToString(now);
          });
    }
  }
}

// A reader that holds no lock reads nothing while another object's edit is
// being written (its read waits for the edit, and is refused here at once),
// and reads the record whole once the edit is made.
TEST_F(EditDisciplineTest, AReaderWithoutALockReadsNothingWhileAnEditIsWritten) {
  XqLockWait::SetTimeout(0);
  for (const Driver& d : Drivers()) {
    // The gzip driver only appends, after every record a reader counted.
    if (!d.bEditsByNumber) continue;
    SCOPED_TRACE(d.sName);
    Case([&] {
      const int n = d.iBeyondFirstLoad;
      const std::string sPath = Fresh(d, n);
      std::unique_ptr<XqFile> reader = d.open(sPath, 1);
      std::unique_ptr<XqFile> writer = d.open(sPath, 3);
      std::unique_ptr<XqFileRecord> r(writer->GetNewRecord());
      writer->GotoRecord(static_cast<uint32_t>(n), r.get());
      if (std::string(d.sName) == "clustered")
        r->PutAlpha(1, "changed");
      else
        d.put(*r, 77);
      g_during = ReadDuringEdit{};
      g_during.pDriver = &d;
      g_during.pReader = reader.get();
      g_during.sData = fs::canonical(sPath).string();
      g_during.ulRecord = static_cast<uint32_t>(n);
      xqport::SetIoHook(&ReadAtFirstCallOnData);
      writer->DataModify(n, r.get(), nullptr);
      xqport::SetIoHook(nullptr);
      EXPECT_TRUE(g_during.bAsked);
      EXPECT_NE(g_during.sMessage.find("by another user"), std::string::npos)
          << "read " << g_during.lRead << ", " << g_during.sMessage;
      writer.reset();
      reader->Refresh();
      std::unique_ptr<XqFileRecord> after(reader->GetNewRecord());
      reader->GotoRecord(static_cast<uint32_t>(n), after.get());
      EXPECT_EQ(d.get(*after), std::string(d.sName) == "clustered" ? n : 77);
    });
  }
}

TEST_F(EditDisciplineTest, ADamagedOrForeignJournalIsNeverApplied) {
  for (const Driver& d : Drivers()) {
    SCOPED_TRACE(d.sName);
    // Damaged: kept, and every open refused naming both files.
    {
      const std::string sPath = Fresh(d, 3);
      const std::string sJournal = LeaveAJournal(d, sPath);
      ASSERT_FALSE(sJournal.empty());
      std::string s = xqtest::ReadFile(sJournal);
      s[s.size() / 2] ^= 0x20;
      xqtest::WriteFile(sJournal, s);
      const std::string sHalf = xqtest::ReadFile(sPath);
      for (int32_t lFlags : {1, 3}) {
        const std::string sMessage = MessageOf([&] { d.open(sPath, lFlags); });
        EXPECT_NE(sMessage.find("\"" + sJournal + "\" is damaged"), std::string::npos) << sMessage;
        EXPECT_NE(sMessage.find("\"" + sPath + "\""), std::string::npos) << sMessage;
        EXPECT_EQ(xqtest::ReadFile(sJournal), s);
        EXPECT_EQ(xqtest::ReadFile(sPath), sHalf);
      }
    }
    // Beside a file made anew under the name with other bytes (the file
    // system may give it the old inode): the journal is set aside, the new
    // file left as it is, and every open refused until the journal set aside
    // is removed.
    {
      const std::string sPath = Fresh(d, 3);
      const std::string sJournal = LeaveAJournal(d, sPath);
      ASSERT_FALSE(sJournal.empty());
      const std::string sNew = std::string(fs::file_size(sPath) + 7, 'Z');
      fs::remove(sPath);
      xqtest::WriteFile(sPath, sNew);
      const std::string sMessage = MessageOf([&] { d.open(sPath, 3); });
      EXPECT_FALSE(fs::exists(sJournal));
      EXPECT_NE(sMessage.find("made for another file"), std::string::npos) << sMessage;
      EXPECT_EQ(xqtest::ReadFile(sPath), sNew);
      EXPECT_TRUE(fs::exists(sJournal + "-unapplied"));
      for (int32_t lFlags : {1, 3}) {
        const std::string sAgain = MessageOf([&] { d.open(sPath, lFlags); });
        EXPECT_NE(sAgain.find("set aside as \"" + sJournal + "-unapplied\""), std::string::npos) << sAgain;
      }
      EXPECT_EQ(xqtest::ReadFile(sPath), sNew);
    }
  }
}

// A clustered file and its index, each with a whole journal (one per file,
// as an older version left them) that was made for another data set: one
// open sets both aside and names both, every later open is refused naming
// both, and once they are removed the next open goes ahead.
TEST_F(EditDisciplineTest, EveryLeftoverJournalIsReportedByOneOpen) {
  const std::vector<Driver> drivers = Drivers();
  const Driver& d = drivers.back();
  ASSERT_EQ(std::string(d.sName), "clustered");
  const std::string sOther = Fresh(d, 3);
  const std::string sOtherIndex = fs::path(sOther).replace_extension(".xqx").string();
  // Both files journalled and overwritten, and the process gone.
  const int iStatus = xqtest::InChild([&] {
    XqIO data(sOther.c_str(), XqIOInterface::kRead | XqIOInterface::kWrite);
    XqIO index(sOtherIndex.c_str(), XqIOInterface::kRead | XqIOInterface::kWrite);
    const uint64_t ullData = data.GetFileSize64(), ullIndex = index.GetFileSize64();
    (void)new XqRollbackJournal(data, {{0, ullData}});
    (void)new XqRollbackJournal(index, {{0, ullIndex}});
    data.WriteTo(0, std::string(static_cast<size_t>(ullData), 'x').data(), static_cast<uint32_t>(ullData));
    index.WriteTo(0, std::string(static_cast<size_t>(ullIndex), 'y').data(), static_cast<uint32_t>(ullIndex));
    data.Flush();
    index.Flush();
    _exit(0);  // as a kill
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(iStatus));
  const std::string sPath = Fresh(d, 3);
  const std::string sIndex = fs::path(sPath).replace_extension(".xqx").string();
  const std::string sDataJournal = XqRollbackJournal::JournalName(sPath.c_str());
  const std::string sIndexJournal = XqRollbackJournal::JournalName(sIndex.c_str());
  fs::copy_file(XqRollbackJournal::JournalName(sOther.c_str()), sDataJournal);
  fs::copy_file(XqRollbackJournal::JournalName(sOtherIndex.c_str()), sIndexJournal);
  const std::string sData = xqtest::ReadFile(sPath), sIndexBytes = xqtest::ReadFile(sIndex);
  const std::string sMessage = MessageOf([&] { d.open(sPath, 3); });
  EXPECT_NE(sMessage.find("\"" + sDataJournal + "\""), std::string::npos) << sMessage;
  EXPECT_NE(sMessage.find("\"" + sIndexJournal + "\""), std::string::npos) << sMessage;
  EXPECT_TRUE(fs::exists(sDataJournal + "-unapplied"));
  EXPECT_TRUE(fs::exists(sIndexJournal + "-unapplied"));
  EXPECT_EQ(xqtest::ReadFile(sPath), sData);
  EXPECT_EQ(xqtest::ReadFile(sIndex), sIndexBytes);
  // Every later open is refused, naming both journals set aside, until a
  // person removes them.
  for (int32_t lFlags : {1, 3}) {
    const std::string sAgain = MessageOf([&] { d.open(sPath, lFlags); });
    EXPECT_NE(sAgain.find("\"" + sDataJournal + "-unapplied\""), std::string::npos) << sAgain;
    EXPECT_NE(sAgain.find("\"" + sIndexJournal + "-unapplied\""), std::string::npos) << sAgain;
  }
  EXPECT_EQ(xqtest::ReadFile(sPath), sData);
  fs::remove(sDataJournal + "-unapplied");
  fs::remove(sIndexJournal + "-unapplied");
  EXPECT_EQ(MessageOf([&] { EXPECT_EQ(Read(d, sPath), OneToN(3)); }), xqtest::kNoException);
}

// Two objects of one file each add a record with a blob of its own, the
// blob put into the record before the other object's add: both adds are
// made, each record keeps its own blob under a number of its own, and
// deleting either record frees only its blob. The other object's add comes
// from an object still open, one closed before, or another process.
TEST_F(EditDisciplineTest, TwoObjectsAddingBlobsEachKeepTheirOwn) {
  enum class First { kOpen, kClosed, kOtherProcess };
  const struct {
    const char* sName;
    First first;
  } cases[] = {{"the first object open", First::kOpen},
               {"the first object closed before the second adds", First::kClosed},
               {"the first object in another process", First::kOtherProcess}};
  for (const BlobDriver& d : BlobDrivers()) {
    for (const auto& c : cases) {
      for (int iDeleted : {1, 2}) {
        SCOPED_TRACE(std::string(d.sName) + ", " + c.sName + ", record " + std::to_string(iDeleted) + " deleted");
        Case([&] {
          const std::string sDir = m_tmp.Path(std::string("blobs") + std::to_string(++m_iSet));
          fs::create_directories(sDir);
          const std::string sPath = d.make(sDir + "/t");
          const std::string sA = BlobText("a"), sB = BlobText("b");
          std::unique_ptr<XqFile> b = d.open(sPath, 3);
          std::unique_ptr<XqFileRecord> rb = BlobRecord(*b, d, 2, sB);  // the store's first free number
          if (c.first == First::kOtherProcess) {
            const int iStatus = xqtest::InChild([&] {
              std::unique_ptr<XqFile> a = d.open(sPath, 3);
              AddRecord(*a, *BlobRecord(*a, d, 1, sA));
              return 0;
            });
            ASSERT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
          } else {
            std::unique_ptr<XqFile> a = d.open(sPath, 3);
            std::unique_ptr<XqFileRecord> ra = BlobRecord(*a, d, 1, sA);
            ASSERT_EQ(ra->GetBLOBIndex(d.usBlobField), rb->GetBLOBIndex(d.usBlobField));
            a->Lock(XqFile::kLockWrite);
            AddRecord(*a, *ra);
            a->Unlock(XqFile::kLockWrite);
            if (c.first == First::kOpen) {
              b->Refresh();
              b->Lock(XqFile::kLockWrite);
              AddRecord(*b, *rb);
              b->Unlock(XqFile::kLockWrite);
              // The first object, counted again, reads both blobs.
              a->Refresh();
              std::vector<BlobRow> seen = BlobRows(d, *a);
              ASSERT_EQ(seen.size(), 2u);
              EXPECT_EQ(seen[0].sBlob, sA);
              EXPECT_EQ(seen[1].sBlob, sB);
            }
          }
          if (c.first != First::kOpen) {
            b->Refresh();
            AddRecord(*b, *rb);
          }
          const int32_t lGot = rb->GetBLOBIndex(d.usBlobField);
          rb.reset();
          b.reset();
          std::vector<BlobRow> rows = BlobRows(d, sPath);
          ASSERT_EQ(rows.size(), 2u);
          EXPECT_EQ(rows[0].sBlob, sA);
          EXPECT_EQ(rows[1].sBlob, sB);
          EXPECT_NE(rows[0].lBlob, rows[1].lBlob);
          EXPECT_EQ(lGot, rows[1].lBlob) << "the record added holds the number it got";
          {
            std::unique_ptr<XqFile> f = d.open(sPath, 3);
            f->DataDelete(iDeleted, nullptr);
            EXPECT_FALSE(f->GetBlobFile()->IsInUse(rows[static_cast<size_t>(iDeleted - 1)].lBlob));
          }
          const BlobRow kept = rows[static_cast<size_t>(2 - iDeleted)];
          EXPECT_EQ(BlobRows(d, sPath), std::vector<BlobRow>{kept});
          std::unique_ptr<XqFile> f = d.open(sPath, 1);
          EXPECT_EQ(f->GetBlobFile()->GetDescriptor(kept.lBlob).GetReferenceCount(), 1);
        });
      }
    }
  }
}

// A child killed at every file call of an add with a blob, a modify that
// puts a new blob in place of the old, and a delete of a record with a
// blob: the next open finds the old records or the new, each with its blob,
// and the store agreeing with them.
TEST_F(EditDisciplineTest, ABlobEditKilledAtEveryFileCallLeavesTheOldFilesOrTheNew) {
  const std::string sOne = BlobText("one"), sTwo = BlobText("two");
  const std::vector<BlobEdit> edits = BlobEdits();
  for (const BlobDriver& d : BlobDrivers()) {
    for (const auto& e : edits) {
      if (!Applies(d, e)) continue;
      SCOPED_TRACE(std::string(d.sName) + ", " + e.sName);
      auto fresh = [&] {
        const std::string sDir = m_tmp.Path(std::string("blobs") + std::to_string(++m_iSet));
        fs::create_directories(sDir);
        const std::string sPath = d.make(sDir + "/t");
        std::unique_ptr<XqFile> f = d.open(sPath, 3);
        AddRecord(*f, *BlobRecord(*f, d, 1, sOne));
        AddRecord(*f, *BlobRecord(*f, d, 2, sTwo));
        return sPath;
      };
      std::vector<BlobRow> before, after;
      {
        const std::string sPath = fresh();
        before = BlobRows(d, sPath);
        e.Run(d, *d.open(sPath, 3));
        after = BlobRows(d, sPath);
        ASSERT_NE(before, after);
      }
      KillAtEveryFileCall(
          fresh, [&](const std::string& sPath) { return d.open(sPath, 3); }, [&](XqFile& f) { e.Run(d, f); },
          [&](const std::string& sPath, bool bFinished) {
            Case([&] {
              std::unique_ptr<XqFile> f = d.open(sPath, 3);  // puts back what the kill left
              const std::vector<BlobRow> now = BlobRows(d, *f);
              if (bFinished)
                EXPECT_EQ(now, after);
              else
                EXPECT_TRUE(now == before || now == after) << ::testing::PrintToString(now);
              ExpectStoreAgrees(d, *f);
            });
          });
    }
  }
}

TEST_F(EditDisciplineTest, ARenameRefusesACommitsLeftoversAndATargetMadeMeanwhile) {
  for (const Driver& d : Drivers()) {
    SCOPED_TRACE(d.sName);
    const std::string sPath = Fresh(d, 3);
    const fs::path data(sPath);
    const std::string sExtension = data.extension().string();
    const std::string sOld = (data.parent_path() / data.stem()).string();
    const std::string sNew = (data.parent_path() / "renamed").string();
    std::unique_ptr<XqFile> f = d.open(sPath, 1);
    f->Close();
    // An inverse file of an interrupted commit, named after the table.
    const std::string sInverse =
        (data.parent_path() / ("Yv_" + data.filename().string() + ".20240101120000000")).string();
    xqtest::WriteFile(sInverse, "");
    std::string sMessage = MessageOf([&] { f->Rename(sNew.c_str(), sOld.c_str(), nullptr); });
    EXPECT_NE(sMessage.find("was interrupted"), std::string::npos) << sMessage;
    EXPECT_TRUE(fs::exists(sPath));
    EXPECT_FALSE(fs::exists(sNew + sExtension));
    fs::remove(sInverse);
    // A target made between the check and the move is kept, and the set
    // stays whole under its old name.
    g_sTarget = sNew + sExtension;
    g_bMakeTarget = true;
    xqport::SetIoHook(&MakeTargetAtRename);
    sMessage = MessageOf([&] { f->Rename(sNew.c_str(), sOld.c_str(), nullptr); });
    xqport::SetIoHook(nullptr);
    EXPECT_NE(sMessage.find("already exists"), std::string::npos) << sMessage;
    EXPECT_EQ(xqtest::ReadFile(g_sTarget), "another program's file");
    EXPECT_EQ(Read(d, sPath), OneToN(3));
    fs::remove(g_sTarget);
    f->Rename(sNew.c_str(), sOld.c_str(), nullptr);
    EXPECT_EQ(Read(d, sNew + sExtension), OneToN(3));
  }
}

// A batch of edits is made whole (its journal concluded) while its write
// lock still keeps others out: a writer that took the lock before would
// find the journal in use and be refused.
TEST_F(EditDisciplineTest, ABatchIsConcludedBeforeItsLockGoes) {
  for (const Driver& d : Drivers()) {
    SCOPED_TRACE(d.sName);
    const std::string sPath = Fresh(d, 3);
    // Opened first: an open waits for an edit under way to end.
    std::unique_ptr<XqFile> other = d.open(sPath, 3);
    // A driver that keeps no whole-file journal never pauses.
    xqtest::PausingChild child([&] {
      std::unique_ptr<XqFile> f = d.open(sPath, 3);
      f->Lock(XqFile::kLockWrite);
      Edits()[0].run(d, *f);
      xqport::SetIoHook(&PauseAtJournalEnd);
      f->Unlock(XqFile::kLockWrite);
      xqport::SetIoHook(nullptr);
      return 0;
    });
    ASSERT_TRUE(child.Started());
    if (child.Paused()) {
      EXPECT_FALSE(other->TryLock(XqFile::kLockWrite)) << "the batch of " << d.sName << " is still open";
      EXPECT_TRUE(child.Resume());
    }
    const int iStatus = child.Wait();
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << "wait status " << iStatus;
    Case([&] {
      other->Refresh();
      std::unique_ptr<XqFileRecord> r(other->GetNewRecord());
      d.put(*r, 91);
      if (std::string(d.sName) == "clustered")
        other->DataAdd(r.get());
      else
        other->DataAppend(r.get());
      other.reset();
      EXPECT_EQ(Read(d, sPath), (Ids{1, 2, 3, 90, 91}));
    });
  }
}

// Two processes append, one open per append, retrying what is refused,
// while a third modifies: no record is lost or doubled, whichever try
// succeeded.
TEST_F(EditDisciplineTest, AppendersAndAModifierInOtherProcessesLoseNothing) {
  constexpr int kEach = 25;
  for (const Driver& d : Drivers()) {
    SCOPED_TRACE(d.sName);
    const std::string sPath = Fresh(d, 3);
    // Retries an edit, each try with a fresh open, until it is made.
    auto retried = [&](const std::function<void(XqFile&)>& edit) {
      for (;;) {
        try {
          std::unique_ptr<XqFile> f = d.open(sPath, 3);
          edit(*f);
          return;
        } catch (XqException& e) {
          const std::string s = e.GetErrorMessage();
          if (s.find("refresh it") == std::string::npos && s.find("by another user") == std::string::npos &&
              s.find("in use") == std::string::npos)
            throw;
        }
      }
    };
    const std::vector<int> statuses =
        xqtest::InChildrenTogether(3, [&](int k, const std::function<void()>& start) {
          XqLockWait::SetTimeout(-1);  // however busy the machine
          start();
          for (int i = 0; i < kEach; ++i) {
            if (k < 2) {
              retried([&](XqFile& f) {
                std::unique_ptr<XqFileRecord> r(f.GetNewRecord());
                d.put(*r, 100 + 200 * k + i);
                if (std::string(d.sName) == "clustered")
                  f.DataAdd(r.get());
                else
                  f.DataAppend(r.get());
              });
            } else if (d.bEditsByNumber) {
              retried([&](XqFile& f) {
                std::unique_ptr<XqFileRecord> r(f.GetNewRecord());
                f.GotoRecord(1, r.get());
                if (std::string(d.sName) == "clustered")
                  r->PutAlpha(1, ("m" + std::to_string(i)).c_str());
                else
                  d.put(*r, 900 + i);
                f.DataModify(1, r.get(), nullptr);
              });
            }
          }
          return 0;
        });
    for (int iStatus : statuses) EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
    Ids ids = Read(d, sPath);
    std::sort(ids.begin(), ids.end());
    Ids expected{2, 3};
    expected.push_back(d.bEditsByNumber && std::string(d.sName) != "clustered" ? 900 + kEach - 1 : 1);
    for (int k = 0; k < 2; ++k)
      for (int i = 0; i < kEach; ++i) expected.push_back(100 + 200 * k + i);
    std::sort(expected.begin(), expected.end());
    Ids missing, extra;
    std::set_difference(expected.begin(), expected.end(), ids.begin(), ids.end(), std::back_inserter(missing));
    std::set_difference(ids.begin(), ids.end(), expected.begin(), expected.end(), std::back_inserter(extra));
    EXPECT_TRUE(missing.empty() && extra.empty())
        << "missing " << ::testing::PrintToString(missing) << ", extra " << ::testing::PrintToString(extra);
  }
}

// A stale object never reverts another writer's change: once the file
// differs from the one it counted (another object, process or program
// deleted a record or changed a byte in place), an edit by record number is
// refused, also under a lock taken after the change, and the object edits
// again after a refresh.
TEST_F(EditDisciplineTest, AStaleObjectIsRefusedWhateverChangedTheFile) {
  const Ids all = OneToN(10);
  Ids withoutFirst = all;
  withoutFirst.erase(withoutFirst.begin());
  for (const Driver& d : Drivers()) {
    if (!d.cutFirst) continue;  // formats another program can edit by hand
    SCOPED_TRACE(d.sName);
    struct Change {
      const char* sName;
      std::function<void(const std::string& sPath)> change;
      Ids ids;
    } changes[] = {
        {"another object deletes record 1", [&](const std::string& sPath) { d.open(sPath, 3)->DataDelete(1, nullptr); },
         withoutFirst},
        {"another process deletes record 1",
         [&](const std::string& sPath) {
           const int iStatus = xqtest::InChild([&] {
             d.open(sPath, 3)->DataDelete(1, nullptr);
             return 0;
           });
           ASSERT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
         },
         withoutFirst},
        {"another program cuts the first record out", d.cutFirst, withoutFirst},
        {"another program changes one byte in place", d.sevenInSecond, {1, 7, 3, 4, 5, 6, 7, 8, 9, 10}},
    };
    for (const Change& c : changes) {
      SCOPED_TRACE(c.sName);
      Case([&] {
        const std::string sPath = Fresh(d, 10);
        {
          std::unique_ptr<XqFile> a = d.open(sPath, 3);
          std::unique_ptr<XqFileRecord> r(a->GetNewRecord());
          d.put(*r, 33);
          a->GotoRecord(1, nullptr);  // its buffer holds the old first block
          c.change(sPath);
          ASSERT_EQ(Read(d, sPath), c.ids);
          constexpr const char* kRefused = "refresh it before editing";
          EXPECT_NE(MessageOf([&] { a->DataModify(3, r.get(), nullptr); }).find(kRefused), std::string::npos);
          EXPECT_NE(MessageOf([&] { a->DataDelete(2, nullptr); }).find(kRefused), std::string::npos);
          EXPECT_NE(MessageOf([&] { a->DataInsert(1, r.get()); }).find(kRefused), std::string::npos);
          if (d.bAppendNeedsCount) {
            EXPECT_NE(MessageOf([&] { a->DataAppend(r.get()); }).find(kRefused), std::string::npos);
          }
          // The lock sees the change as well, and the refusal holds under it.
          a->Lock(XqFile::kLockWrite);
          EXPECT_NE(MessageOf([&] { a->DataModify(3, r.get(), nullptr); }).find(kRefused), std::string::npos);
          a->Unlock(XqFile::kLockWrite);
          EXPECT_EQ(Read(d, sPath), c.ids);
          // Counted again, the object edits the file as it now is.
          a->Refresh();
          a->DataModify(3, r.get(), nullptr);
        }
        Ids expected = c.ids;
        expected[2] = 33;
        EXPECT_EQ(Read(d, sPath), expected);
      });
    }
  }
}

TEST_F(EditDisciplineTest, AChangeBeforeTheLockIsSeenOnceTheLockIsHeld) {
  XqLockWait::SetTimeout(-1);  // the waiter waits for B, however long
  for (const Driver& d : Drivers()) {
    if (!d.cutFirst) continue;
    SCOPED_TRACE(d.sName);
    Case([&] {
      const std::string sPath = Fresh(d, 10);
      std::unique_ptr<XqFile> a = d.open(sPath, 3);
      std::unique_ptr<XqFile> b = d.open(sPath, 3);
      // B holds the lock and deletes while A waits for it in another thread.
      b->Lock(XqFile::kLockWrite);
      std::thread waiter([&] { a->Lock(XqFile::kLockWrite); });
      b->DataDelete(1, nullptr);
      b->Unlock(XqFile::kLockWrite);
      waiter.join();
      std::unique_ptr<XqFileRecord> r(a->GetNewRecord());
      d.put(*r, 44);
      EXPECT_NE(MessageOf([&] { a->DataModify(3, r.get(), nullptr); }).find("refresh it before editing"),
                std::string::npos);
      a->Unlock(XqFile::kLockWrite);
      // B's own edits go on: it counted what it wrote.
      b->DataModify(1, r.get(), nullptr);
      a.reset();
      b.reset();
      EXPECT_EQ(Read(d, sPath), (Ids{44, 3, 4, 5, 6, 7, 8, 9, 10}));
    });
  }
}

TEST_F(EditDisciplineTest, AFileReplacedUnderItsNameIsReadAfreshOnRefresh) {
  for (const Driver& d : Drivers()) {
    if (!d.cutFirst) continue;
    SCOPED_TRACE(d.sName);
    Case([&] {
      const std::string sPath = Fresh(d, 10);
      std::unique_ptr<XqFile> a = d.open(sPath, 3);
      const std::string sOther = sPath + ".new";
      fs::copy_file(sPath, sOther);
      d.cutFirst(sOther);
      fs::rename(sOther, sPath);
      std::unique_ptr<XqFileRecord> r(a->GetNewRecord());
      d.put(*r, 55);
      EXPECT_NE(MessageOf([&] { a->DataAppend(r.get()); }).find("refresh it before editing"), std::string::npos);
      a->Refresh();
      EXPECT_EQ(a->GetNumRecords(), 9u);
      a->DataAppend(r.get());
      a.reset();
      EXPECT_EQ(Read(d, sPath), (Ids{2, 3, 4, 5, 6, 7, 8, 9, 10, 55}));
    });
  }
}

// A failure injected at every file call of every edit: the edit is refused
// with a message that says why and leaves the old files byte for byte (once
// the next open has put back what the failure left), or it is made and
// leaves the new ones; never a crash, never an edit made with data missing,
// never a set that no longer opens.
TEST_P(InjectedFailureTest, AFailureAtEveryFileCallLeavesTheOldFilesOrTheNew) {
  ExpectOldOrNewAtEveryFailure([](const std::function<void(XqFile&)>& edit) { return edit; }, false);
}

INSTANTIATE_TEST_SUITE_P(EveryDriver, InjectedFailureTest, ::testing::ValuesIn(DriversAndEdits()), RowName);

TEST_P(InjectedBlobFailureTest, AFailureAtEveryFileCallOfABlobEditLeavesTheOldFilesOrTheNew) {
  const BlobDriver& d = TheBlobDriver();
  const BlobEdit& e = TheBlobEdit();
  // The records after each number of steps, and the files before and after.
  std::vector<std::vector<BlobRow>> states;
  Snapshot oldFiles, newFiles;
  for (int i = 0; i <= static_cast<int>(e.steps.size()); ++i) {
    const std::string sPath = FreshBlobs(d);
    if (i == 0) oldFiles = SnapshotOf(sPath);
    e.Run(d, *d.open(sPath, 3), i);
    d.open(sPath, 3).reset();
    states.push_back(BlobRows(d, sPath));
    if (i == static_cast<int>(e.steps.size())) newFiles = SnapshotOf(sPath);
  }
  ASSERT_NE(states.front(), states.back());
  FailAtEveryFileCall(
      OutcomeFile(), [&] { return FreshBlobs(d); }, [&](const std::string& sPath) { return d.open(sPath, 3); },
      [&](XqFile& f) { e.Run(d, f); },
      [&](const std::string& sPath, const Outcome& o) {
        ExpectTheReason(o, sPath);
        Case([&] {
          d.open(sPath, 3).reset();  // puts back what the failure left
          std::unique_ptr<XqFile> f = d.open(sPath, 1);
          const std::vector<BlobRow> now = BlobRows(d, *f);
          ExpectStoreAgrees(d, *f);
          f.reset();
          const Snapshot files = SnapshotOf(sPath);
          if (o.bMade) {
            EXPECT_EQ(now, states.back()) << o;
            EXPECT_TRUE(files == newFiles) << o << "; " << Differences(newFiles, files);
            return;
          }
          if (o.iSteps == 0) {
            EXPECT_EQ(now, states.front()) << o;
            EXPECT_TRUE(OldFilesAfterARefusedBlobEdit(oldFiles, files)) << o << "; " << Differences(oldFiles, files);
            return;
          }
          bool bPrefix = false;
          for (int i = 0; i <= o.iSteps; ++i) bPrefix = bPrefix || now == states[static_cast<size_t>(i)];
          EXPECT_TRUE(bPrefix) << o << "; " << ::testing::PrintToString(now);
        });
      },
      true);
}

INSTANTIATE_TEST_SUITE_P(EveryBlobDriver, InjectedBlobFailureTest, ::testing::ValuesIn(BlobDriversAndEdits()), RowName);

// A count in the store is only a summary of the records: a damaged one
// (a changed byte) never frees a blob a record names, at the edit or at a
// pack, and is mended from the records.
constexpr const char* kPack = "a pack";

class DamagedCountTest : public InjectedFailureTest {
 protected:
  void RunTheEdit(const BlobDriver& d, XqFile& f) {
    if (GetParam().second == kPack)
      dynamic_cast<PADFileClustered&>(f).PackData();
    else
      TheBlobEdit().Run(d, f);
  }
  // Writes lCount as the count of blob lId, straight into the store's table.
  static void SetCount(const std::string& sData, int32_t lId, int32_t lCount) {
    const std::string sStore = fs::path(sData).replace_extension(".xqb").string();
    std::string bytes = xqtest::ReadFile(sStore);
    auto longAt = [&](size_t at) {
      uint32_t u = 0;
      for (int i = 3; i >= 0; --i) u = (u << 8) | static_cast<unsigned char>(bytes.at(at + i));
      return u;
    };
    const size_t at = (longAt(0) & 0x7FFFFFFFu) + 12 + 16 * static_cast<size_t>(lId - 1);
    ASSERT_GE(static_cast<int32_t>(longAt(at + 8)), 0) << "BLOB " << lId << " is not in use";
    for (int i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<char>(static_cast<uint32_t>(lCount) >> (8 * i));
    xqtest::WriteFile(sStore, bytes);
  }
  // The records as (id, blob): a blob's number may differ where a freed
  // one is taken again.
  static std::vector<std::pair<int32_t, std::string>> Contents(const std::vector<BlobRow>& rows) {
    std::vector<std::pair<int32_t, std::string>> contents;
    for (const BlobRow& row : rows) contents.emplace_back(row.id, row.sBlob);
    return contents;
  }
};

TEST_P(DamagedCountTest, AnEditOverADamagedCountFreesNoBlobARecordNamesAndMendsTheCount) {
  const BlobDriver& d = TheBlobDriver();
  std::vector<std::pair<int32_t, std::string>> after;
  {
    const std::string sPath = FreshBlobs(d);
    RunTheEdit(d, *d.open(sPath, 3));
    after = Contents(BlobRows(d, sPath));
  }
  const struct {
    const char* sName;
    int32_t lCount;
  } damages[] = {
      {"below 0 (its top byte changed)", static_cast<int32_t>(0xF5000001u)},
      {"0 while its record names it", 0},
      {"above the records (its top byte changed)", 0x01000001},
  };
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.sName);
    const std::string sPath = FreshBlobs(d);
    for (const BlobRow& row : BlobRows(d, sPath)) SetCount(sPath, row.lBlob, damage.lCount);
    {
      std::unique_ptr<XqFile> f = d.open(sPath, 3);
      RunTheEdit(d, *f);
      EXPECT_EQ(Contents(BlobRows(d, *f)), after);
    }
    {
      std::unique_ptr<XqFile> f = d.open(sPath, 3);
      EXPECT_EQ(Contents(BlobRows(d, *f)), after);
      ExpectStoreAgrees(d, *f);
      // The edit mended what it met; a pack keeps every blob as well.
      if (auto* pClustered = dynamic_cast<PADFileClustered*>(f.get())) {
        pClustered->PackData();
        EXPECT_EQ(Contents(BlobRows(d, *f)), after);
        ExpectStoreAgrees(d, *f);
      }
    }
  }
}

// Every blob edit, and a pack straight over the damage.
std::vector<DriverAndEdit> DamagedCountRows() {
  std::vector<DriverAndEdit> rows = BlobDriversAndEdits();
  rows.emplace_back("clustered", kPack);
  return rows;
}

INSTANTIATE_TEST_SUITE_P(EveryBlobDriver, DamagedCountTest, ::testing::ValuesIn(DamagedCountRows()), RowName);

// A damaged table of the blob store (a count, the descriptor count, the
// header word or a length changed, or the header word pointing at the table
// an edit replaced) never gives a record another record's blob, nor an
// empty or cut one: the open refuses naming the store, or the edit does, or
// the counts are mended from the records and every record keeps its blob.
// A store that lacks blobs the records name (removed, emptied, an older
// copy put back, its header word 0) is damage, not new: those records are
// refused naming it, no new blob takes their numbers (nor is a blob held in
// memory served to them), every edit goes on, and blanking or deleting them
// is the way out. Four records, the last two naming one blob; the edit
// deletes the third and adds one with a blob of its own.
class DamagedStoreTableTest : public EditDisciplineTest {
 protected:
  static uint32_t U32At(const std::string& bytes, size_t at) { return xqbytes::GetU32(bytes.data() + at); }
  static void PutU32At(std::string& bytes, size_t at, uint32_t u) { xqbytes::PutU32(bytes.data() + at, u); }
  static size_t TableOf(const std::string& bytes) { return U32At(bytes, 0) & 0x7FFFFFFFu; }
  static size_t DescriptorOf(const std::string& bytes, int32_t lId) {
    return TableOf(bytes) + 12 + 16 * static_cast<size_t>(lId - 1);
  }
  static std::string StoreOf(const std::string& sPath) { return fs::path(sPath).replace_extension(".xqb").string(); }
  // The blob each record of id k should read: its own, the fourth the third's.
  static std::string Own(int32_t id) {
    return BlobText(id == 4 ? "3" : id == 9 ? "nine" : std::to_string(id));
  }
  // Four records, the fourth naming the third's blob; answers the data file,
  // the store's header word before the fourth was added and the store as it
  // was after the first.
  std::string FreshShared(const BlobDriver& d, uint32_t& ulHeaderBefore, std::string* pAfterFirst = nullptr) {
    const std::string sDir = m_tmp.Path(std::string("shared") + std::to_string(++m_iSet));
    fs::create_directories(sDir);
    const std::string sPath = d.make(sDir + "/t");
    std::unique_ptr<XqFile> f = d.open(sPath, 3);
    for (int32_t id = 1; id <= 3; ++id) {
      AddRecord(*f, *BlobRecord(*f, d, id, Own(id)));
      if (id == 1 && pAfterFirst != nullptr) *pAfterFirst = xqtest::ReadFile(StoreOf(sPath));
    }
    ulHeaderBefore = U32At(xqtest::ReadFile(StoreOf(sPath)), 0);
    std::unique_ptr<XqFileRecord> r(f->GetNewRecord());
    f->GotoRecord(3, r.get());
    const int32_t lShared = r->GetBLOBIndex(d.usBlobField);
    r->Clear();
    r->PutLong(0, 4);
    r->PutBLOBIndex(d.usBlobField, lShared);
    AddRecord(*f, *r);
    return sPath;
  }
  // Every record reads its own blob or is refused naming the store; answers
  // how many read.
  static int ExpectOwnOrRefused(const BlobDriver& d, XqFile& f, const std::string& sStore) {
    int iRead = 0;
    std::unique_ptr<XqFileRecord> r(f.GetNewRecord());
    for (uint32_t n = 1; n <= f.GetNumRecords(); ++n) {
      f.GotoRecord(n, r.get());
      XqBlob blob;
      const std::string sMessage = MessageOf([&] { r->GetBLOB(d.usBlobField, blob); });
      if (sMessage == xqtest::kNoException) {
        EXPECT_EQ(std::string(blob.GetData(), blob.GetSize()), Own(r->GetLong(0))) << "record " << r->GetLong(0);
        ++iRead;
      } else {
        EXPECT_NE(sMessage.find(sStore), std::string::npos) << sMessage;
      }
    }
    return iRead;
  }
  // The edit: the third record goes, and a record with a blob of its own comes.
  static void TheEdit(const BlobDriver& d, XqFile& f) {
    f.DataDelete(3, nullptr);
    AddRecord(f, *BlobRecord(f, d, 9, Own(9)));
  }

  // The way out of lost blobs: the first record refused has its note
  // blanked, the others go; then every record reads its own note (or none),
  // and the store has its checksums again.
  static void TakeTheWayOut(const BlobDriver& d, const std::string& sPath) {
    const std::string sStore = StoreOf(sPath);
    {
      std::unique_ptr<XqFile> f = d.open(sPath, 3);
      std::unique_ptr<XqFileRecord> r(f->GetNewRecord());
      bool bBlanked = false;
      for (uint32_t n = f->GetNumRecords(); n >= 1; --n) {
        f->GotoRecord(n, r.get());
        XqBlob blob;
        const std::string sMessage = MessageOf([&] { r->GetBLOB(d.usBlobField, blob); });
        if (sMessage == xqtest::kNoException) continue;
        EXPECT_NE(sMessage.find(sStore), std::string::npos) << sMessage;
        if (!bBlanked) {
          std::unique_ptr<XqFileRecord> blank(f->GetNewRecord());
          blank->Clear();
          blank->PutLong(0, r->GetLong(0));
          EXPECT_EQ(MessageOf([&] { f->DataModify(n, blank.get(), nullptr); }), xqtest::kNoException);
          bBlanked = true;
        } else {
          EXPECT_EQ(MessageOf([&] { f->DataDelete(n, nullptr); }), xqtest::kNoException);
        }
      }
      EXPECT_TRUE(bBlanked) << "no record lost its blob";
    }
    std::unique_ptr<XqFile> f = d.open(sPath, 3);
    std::unique_ptr<XqFileRecord> r(f->GetNewRecord());
    for (uint32_t n = 1; n <= f->GetNumRecords(); ++n) {
      f->GotoRecord(n, r.get());
      XqBlob blob;
      ASSERT_EQ(MessageOf([&] { r->GetBLOB(d.usBlobField, blob); }), xqtest::kNoException);
      const std::string sBlob(blob.GetData(), blob.GetSize());
      if (!sBlob.empty()) {
        EXPECT_EQ(sBlob, Own(r->GetLong(0))) << "record " << r->GetLong(0);
      }
    }
    ExpectStoreAgrees(d, *f);
    AddRecord(*f, *BlobRecord(*f, d, 11, Own(11)));
    f.reset();
    EXPECT_NE(U32At(xqtest::ReadFile(sStore), 0) & 0x80000000u, 0u) << "the store is still in doubt";
  }
};

TEST_F(DamagedStoreTableTest, ADamagedStoreTableNeverGivesARecordAnotherRecordsBlob) {
  // kLost: the store lacks blobs the records name; the edit goes on.
  enum Outcome { kMended, kRefusedAtOpen, kLost };
  struct Earlier {
    uint32_t ulHeaderBefore;
    std::string sAfterFirst;
  };
  const struct {
    const char* sName;
    // Answers false where the store is to be removed.
    std::function<bool(std::string& bytes, int32_t lShared, const Earlier& earlier)> damage;
    Outcome outcome;
  } cases[] = {
      {"the count of the blob two records name lowered to 1",
       [](std::string& b, int32_t lShared, const Earlier&) { PutU32At(b, DescriptorOf(b, lShared), 1); return true; },
       kMended},
      {"the descriptor count lowered by one",
       [](std::string& b, int32_t, const Earlier&) {
         PutU32At(b, TableOf(b) + 8, U32At(b, TableOf(b) + 8) - 1);
         return true;
       },
       kRefusedAtOpen},
      {"the header word set to 0", [](std::string& b, int32_t, const Earlier&) { PutU32At(b, 0, 0); return true; },
       kLost},
      {"a length set to 0",
       [](std::string& b, int32_t lShared, const Earlier&) { PutU32At(b, DescriptorOf(b, lShared) + 8, 0); return true; },
       kRefusedAtOpen},
      {"a length lowered within its area",
       [](std::string& b, int32_t, const Earlier&) {
         PutU32At(b, DescriptorOf(b, 1) + 8, U32At(b, DescriptorOf(b, 1) + 8) - 9);
         return true;
       },
       kRefusedAtOpen},
      {"the header word pointing at the table the last edit replaced",
       [](std::string& b, int32_t, const Earlier& e) { PutU32At(b, 0, e.ulHeaderBefore); return true; },
       kRefusedAtOpen},
      {"the store removed", [](std::string&, int32_t, const Earlier&) { return false; }, kLost},
      {"the store emptied", [](std::string& b, int32_t, const Earlier&) { b.clear(); return true; }, kLost},
      {"the store as it was after the first record put back",
       [](std::string& b, int32_t, const Earlier& e) { b = e.sAfterFirst; return true; }, kLost},
  };
  for (const BlobDriver& d : BlobDrivers()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(d.sName) + ", " + c.sName);
      Earlier earlier{};
      const std::string sPath = FreshShared(d, earlier.ulHeaderBefore, &earlier.sAfterFirst);
      const std::string sStore = StoreOf(sPath);
      const int32_t lShared = BlobRows(d, sPath).at(2).lBlob;
      std::string bytes = xqtest::ReadFile(sStore);
      ASSERT_NE(TableOf(bytes), earlier.ulHeaderBefore & 0x7FFFFFFFu);
      if (c.damage(bytes, lShared, earlier))
        xqtest::WriteFile(sStore, bytes);
      else
        fs::remove(sStore);
      if (c.outcome == kLost) {
        // A reader is refused naming the store, not left to guess.
        std::unique_ptr<XqFile> reader = d.open(sPath, 1);
        EXPECT_LT(ExpectOwnOrRefused(d, *reader, sStore), 4);
      }
      std::unique_ptr<XqFile> f;
      const std::string sOpen = MessageOf([&] { f = d.open(sPath, 3); });
      if (c.outcome == kRefusedAtOpen) {
        EXPECT_NE(sOpen.find(sStore), std::string::npos) << sOpen;
        continue;
      }
      ASSERT_EQ(sOpen, xqtest::kNoException);
      ExpectOwnOrRefused(d, *f, sStore);
      if (c.outcome == kLost) {
        // A blob held in memory is served to no other record (to its own,
        // or refused naming the store while the store is in doubt).
        std::unique_ptr<XqFileRecord> held = BlobRecord(*f, d, 9, Own(9));
        ExpectOwnOrRefused(d, *f, sStore);
        XqBlob blob;
        const std::string sHeld = MessageOf([&] { held->GetBLOB(d.usBlobField, blob); });
        if (sHeld == xqtest::kNoException) {
          EXPECT_EQ(std::string(blob.GetData(), blob.GetSize()), Own(9));
        } else {
          EXPECT_NE(sHeld.find(sStore), std::string::npos) << sHeld;
        }
      }
      const std::string sEdit = MessageOf([&] { TheEdit(d, *f); });
      EXPECT_EQ(sEdit, xqtest::kNoException);
      ExpectOwnOrRefused(d, *f, sStore);
      f.reset();
      f = d.open(sPath, 3);
      const int iRead = ExpectOwnOrRefused(d, *f, sStore);
      if (c.outcome == kMended) {
        EXPECT_EQ(iRead, 4);
        ExpectStoreAgrees(d, *f);
      } else {
        EXPECT_LT(iRead, 4);
        f.reset();
        TakeTheWayOut(d, sPath);
      }
    }
  }
}

// Stores written before the table had its checksums (fixtures made by that
// release, the last two of four records naming one blob) open as they did;
// their first edit counts the records, so that a count lowered in one of
// them frees no blob a record names, and writes the table with its
// checksums, which then find a changed length.
TEST_F(DamagedStoreTableTest, StoresWrittenBeforeTheChecksumsOpenAndGetThemAtTheirNextWrite) {
  for (const BlobDriver& d : BlobDrivers()) {
    SCOPED_TRACE(d.sName);
    for (const bool bCountLowered : {false, true}) {
      SCOPED_TRACE(bCountLowered ? "the shared blob's count lowered to 1" : "as written");
      const std::string sDir = m_tmp.Path(std::string("earlier") + std::to_string(++m_iSet));
      fs::copy(fs::path("fixtures/blob_store_v1") / d.sName, sDir, fs::copy_options::recursive);
      std::string sPath;
      for (const char* sData : {"t.csv", "t.txd", "t.xqf"})
        if (fs::exists(sDir + "/" + sData)) sPath = sDir + "/" + sData;
      const std::string sStore = StoreOf(sPath);
      std::string bytes = xqtest::ReadFile(sStore);
      ASSERT_EQ(U32At(bytes, 0) & 0x80000000u, 0u) << "not a store of the earlier form";
      {
        std::unique_ptr<XqFile> f = d.open(sPath, 1);
        EXPECT_EQ(ExpectOwnOrRefused(d, *f, sStore), 4);
      }
      const int32_t lShared = BlobRows(d, sPath).at(2).lBlob;
      if (bCountLowered) {
        ASSERT_EQ(U32At(bytes, DescriptorOf(bytes, lShared)), 2u);
        PutU32At(bytes, DescriptorOf(bytes, lShared), 1);
        xqtest::WriteFile(sStore, bytes);
      }
      {
        std::unique_ptr<XqFile> f = d.open(sPath, 3);
        TheEdit(d, *f);
        EXPECT_EQ(ExpectOwnOrRefused(d, *f, sStore), 4);
      }
      {
        std::unique_ptr<XqFile> f = d.open(sPath, 3);
        EXPECT_EQ(ExpectOwnOrRefused(d, *f, sStore), 4);
        ExpectStoreAgrees(d, *f);
      }
      bytes = xqtest::ReadFile(sStore);
      EXPECT_NE(U32At(bytes, 0) & 0x80000000u, 0u);
      PutU32At(bytes, DescriptorOf(bytes, lShared) + 8, U32At(bytes, DescriptorOf(bytes, lShared) + 8) - 9);
      xqtest::WriteFile(sStore, bytes);
      const std::string sOpen = MessageOf([&] { d.open(sPath, 1); });
      EXPECT_NE(sOpen.find(sStore), std::string::npos) << sOpen;
    }
  }
}

// A blob held in memory by one object (its record not yet added) keeps to
// that record when another object adds a blob under the same number and the
// store's header word is then zeroed: neither record reads the other's.
TEST_F(DamagedStoreTableTest, AHeldBlobIsNeverReadAsAnotherRecordsAfterTheStoreGoesIntoDoubt) {
  for (const BlobDriver& d : BlobDrivers()) {
    SCOPED_TRACE(d.sName);
    uint32_t ulHeaderBefore = 0;
    const std::string sPath = FreshShared(d, ulHeaderBefore);
    const std::string sStore = StoreOf(sPath);
    std::unique_ptr<XqFile> holder = d.open(sPath, 3);
    std::unique_ptr<XqFileRecord> held = BlobRecord(*holder, d, 9, Own(9));
    {
      std::unique_ptr<XqFile> other = d.open(sPath, 3);
      AddRecord(*other, *BlobRecord(*other, d, 10, Own(10)));
    }
    std::string bytes = xqtest::ReadFile(sStore);
    PutU32At(bytes, 0, 0);
    xqtest::WriteFile(sStore, bytes);
    ExpectOwnOrRefused(d, *holder, sStore);
    const std::string sAdd = MessageOf([&] { AddRecord(*holder, *held); });
    if (sAdd != xqtest::kNoException) {
      // Refused naming the store, or the data file another object changed.
      EXPECT_TRUE(sAdd.find(sStore) != std::string::npos || sAdd.find(sPath) != std::string::npos) << sAdd;
    }
    ExpectOwnOrRefused(d, *holder, sStore);
    holder.reset();
    std::unique_ptr<XqFile> f = d.open(sPath, 1);
    ExpectOwnOrRefused(d, *f, sStore);
  }
}

// An edit refused because the store was damaged behind an open object
// leaves the data file as it was: once the store is put back, the same
// object edits on (a refusal after the edit's journal opened used to move
// the data file's change time, and every later edit of the object was
// refused as if another had changed the file).
TEST_F(DamagedStoreTableTest, AnEditRefusedForADamagedStoreLeavesTheObjectEditing) {
  for (const BlobDriver& d : BlobDrivers()) {
    SCOPED_TRACE(d.sName);
    uint32_t ulHeaderBefore = 0;
    const std::string sPath = FreshShared(d, ulHeaderBefore);
    const std::string sStore = StoreOf(sPath);
    std::unique_ptr<XqFile> f = d.open(sPath, 3);
    const std::string good = xqtest::ReadFile(sStore);
    std::string bytes = good;
    PutU32At(bytes, TableOf(bytes) + 8, U32At(bytes, TableOf(bytes) + 8) - 1);
    xqtest::WriteFile(sStore, bytes);
    const std::string sRefused = MessageOf([&] { f->DataDelete(1, nullptr); });
    EXPECT_NE(sRefused.find(sStore), std::string::npos) << sRefused;
    xqtest::WriteFile(sStore, good);
    EXPECT_EQ(MessageOf([&] { f->DataDelete(1, nullptr); }), xqtest::kNoException);
    EXPECT_EQ(f->GetNumRecords(), 3u);
  }
}

// A store of the earlier form whose table lacks the blob two records name
// (its descriptor count lowered: nothing checks it) is settled by the
// records at every edit: an append, deleting a record that names the lost
// blob, deleting another and a pack all go on, no new blob takes its number,
// and blanking or deleting the records that name it is the way out.
TEST_F(DamagedStoreTableTest, AStoreOfTheEarlierFormLackingABlobLeavesEveryEditAndAWayOut) {
  const struct {
    const char* sName;
    std::function<void(XqFile& f, const BlobDriver& d)> edit;
  } edits[] = {
      {"an append", [](XqFile& f, const BlobDriver& d) { AddRecord(f, *BlobRecord(f, d, 9, Own(9))); }},
      {"deleting a record that names the lost blob", [](XqFile& f, const BlobDriver&) { f.DataDelete(3, nullptr); }},
      {"deleting another", [](XqFile& f, const BlobDriver&) { f.DataDelete(1, nullptr); }},
      {"a pack",
       [](XqFile& f, const BlobDriver&) {
         if (auto* pClustered = dynamic_cast<PADFileClustered*>(&f)) pClustered->PackData();
       }},
  };
  for (const BlobDriver& d : BlobDrivers()) {
    for (const auto& e : edits) {
      SCOPED_TRACE(std::string(d.sName) + ", " + e.sName);
      const std::string sDir = m_tmp.Path(std::string("lacking") + std::to_string(++m_iSet));
      fs::copy(fs::path("fixtures/blob_store_v1") / d.sName, sDir, fs::copy_options::recursive);
      std::string sPath;
      for (const char* sData : {"t.csv", "t.txd", "t.xqf"})
        if (fs::exists(sDir + "/" + sData)) sPath = sDir + "/" + sData;
      const std::string sStore = StoreOf(sPath);
      const int32_t lShared = BlobRows(d, sPath).at(2).lBlob;
      std::string bytes = xqtest::ReadFile(sStore);
      ASSERT_EQ(U32At(bytes, TableOf(bytes) + 8), static_cast<uint32_t>(lShared)) << "the shared blob is not the last";
      PutU32At(bytes, TableOf(bytes) + 8, static_cast<uint32_t>(lShared - 1));
      xqtest::WriteFile(sStore, bytes);
      {
        std::unique_ptr<XqFile> f = d.open(sPath, 3);
        EXPECT_EQ(MessageOf([&] { e.edit(*f, d); }), xqtest::kNoException);
        ExpectOwnOrRefused(d, *f, sStore);
        // The same object edits on.
        EXPECT_EQ(MessageOf([&] { AddRecord(*f, *BlobRecord(*f, d, 10, Own(10))); }), xqtest::kNoException);
        ExpectOwnOrRefused(d, *f, sStore);
      }
      {
        std::unique_ptr<XqFile> f = d.open(sPath, 3);
        ExpectOwnOrRefused(d, *f, sStore);
        std::unique_ptr<XqFileRecord> r(f->GetNewRecord());
        for (uint32_t n = 1; n <= f->GetNumRecords(); ++n) {
          f->GotoRecord(n, r.get());
          if (r->GetLong(0) >= 9) {
            EXPECT_NE(r->GetBLOBIndex(d.usBlobField), lShared) << "record " << r->GetLong(0);
          }
        }
      }
      TakeTheWayOut(d, sPath);
    }
  }
}

// An object that holds only its read lock asks to write: refused with the
// guard's message, the files untouched; once it lets the lock go, it edits.
TEST_P(ReadLockOnlyTest, AnObjectHoldingOnlyItsReadLockMayNotWrite) {
  const Driver& d = TheDriver();
  const Edit* pEdit = nullptr;
  const std::vector<Edit> edits = Edits();
  for (const Edit& e : edits)
    if (GetParam().second == e.sName) pEdit = &e;
  ASSERT_NE(pEdit, nullptr);
  Case([&] {
    const std::string sPath = FreshOpened(d);
    const Snapshot oldFiles = SnapshotOf(sPath);
    std::unique_ptr<XqFile> f = d.open(sPath, 3);
    f->Lock(XqFile::kLockRead);
    const std::string sMessage = MessageOf([&] { pEdit->run(d, *f); });
    EXPECT_NE(sMessage.find("is under a shared lock; no writes are allowed"), std::string::npos) << sMessage;
    EXPECT_NE(sMessage.find("\"" + sPath + "\""), std::string::npos) << sMessage;
    const Snapshot files = SnapshotOf(sPath);
    EXPECT_TRUE(files == oldFiles) << Differences(oldFiles, files);
    f->Unlock(XqFile::kLockRead);
    EXPECT_EQ(Read(d, sPath), OneToN(3));
    f->Refresh();
    pEdit->run(d, *f);
    f.reset();
    EXPECT_EQ(Read(d, sPath), Expected(d, *pEdit, OneToN(3)));
  });
}

INSTANTIATE_TEST_SUITE_P(EveryDriver, ReadLockOnlyTest, ::testing::ValuesIn(DriversAndPlainEdits()), RowName);

TEST_P(KilledRecoveryTest, ARecoveryKilledAtEveryFileCallLeavesTheOldFiles) {
  const Driver& d = TheDriver();
  const InjectedEdit e = TheEdit(d);
  KillTheRecoveryAtEveryFileCall(
      [&] { return FreshOpened(d); }, [&](const std::string& sPath) { return d.open(sPath, 3); },
      [&](XqFile& f) { RunInjected(d, e, f); },
      [&](const std::string& sPath) { EXPECT_EQ(Read(d, sPath), OneToN(3)); });
}

INSTANTIATE_TEST_SUITE_P(EveryDriver, KilledRecoveryTest, ::testing::ValuesIn(DriversAndJournaledEdits()), RowName);

TEST_P(KilledBlobRecoveryTest, ARecoveryKilledAtEveryFileCallLeavesTheOldFilesAndBlobs) {
  const BlobDriver& d = TheBlobDriver();
  const BlobEdit& e = TheBlobEdit();
  std::vector<BlobRow> before;
  {
    const std::string sPath = FreshBlobs(d);
    before = BlobRows(d, sPath);
  }
  KillTheRecoveryAtEveryFileCall(
      [&] { return FreshBlobs(d); }, [&](const std::string& sPath) { return d.open(sPath, 3); },
      [&](XqFile& f) { e.Run(d, f); },
      [&](const std::string& sPath) {
        std::unique_ptr<XqFile> f = d.open(sPath, 1);
        EXPECT_EQ(BlobRows(d, *f), before);
        ExpectStoreAgrees(d, *f);
      });
}

INSTANTIATE_TEST_SUITE_P(EveryBlobDriver, KilledBlobRecoveryTest, ::testing::ValuesIn(BlobDriversAndJournaledEdits()),
                         RowName);

// ---- A holder reading again after another process's edit ----

// How an object opened before another process's edit reads the table:
// under its read lock, after Refresh, or by its reads alone (each read's
// own look at the files).
constexpr const char* kUnderItsReadLock = "under its read lock";
constexpr const char* kAfterRefresh = "after Refresh";
constexpr const char* kByItsReads = "by its reads alone";
constexpr const char* kHolderReads[] = {kUnderItsReadLock, kAfterRefresh, kByItsReads};

// The blob drivers, and the drivers without blobs that edit in place.
inline std::vector<DriverAndEdit> DriversAndHolderReads() {
  std::vector<DriverAndEdit> rows;
  for (const BlobDriver& d : BlobDrivers())
    for (const char* s : kHolderReads) rows.emplace_back(d.sName, s);
  for (const char* s : kHolderReads) rows.emplace_back("compressed-binary", s);
  return rows;
}

class HolderReadTest : public InjectedFailureTest {
 protected:
  // A table's records, printed, as one state of it.
  using Rows = std::function<std::string(XqFile&)>;
  // The edit in another process killed at each of its file calls, each time
  // on a copy of the set made once, until it runs whole; the holder, opened
  // on the copy before, reads as the row says: one committed state whole,
  // or a refusal naming the journal. A reader's count holds for the file as
  // counted: by its reads alone, a holder that counts from the file's size
  // is held to the old state where the kill's journal put the files back.
  void ExpectCommittedStatesOnly(const std::string& sMade, const std::function<std::unique_ptr<XqFile>(const std::string&, int32_t)>& open,
                                 const std::function<void(XqFile&, const std::function<void()>&)>& edit,
                                 const Rows& rows, bool bCountsFromSize) {
    const std::string sRead = GetParam().second;
    auto fresh = [&] {
      const std::string sDir = m_tmp.Path(std::string("copy") + std::to_string(++m_iSet));
      fs::copy(fs::path(sMade).parent_path(), sDir);
      return (fs::path(sDir) / fs::path(sMade).filename()).string();
    };
    // The committed states: the old one and one after each edit.
    std::vector<std::string> states;
    {
      const std::string sPath = fresh();
      states.push_back(rows(*open(sPath, 1)));
      edit(*open(sPath, 3), [&] { states.push_back(rows(*open(sPath, 1))); });
    }
    auto committed = [&](const std::string& s) { return std::find(states.begin(), states.end(), s) != states.end(); };
    bool bFinished = false;
    for (int iCall = 1; !bFinished && iCall < 400; ++iCall) {
      SCOPED_TRACE("killed at call " + std::to_string(iCall));
      const std::string sPath = fresh();
      // Opened before: its count, its index and its blob table are the old
      // state's.
      std::unique_ptr<XqFile> holder = open(sPath, 1);
      ASSERT_EQ(holder->GetNumRecords(), 3u);
      const int iStatus = xqtest::InChild([&] {
        std::unique_ptr<XqFile> f = open(sPath, 3);
        xqtest::KillAtFileCall(iCall);
        edit(*f, [] {});
        f.reset();
        xqtest::StopKilling();
        return 0;
      });
      const xqtest::ChildEnd end = xqtest::EndOf(iStatus);
      ASSERT_NE(end, xqtest::ChildEnd::kFailed) << "wait status " << iStatus;
      bFinished = end == xqtest::ChildEnd::kFinished;
      const bool bJournal = fs::exists(XqRollbackJournal::JournalName(sPath.c_str()));
      std::string sSeen;
      const std::string sMessage = MessageOf([&] {
        if (sRead == kUnderItsReadLock) holder->Lock(XqFile::kLockRead);
        if (sRead == kAfterRefresh) holder->Refresh();
        sSeen = rows(*holder);
        if (sRead == kUnderItsReadLock) holder->Unlock(XqFile::kLockRead);
      });
      Dispose(holder);
      // An editor's open then finds a committed state too.
      std::string sNow;
      Case([&] {
        open(sPath, 3).reset();
        sNow = rows(*open(sPath, 1));
        EXPECT_TRUE(committed(sNow)) << sNow;
      });
      // The old count over a file another process changed whole reads what
      // record numbers no longer mean, or is refused: not this case's.
      const bool bHeldToOld = bCountsFromSize && sRead == kByItsReads;
      if (bHeldToOld && !(bJournal && sNow == states.front())) continue;
      if (sMessage != xqtest::kNoException) {
        EXPECT_NE(sMessage.find(XqRollbackJournal::JournalName(sPath.c_str())), std::string::npos) << sMessage;
      } else if (bHeldToOld) {
        EXPECT_EQ(sSeen, states.front());
      } else {
        EXPECT_TRUE(committed(sSeen)) << sSeen;
        if (bFinished) {
          EXPECT_EQ(sSeen, states.back());
        }
      }
    }
    EXPECT_TRUE(bFinished);
  }
};

// Another process deletes key 2 and adds keys 20 and 21 with a blob each
// (20's blob given its number before the delete, 21's after), each an edit
// of its own, killed at each of its file calls and once made whole. A holder
// opened for reading before sees one committed state whole (the old one,
// one after an edit, or the new one), every record with its own blob, or
// it is refused naming the journal the kill left. The same with the keys
// alone for a driver without blobs.
TEST_P(HolderReadTest, AHolderSeesOnlyCommittedStatesAfterAnotherProcessesEditMadeOrKilled) {
  if (GetParam().first == "compressed-binary") {
    const Driver& d = TheDriver();
    const std::string sMade = Fresh(d, 3);
    ExpectCommittedStatesOnly(
        sMade, d.open,
        [&](XqFile& f, const std::function<void()>& afterEdit) {
          f.DataDelete(2, nullptr);
          afterEdit();
          for (int32_t id : {20, 21}) {
            std::unique_ptr<XqFileRecord> r(f.GetNewRecord());
            d.put(*r, id);
            f.DataAppend(r.get());
            afterEdit();
          }
        },
        [&](XqFile& f) { return ::testing::PrintToString(IdsIn(d, f)); }, true);
    return;
  }
  const BlobDriver& d = TheBlobDriver();
  // The records 1, 2 and 3 with a blob each.
  const std::string sMade = FreshBlobs(d);
  {
    std::unique_ptr<XqFile> f = d.open(sMade, 3);
    AddRecord(*f, *BlobRecord(*f, d, 3, BlobText("three")));
  }
  ExpectCommittedStatesOnly(
      sMade, d.open,
      [&](XqFile& f, const std::function<void()>& afterEdit) {
        std::unique_ptr<XqFileRecord> r20 = BlobRecord(f, d, 20, BlobText("twenty"));
        f.DataDelete(2, nullptr);
        afterEdit();
        AddRecord(f, *r20);
        afterEdit();
        AddRecord(f, *BlobRecord(f, d, 21, BlobText("twenty-one")));
        afterEdit();
      },
      [&](XqFile& f) {
        // Each record with its blob's number and whose blob it is.
        std::string sRows;
        for (const BlobRow& row : BlobRows(d, f)) {
          const std::string sWhose = row.sBlob.substr(row.sBlob.find('\0') + 1);
          sRows += "(" + std::to_string(row.id) + ", BLOB " + std::to_string(row.lBlob) + ", " +
                   (row.sBlob == BlobText(sWhose) ? sWhose : "not a blob of ours") + ") ";
        }
        return sRows;
      },
      std::string(d.sName) != "clustered");
}

INSTANTIATE_TEST_SUITE_P(EveryDriver, HolderReadTest, ::testing::ValuesIn(DriversAndHolderReads()), RowName);

}  // namespace
