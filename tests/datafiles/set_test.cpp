/*
 * Tests XqSet, a bit set over records numbered from 1, against a plain vector<bool> model kept at
 * index r - 1. Helpers build sets from models, copy out the raw chunk, write and read the stream
 * form through an XqBlob or through a stream with no known size, and capture the XqException
 * message a call raises. Most tests mutate or pack a set, then check it with ExpectSet. ExpectSet
 * expands the set first, so it checks members, size, count, byte length and zeroed padding in
 * unpacked form.
 */
#include "xqset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "xqblob.h"
#include "xqstring.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Model = std::vector<bool>;  // index r - 1

// Copies the whole chunk, spare bytes included, so callers can check the padding behind the byte
// length as well as the bits.
Bytes ChunkBytes(const XqSet& s) {
  const XqResizableChunk& c = s.GetBytes();
  const uint8_t* p = c.AsPtr<uint8_t>();
  return Bytes(p, p + c.GetSize());
}

XqSet FromModel(const Model& m) {
  // Starts with every record out and selects only the true entries, so model index i becomes
  // record i + 1.
  XqSet s(static_cast<int32_t>(m.size()), false);
  for (size_t i = 0; i < m.size(); ++i)
    if (m[i]) s.SelectRecord(static_cast<int32_t>(i + 1), true);
  return s;
}

Model RandomModel(std::mt19937& rng, int32_t n, int iPercent) {
  Model m(static_cast<size_t>(n));
  // Each record is in with a chance of about iPercent in 100; 0 gives an empty membership and 100
  // a full one.
  for (auto&& b : m) b = static_cast<int>(rng() % 100) < iPercent;
  return m;
}

// Long runs of both kinds, single bytes between them, and a ragged tail.
Model RunnyModel(int32_t n) {
  Model m(static_cast<size_t>(n));
  // Records 2500..4999, 7500..9999 and so on are in because r / 2500 is odd; every multiple of 997
  // is in as well.
  for (int32_t r = 1; r <= n; ++r) m[r - 1] = (r / 2500) % 2 == 1 || r % 997 == 0;
  return m;
}

// The set's members equal the model's, the size and count agree, and (for an
// unpacked set) no bit behind N and no spare byte is set.
void ExpectSet(XqSet& s, const Model& m) {
  ASSERT_EQ(s.GetSize(), static_cast<int32_t>(m.size()));
  int32_t lCount = 0;
  for (size_t i = 0; i < m.size(); ++i) {
    ASSERT_EQ(s.GetIsSelected(static_cast<int32_t>(i + 1)), m[i]) << "record " << i + 1;
    lCount += m[i];
  }
  EXPECT_EQ(s.GetNumberOfMembers(), lCount);
  // A packed set's chunk holds the packed bytes, so the bits must be expanded before the byte
  // checks below read them.
  s.PrivateExpand();  // an empty set was never asked for a bit
  const Bytes b = ChunkBytes(s);
  const size_t uLen = static_cast<size_t>(s.GetByteLength());
  // Byte length is one byte per started 8 records, e.g. N = 9 gives (9 - 1) / 8 + 1 = 2, and N = 0
  // gives 0.
  ASSERT_EQ(uLen, m.empty() ? 0u : (m.size() - 1) / 8 + 1);
  // The chunk must keep at least 8 spare bytes past the byte length.
  ASSERT_GE(b.size(), uLen + 8);
  if (uLen) {
    const int iUsed = static_cast<int>(m.size() - (uLen - 1) * 8);
    // With N = 10, uLen = 2 and iUsed = 2, so the mask 0xFF >> 2 = 0x3F requires the low six bits
    // of the last byte to be clear.
    EXPECT_EQ(b[uLen - 1] & (0xFF >> iUsed), 0) << "bits behind N";
  }
  for (size_t i = uLen; i < b.size(); ++i) ASSERT_EQ(b[i], 0) << "spare byte " << i;
}

Bytes StreamForm(XqSet& s) {
  XqBlob blob;
  s.Write(blob);
  return Bytes(blob.GetData(), blob.GetData() + blob.GetSize());
}

void ReadFrom(XqSet& s, const Bytes& b) {
  XqBlob blob(b.data(), static_cast<uint32_t>(b.size()));
  s.Read(blob);
}

// An input stream that cannot tell its size, so only the reads themselves
// find the end of the data.
class ByteSource : public XqInputStreamInterface {
 public:
  explicit ByteSource(Bytes b) : m_b(std::move(b)) {}
  void GetFileName(XqString& sName) override { sName = "source"; }
  uint32_t Read(void* p, uint32_t n, bool bExact) override {
    // Bytes left after the current position; a read asks for at most this many.
    const uint32_t left = static_cast<uint32_t>(m_b.size() - m_at);
    const uint32_t k = n < left ? n : left;
    // An exact read that cannot be filled throws before anything is copied, and the position does
    // not move.
    if (bExact && k != n) XqGenerateException("short read", "ByteSource");
    std::memcpy(p, m_b.data() + m_at, k);
    m_at += k;
    return k;
  }

 private:
  Bytes m_b;
  size_t m_at = 0;
};

Bytes Header(int32_t n, int32_t len, int32_t count) {
  // Six fixed leading bytes, then N, byte length and member count, each appended as four bytes low
  // byte first.
  Bytes b = {0x0B, 0, 0, 0, 0x90, 0x01};
  for (int32_t v : {n, len, count})
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
  return b;
}

template <class F>
std::string FailureOf(F f) {
  try {
    f();
  } catch (XqException& e) {
    EXPECT_STREQ(e.GetClassName(), "XqSet");
    return e.GetErrorMessage();
  }
  return "(no failure)";
}

}  // namespace

TEST(XqSetTest, ByteLayoutPackedAndStreamFormsOfTheExamples) {
  XqSet s(20, false);
  for (int r : {1, 2, 3}) s.SelectRecord(r, true);
  const Bytes bits = ChunkBytes(s);
  // Records 1 to 3 fill the three high bits of byte 0, so record 1 is the top bit.
  EXPECT_EQ(Bytes(bits.begin(), bits.begin() + 3), (Bytes{0xE0, 0x00, 0x00}));
  // N = 20 needs (20 - 1) / 8 + 1 = 3 bytes, and all 3 members are counted.
  EXPECT_EQ(StreamForm(s), (Bytes{0x0B, 0, 0, 0, 0x90, 0x01, 0x14, 0, 0, 0, 3, 0, 0, 0, 3, 0, 0, 0, 0xE0, 0x00, 0x02}));
  // Writing left the set packed.
  EXPECT_TRUE(s.IsPacked());
  // After Write the chunk holds the same bytes that follow the header in the stream.
  EXPECT_EQ(ChunkBytes(s), (Bytes{0xE0, 0x00, 0x02}));

  XqSet full(16, true);
  full.PrivateCompress();
  EXPECT_EQ(ChunkBytes(full), (Bytes{0xFF, 0x02}));

  XqSet none(2400, false);
  none.PrivateCompress();
  EXPECT_EQ(ChunkBytes(none), (Bytes{0x00, 0xFF, 0x00, 0x2D}));

  XqSet ten(10, true);
  // Ten records fill byte 0 and the two high bits of byte 1; the eight spare bytes behind them
  // stay zero.
  EXPECT_EQ(ChunkBytes(ten), (Bytes{0xFF, 0xC0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(ten.GetNumberOfMembers(), 10);
  // With every record in, the search finds nothing and returns 0.
  EXPECT_EQ(ten.GetNextNotInSet(0), 0);
  EXPECT_EQ(ten.GetNextInSet(9), 10);
}

TEST(XqSetTest, InsertAndDeletePositionsMoveTheLaterRecords) {
  XqSet s = FromModel({true, false, true});
  s.AddToSet(2, true);
  ExpectSet(s, {true, true, false, true});
  s.DeleteFromSet(2);
  ExpectSet(s, {true, false, true});
  s.AddToSet(4, false);
  ExpectSet(s, {true, false, true, false});

  // Random edits across byte and block boundaries against a plain model,
  // from an empty set, with and without a known member count.
  std::mt19937 rng(7);
  for (bool bRecount : {false, true}) {
    Model m;
    XqSet t;
    for (int step = 0; step < 3000; ++step) {
      const int32_t n = static_cast<int32_t>(m.size());
      // Inserts with odds 3 in 5, and always when the set is empty, since a delete needs a record.
      const bool bGrow = n == 0 || rng() % 5 < 3;
      if (bGrow) {
        // Positions run from 1 to n + 1, so an insert may also append after the last record.
        const int32_t r = static_cast<int32_t>(rng() % (n + 1)) + 1;
        const bool bIn = rng() % 2;
        t.AddToSet(r, bIn);
        m.insert(m.begin() + (r - 1), bIn);
      } else {
        const int32_t r = static_cast<int32_t>(rng() % n) + 1;
        t.DeleteFromSet(r);
        m.erase(m.begin() + (r - 1));
      }
      // OR with itself keeps the bits but drops the stored count, so the checks that follow need a
      // recount.
      if (bRecount && step % 50 == 0) t.OrSet(t);  // forgets the count
      if (step % 97 == 0) ExpectSet(t, m);
    }
    ExpectSet(t, m);
  }
}

TEST(XqSetTest, InsertOrDeleteOutsideTheSetFailsAndLeavesIt) {
  XqSet s = FromModel({true, false, true});
  const struct {
    const char* sWhat;
    std::function<void()> f;
    const char* sMessage;
  } cases[] = {
      {"add N+2", [&] { s.AddToSet(5, true); }, "Set record value of 5 not valid for set with 3 records."},
      {"add 0", [&] { s.AddToSet(0, true); }, "Set record value of 0 not valid for set with 3 records."},
      {"delete N+1", [&] { s.DeleteFromSet(4); }, "Set record value of 4 not valid for set with 3 records."},
      {"select 0", [&] { s.SelectRecord(0, true); }, "Set record value of 0 not valid for set with 3 records."},
      {"test N+1", [&] { s.GetIsSelected(4); }, "Set record value of 4 not valid for set with 3 records."},
      {"reset -1", [&] { s.Reset(-1, true); }, "Invalid (negative) set size requested."},
      {"truncate -1", [&] { s.Truncate(-1); }, "Invalid (negative) set size requested."},
      {"new -1", [&] { XqSet t(-1, false); }, "Invalid (negative) set size requested."},
  };
  // Every case must fail with its exact message, and none of them may change s.
  for (const auto& c : cases) EXPECT_EQ(FailureOf(c.f), c.sMessage) << c.sWhat;
  ExpectSet(s, {true, false, true});
}

TEST(XqSetTest, PackedFormsRoundTripInMemoryAndThroughStreams) {
  std::mt19937 rng(11);
  const struct {
    const char* sName;
    Model m;
  } cases[] = {
      {"empty", {}},
      {"one record in", {true}},
      {"full", Model(3000, true)},
      {"none", Model(70001, false)},
      {"alternating", [] {
         Model m(1001);
         for (size_t i = 0; i < m.size(); i += 2) m[i] = true;
         return m;
       }()},
      {"single bit at the end", [] {
         Model m(4099);
         m.back() = true;
         return m;
       }()},
      {"runs and singles", RunnyModel(20000)},
      {"random", RandomModel(rng, 5003, 50)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sName);
    XqSet s = FromModel(c.m);
    s.PrivateCompress();
    ASSERT_TRUE(s.IsPacked());
    // A copy made from a packed set must also be packed.
    XqSet packedCopy(s);  // copies keep the packed form
    EXPECT_TRUE(packedCopy.IsPacked());
    s.PrivateExpand();
    ExpectSet(s, c.m);
    ExpectSet(packedCopy, c.m);

    // The stored count survives, including an unknown one.
    XqSet w = FromModel(c.m);
    // AND with itself keeps the bits and makes the count unknown, so the stream carries that
    // state; an empty model skips it.
    if (!c.m.empty()) w.AndSet(w);
    const Bytes stream = StreamForm(w);
    // Starts with other contents so the checks prove that Read replaces them.
    XqSet back(3, true);
    ReadFrom(back, stream);
    EXPECT_TRUE(back.IsPacked());
    EXPECT_EQ(ChunkBytes(back), ChunkBytes(w));
    ExpectSet(back, c.m);

    // A second object in the same stream starts where the set ended.
    XqBlob blob;
    // Writes a small set, then w, then a marker value. Reading both sets and finding the marker
    // next shows that each Read consumed exactly its own bytes.
    XqSet(c.m.size() ? 1 : 0, true).Write(blob);
    w.Write(blob);
    blob.WriteLong(0x12345678);
    blob.Seek(0, 0);
    XqSet first, second;
    first.Read(blob);
    second.Read(blob);
    EXPECT_EQ(blob.ReadLong(), 0x12345678);
    ExpectSet(second, c.m);
  }
}

TEST(XqSetTest, DamagedStreamFormsAreRefusedAndLeaveTheSetAlone) {
  XqSet src = FromModel(RunnyModel(9000));
  const Bytes good = StreamForm(src);

  auto expectRefused = [](const Bytes& b, const std::string& sWhat) {
    // Each damaged form is tried from a sized blob and from a ByteSource, where only the reads
    // find the end.
    for (int iSource = 0; iSource < 2; ++iSource) {
      XqSet s = FromModel({false, true});
      try {
        if (iSource == 0) {
          ReadFrom(s, b);
        } else {
          ByteSource in(b);
          s.Read(in);
        }
        ADD_FAILURE() << sWhat << ": accepted";
      } catch (XqException&) {
      }
      // After the refusal the set must still hold its earlier two records.
      ExpectSet(s, {false, true});
    }
  };

  // Every cut of the packed form ends before the bits are complete.
  for (size_t n = 0; n < good.size(); ++n) expectRefused(Bytes(good.begin(), good.begin() + n), "cut");

  const struct {
    const char* sName;
    Bytes b;
  } cases[] = {
      {"wrong version", [] { Bytes b = Header(8, 1, 0); b[4] = 0x91; b.insert(b.end(), {0x00, 0x01}); return b; }()},
      {"negative size", [] { Bytes b = Header(-8, 1, 0); b.insert(b.end(), {0x00, 0x01}); return b; }()},
      {"byte length not from N", [] { Bytes b = Header(8, 2, 0); b.insert(b.end(), {0x00, 0x02}); return b; }()},
      {"count above N", [] { Bytes b = Header(8, 1, 9); b.insert(b.end(), {0xFF, 0x01}); return b; }()},
      {"count below -1", [] { Bytes b = Header(8, 1, -2); b.insert(b.end(), {0xFF, 0x01}); return b; }()},
      {"run of 0", [] { Bytes b = Header(16, 2, 0); b.insert(b.end(), {0x00, 0x00, 0x00, 0x02}); return b; }()},
      {"run past the bits", [] { Bytes b = Header(16, 2, 0); b.insert(b.end(), {0x00, 0x09}); return b; }()},
      {"huge size, little data", [] { Bytes b = Header(0x7FFFFFFF, 0x10000000, 0); b.insert(b.end(), {0x00, 0xFF}); return b; }()},
  };
  for (const auto& c : cases) expectRefused(c.b, c.sName);

  XqSet s;
  Bytes zeroRun = Header(16, 2, 0);
  zeroRun.insert(zeroRun.end(), {0x00, 0x00});
  EXPECT_EQ(FailureOf([&] { ReadFrom(s, zeroRun); }), "Packed set data holds a run of 0 bytes at byte 1");
  Bytes overrun = Header(16, 2, 0);
  overrun.insert(overrun.end(), {0xFF, 0x03});
  // The packed data writes up to 3 bytes into a set whose N = 16 gives only 2.
  EXPECT_EQ(FailureOf([&] { ReadFrom(s, overrun); }), "Overrun! Wrote up to 3 bytes in a 2 byte chunk");
  Bytes version = Header(8, 1, 0);
  // Changes the fixed byte that the "wrong version" case also changes.
  version[4] = 0x91;
  EXPECT_EQ(FailureOf([&] { ReadFrom(s, version); }), "Invalid set header information");
}

// The stored count is a cache of the bits: one that damage made wrong is not
// believed, or a set with members would be taken for an empty one (and an
// index key with records dropped). Bits behind N count for nothing.
TEST(XqSetTest, AStoredCountIsTakenFromTheBitsNotTheHeader) {
  const struct {
    const char* sName;
    int32_t lSize, lStored;
    Bytes bits;
    int32_t lMembers;
  } cases[] = {
      {"two members stored as none", 16, 0, {0x41, 0x00, 0x01}, 2},
      {"a run of set bytes stored as one", 24, 1, {0xFF, 0x03}, 24},
      {"bits behind N", 12, 12, {0xFF, 0x02}, 12},
      {"none stored as unknown", 8, -1, {0x00, 0x01}, 0},
  };
  for (const auto& c : cases) {
    // Byte length derives from N, e.g. (12 + 7) / 8 = 2 and (24 + 7) / 8 = 3.
    Bytes b = Header(c.lSize, (c.lSize + 7) / 8, c.lStored);
    b.insert(b.end(), c.bits.begin(), c.bits.end());
    XqSet s;
    ReadFrom(s, b);
    // The member count must come from the bits below N, whatever count the header stored.
    EXPECT_EQ(s.GetNumberOfMembers(), c.lMembers) << c.sName;
  }
}

TEST(XqSetTest, SearchesAgreeWithTheModel) {
  std::mt19937 rng(3);
  for (int32_t n : {1, 7, 8, 9, 63, 64, 65, 130, 1000}) {
    for (int iPercent : {0, 3, 50, 97, 100}) {
      const Model m = RandomModel(rng, n, iPercent);
      XqSet s = FromModel(m);
      // Every search below starts on a packed set.
      s.PrivateCompress();  // the searches unpack first
      // r runs from 0 to n + 2, so searches start from before the first record and from past the
      // last.
      for (int32_t r = 0; r <= n + 2; ++r) {
        int32_t lNextIn = 0, lNextOut = 0, lPrevOut = 0;
        // The reference searches return 0 when no record matches, as the set's searches must.
        for (int32_t q = r + 1; q <= n && !lNextIn; ++q)
          if (m[q - 1]) lNextIn = q;
        for (int32_t q = r + 1; q <= n && !lNextOut; ++q)
          if (!m[q - 1]) lNextOut = q;
        // A start past the end is clamped to n, so the backward search begins at the last record.
        for (int32_t q = std::min(r - 1, n); q >= 1 && !lPrevOut; --q)
          if (!m[q - 1]) lPrevOut = q;
        ASSERT_EQ(s.GetNextInSet(r), lNextIn) << "n " << n << " r " << r;
        ASSERT_EQ(s.GetNextNotInSet(r), lNextOut) << "n " << n << " r " << r;
        ASSERT_EQ(s.GetPreviousNotInSet(r), lPrevOut) << "n " << n << " r " << r;
      }
    }
  }
  XqSet empty;
  EXPECT_EQ(empty.GetNextInSet(0), 0);
  EXPECT_EQ(empty.GetNextNotInSet(0), 0);
  EXPECT_EQ(empty.GetPreviousNotInSet(5), 0);
}

TEST(XqSetTest, SetOperationsCombineBitsAndForgetTheCount) {
  std::mt19937 rng(5);
  for (int32_t n : {1, 8, 61, 200}) {
    const Model a = RandomModel(rng, n, 50), b = RandomModel(rng, n, 50), k = RandomModel(rng, n, 50);
    Model andM(n), orM(n), maskedM(n);
    for (int32_t i = 0; i < n; ++i) {
      andM[i] = a[i] && b[i];
      orM[i] = a[i] || b[i];
      // The masked OR adds only those records of b that k also selects.
      maskedM[i] = a[i] || (b[i] && k[i]);
    }
    XqSet sb = FromModel(b), sk = FromModel(k);
    sb.PrivateCompress();
    XqSet x = FromModel(a);
    x.AndSet(sb);
    ExpectSet(x, andM);
    XqSet y = FromModel(a);
    y.OrSet(sb);
    ExpectSet(y, orM);
    XqSet z = FromModel(a);
    z.MaskedOrSet(sb, sk);
    ExpectSet(z, maskedM);
    // The argument set, packed at the start, has the same members after all three operations.
    ExpectSet(sb, b);  // the other set is unpacked, not changed
  }
  XqSet eight(8, true), nine(9, true);
  const std::string sMessage = "The sets are not the same size; this set has 8 records and the other set has 9";
  EXPECT_EQ(FailureOf([&] { eight.AndSet(nine); }), sMessage);
  EXPECT_EQ(FailureOf([&] { eight.OrSet(nine); }), sMessage);
  // A size mismatch in either argument of MaskedOrSet fails with the same message.
  EXPECT_EQ(FailureOf([&] { eight.MaskedOrSet(nine, eight); }), sMessage);
  EXPECT_EQ(FailureOf([&] { eight.MaskedOrSet(eight, nine); }), sMessage);
}

TEST(XqSetTest, ByteAppendJoinsBitsOrPackedForms) {
  XqSet twelve(12, true), other(5, true);
  // Appending needs this set's size to be a multiple of 8, and 12 is not.
  EXPECT_EQ(FailureOf([&] { twelve.ByteAppend(other); }), "12 is not a multiple of 8");

  const Model head = RunnyModel(4000);  // a multiple of 8
  const Model tail = RunnyModel(2603);
  Model joined = head;
  joined.insert(joined.end(), tail.begin(), tail.end());
  // Bit 0 of iForm packs a, bit 1 packs b, and form 3 also makes b's count unknown.
  for (int iForm = 0; iForm < 4; ++iForm) {
    SCOPED_TRACE(iForm);
    XqSet a = FromModel(head), b = FromModel(tail);
    if (iForm == 3) b.AndSet(b);  // an unknown count makes the sum unknown
    if (iForm & 1) a.PrivateCompress();
    if (iForm & 2) b.PrivateCompress();
    a.ByteAppend(b);
    // The result is packed exactly when the appended set was packed.
    EXPECT_EQ(a.IsPacked(), (iForm & 2) != 0);
    if (a.IsPacked()) {
      XqSet expected = FromModel(joined);
      expected.PrivateCompress();
      // The packed join must match, byte for byte, the packed form of the joined model built
      // directly.
      EXPECT_EQ(ChunkBytes(a), ChunkBytes(expected));
    }
    a.PrivateExpand();
    ExpectSet(a, joined);
  }

  XqSet self = FromModel({true, false, false, false, false, false, false, true});
  // Appending a set to itself doubles it, here from 8 records to 16.
  self.ByteAppend(self);
  ExpectSet(self, {true, false, false, false, false, false, false, true, true, false, false, false, false, false,
                   false, true});
}

TEST(XqSetTest, WholeSetChangesWorkOnPackedAndUnpackedSets) {
  for (bool bPacked : {false, true}) {
    SCOPED_TRACE(bPacked);
    auto make = [&] {
      XqSet s = FromModel(RunnyModel(6000));
      if (bPacked) s.PrivateCompress();
      return s;
    };
    XqSet s = make();
    s.AllRecords();
    ExpectSet(s, Model(6000, true));
    s = make();
    s.NoRecords();
    ExpectSet(s, Model(6000, false));

    s = make();
    s.Truncate(5001);
    const Model whole = RunnyModel(6000);
    ExpectSet(s, Model(whole.begin(), whole.begin() + 5001));
    // Truncate only shrinks a set.
    s.Truncate(6000);  // not smaller: nothing happens
    EXPECT_EQ(s.GetSize(), 5001);
    s.Truncate(0);
    ExpectSet(s, {});

    s = make();
    // Reset sets the new size and gives every record the same membership.
    s.Reset(13, true);
    ExpectSet(s, Model(13, true));
    s.Reset(9000, false);
    ExpectSet(s, Model(9000, false));
    s.Reset(0, true);
    ExpectSet(s, {});
  }

  XqSet a = FromModel(RunnyModel(3000));
  a.PrivateCompress();
  // Clone returns a new object that the caller owns, held here by unique_ptr.
  std::unique_ptr<XqSet> clone(a.Clone());
  XqSet assigned(7, true);
  assigned = a;
  // Self-assignment must leave the set packed and unchanged.
  assigned = assigned;
  for (XqSet* p : {clone.get(), &assigned}) {
    EXPECT_TRUE(p->IsPacked());
    ExpectSet(*p, RunnyModel(3000));
  }
}
