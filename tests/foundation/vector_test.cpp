/*
 * Checks the foundation containers and the mutex by what they do: subscripts count from a settable
 * lower bound and are range-checked, allocation goes through XqAlloc, pointer vectors own, clone
 * and delete their elements, sorted vectors keep a predicate's order, and XqMutex is reentrant.
 * Failures are compared as the "message|class|method" string that FailureDetails yields. The
 * pointer-vector tests share a fixture that resets Item's static counters before each test and
 * demands afterwards that no Item is alive, so every test must release all it creates.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "xqmutex.h"
#include "xqstring.h"
#include "xqutil.h"
#include "xqvector.h"
#include "xqtestsupport.h"

namespace {

using xqtest::FailureDetails;

// Each row fills size elements 100, 101, … and then moves the bound, so a valid index maps to
// offset index - lower: lower -2 and index 0 give offset 2, value 102. The message's upper end is
// lower + size - 1, so an empty vector reports "0 to -1".
TEST(XqVector, RangeTestedAccessCountsFromTheLowerBound) {
  struct Row {
    int32_t lower;
    int size;
    int32_t index;
    const char* failure;  // null: the element at index - lower
  } rows[] = {
      {1, 3, 1, nullptr},
      {1, 3, 3, nullptr},
      {1, 3, 0, "Index 0 out of range; array is from 1 to 3"},
      {1, 3, 4, "Index 4 out of range; array is from 1 to 3"},
      {-2, 3, -2, nullptr},
      {-2, 3, 0, nullptr},
      {-2, 3, -3, "Index -3 out of range; array is from -2 to 0"},
      {0, 0, 0, "Index 0 out of range; array is from 0 to -1"},
      {5, 0, 5, "Index 5 out of range; array is from 5 to 4"},
      // Far below the bound: no wrap-around may turn it into a valid offset.
      {5, 3, INT32_MIN, "Index -2147483648 out of range; array is from 5 to 7"},
      {-5, 3, INT32_MAX, "Index 2147483647 out of range; array is from -5 to -3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.index);
    XqVector<int32_t> v;
    for (int i = 0; i < row.size; ++i) v.push_back(100 + i);
    v.SetLowerBound(row.lower);
    // The const reference checks that the const operator[] reports the same failures and sees
    // writes made through the non-const one.
    const XqVector<int32_t>& cv = v;
    if (row.failure) {
      const std::string expected = std::string(row.failure) + "|XqVector|operator[]() of XqVector";
      EXPECT_EQ(FailureDetails([&] { v[row.index]; }), expected);
      EXPECT_EQ(FailureDetails([&] { cv[row.index]; }), expected);
    } else {
      EXPECT_EQ(v[row.index], 100 + (row.index - row.lower));
      v[row.index] = -1;
      EXPECT_EQ(cv[row.index], -1);
    }
  }
}

// operator[] honours the lower bound but at() stays zero-based: with two elements and bound 1,
// copy[2] is the last element while v.at(2) is past the end.
TEST(XqVector, CopiesKeepTheLowerBoundAndAtStaysStandard) {
  XqVector<XqString> v(2, XqString("x"));
  v.SetLowerBound(1);
  XqVector<XqString> copy(v);
  EXPECT_EQ(copy.GetLowerBound(), 1);
  EXPECT_STREQ(copy[2].GetCString(), "x");
  EXPECT_THROW(v.at(2), std::out_of_range);
}

TEST(XqAllocator, StorageComesFromXqAlloc) {
  // Only XqAlloc makes the emergency reserve again after it was released.
  XqReleaseEmergencyReserve();
  // One push_back allocates through the vector's allocator, which must make the reserve again.
  XqVector<double> v;
  v.push_back(1.5);
  EXPECT_TRUE(XqHasEmergencyReserve());

  XqAllocator<double> allocator;
  // An oversized request must throw an exception that is both an XqMemoryException and a
  // std::bad_alloc.
  EXPECT_THROW(allocator.allocate(allocator.max_size() + 1), XqMemoryException);
  EXPECT_THROW(allocator.allocate(allocator.max_size() + 1), std::bad_alloc);
  EXPECT_THROW(v.reserve(v.max_size() + 1), std::length_error);
}

// An owned object that counts the live instances and can fail to clone.
class Item {
 public:
  explicit Item(int v) : value(v) { ++live; }
  Item(const Item& o) : value(o.value) { ++live; }
  virtual ~Item() { --live; }
  virtual Item* Clone() const {
    // SetUp sets failingClone to -1, so clones of non-negative values succeed unless a test picks
    // one.
    if (value == failingClone) XqGenerateException("clone of %d failed", "Item", value);
    return new Item(*this);
  }
  bool operator<(const Item& o) const { return value < o.value; }
  bool operator==(const Item& o) const { return value == o.value; }
  // These compare only name, giving an order unrelated to value.
  bool IsLessNoCase(const Item& o) const { return std::tolower(name) < std::tolower(o.name); }
  bool IsEqualNoCase(const Item& o) const { return std::tolower(name) == std::tolower(o.name); }

  int value;
  char name = 0;
  static inline int live = 0;
  static inline int failingClone = -1;
};

class PointerVectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Item::live = 0;
    Item::failingClone = -1;
  }
  void TearDown() override { EXPECT_EQ(Item::live, 0); }
};

TEST_F(PointerVectorTest, DestroysOwnedObjectsAndSkipsNulls) {
  {
    XqPointerVector<Item> v;
    v.push_back(new Item(1));
    v.push_back(nullptr);
    v.push_back(new Item(2));
    v.push_back(new Item(3));
    // Slots 2 and 3 hold Items 2 and 3; both are deleted and removed, leaving Item 1 and the null,
    // so live is 1 and size 2.
    v.DeleteRange(v.begin() + 2, v.end());
    EXPECT_EQ(Item::live, 1);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0]->value, 1);
    // Taking an element out through the base vector does not delete it.
    Item* pKept = v[0];
    v.erase(v.begin());
    EXPECT_EQ(Item::live, 1);
    // The erased pointer is the test's to delete, or TearDown would find one Item alive.
    delete pKept;
  }
}

TEST_F(PointerVectorTest, CopiesOwnClonesAndNeverShare) {
  XqPointerVector<Item> source;
  source.push_back(new Item(1));
  source.push_back(nullptr);
  source.SetLowerBound(1);
  {
    // The copy clones Item 1 and keeps the null slot as a null, so its pointers differ from the
    // source's.
    XqPointerVector<Item> copy(source);
    EXPECT_EQ(copy.GetLowerBound(), 1);
    EXPECT_NE(copy[1], source[1]);
    EXPECT_EQ(copy[1]->value, 1);
    EXPECT_EQ(copy[2], nullptr);
    XqPointerVector<Item> assigned;
    assigned.push_back(new Item(9));
    // Assignment deletes Item 9 and clones copy's element, so source, copy and assigned each hold
    // one Item: 3 live.
    assigned = copy;
    EXPECT_NE(assigned[1], copy[1]);
    EXPECT_EQ(Item::live, 3);
  }
  EXPECT_EQ(Item::live, 1);
  EXPECT_EQ(source[1]->value, 1);
}

TEST_F(PointerVectorTest, FailingCloneLeavesNothingHalfCopied) {
  XqPointerVector<Item> source;
  for (int i = 0; i < 3; ++i) source.push_back(new Item(i));
  Item::failingClone = 2;
  // Items 0 and 1 are cloned before the clone of 2 fails; live returning to 3 shows those partial
  // clones were deleted.
  EXPECT_EQ(FailureDetails([&] { XqPointerVector<Item> copy(source); }),
            "clone of 2 failed|Item|InplaceCopy() of XqPointerVector");
  EXPECT_EQ(Item::live, 3);
  Item* pFirst = source[0];
  // A failing InplaceCopy leaves the source holding its own original pointers.
  EXPECT_THROW(source.InplaceCopy(), XqException);
  EXPECT_EQ(source[0], pFirst);
}

using SortedItems = XqSortedVector<Item*, XqPointerVector<Item>>;

TEST_F(PointerVectorTest, SortedVectorInsertsBeforeEqualsAndFindsOnlyEquals) {
  SortedItems v;
  v.SetLowerBound(1);
  // Values 5, 1, 9 sort to 1, 5, 9 at indices 1 to 3; the second 5 goes before the first, at
  // offset 1, returned as 2.
  for (int value : {5, 1, 9}) v.InsertElement(new Item(value));
  Item* pSecondFive = new Item(5);
  EXPECT_EQ(v.InsertElement(pSecondFive), 2);  // index 1 plus the lower bound
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[2], pSecondFive);
  EXPECT_EQ(v[4]->value, 9);

  Item nine(9), seven(7), ten(10);
  EXPECT_EQ(*v.FindPosition(&nine), v[4]);
  EXPECT_EQ(v.FindPosition(&seven), v.end());  // lower bound inside, not equal
  EXPECT_EQ(v.FindPosition(&ten), v.end());
  // The order is 1, 5, 5, 9, so the upper bound of 5 lies past both fives, at offset 3.
  EXPECT_EQ(v.UpperBound(pSecondFive) - v.begin(), 3);

  EXPECT_EQ(FailureDetails([&] { v.FindPosition(nullptr); }),
            "Null pointer passed to FindPosition|XqSortedVector|FindPosition() of XqSortedVector");
  EXPECT_EQ(FailureDetails([&] { v.InsertElement(nullptr); }),
            "Null pointer passed to InsertElement|XqSortedVector|InsertElement() of XqSortedVector");
}

TEST_F(PointerVectorTest, MemberPredicatesGiveASecondOrderOverTheSameObjects) {
  SortedItems owner;
  // owner deletes the Items; byName holds the same pointers in a plain XqVector, so nothing is
  // deleted twice.
  XqSortedVector<Item*, XqVector<Item*>, XqPredicateMbrPtr<Item, &Item::IsLessNoCase>,
                 XqPredicateMbrPtr<Item, &Item::IsEqualNoCase>>
      byName;
  const char names[] = {'c', 'A', 'b'};
  for (int i = 0; i < 3; ++i) {
    Item* p = new Item(i);
    p->name = names[i];
    owner.InsertElement(p);
    byName.InsertElement(p);
  }
  std::string order;
  for (Item* p : byName) order += p->name;
  EXPECT_EQ(order, "Abc");
  Item probe(0);
  probe.name = 'B';
  // Probe 'B' finds 'b' only because the equality predicate also folds case.
  ASSERT_NE(byName.FindPosition(&probe), byName.end());
  EXPECT_EQ((*byName.FindPosition(&probe))->name, 'b');
}

TEST(XqSortedVector, KeepsObjectsInTheirOwnOrder) {
  XqSortedVector<int32_t, XqVector<int32_t>> v;
  // With plain values, elements compare by value; FindPosition(2) finds the first of the two 2s at
  // offset 1.
  for (int32_t x : {3, 1, 2, 2}) v.InsertElement(x);
  EXPECT_EQ(v, (XqVector<int32_t>{1, 2, 2, 3}));
  EXPECT_EQ(v.FindPosition(2) - v.begin(), 1);
  EXPECT_EQ(v.FindPosition(0), v.end());
}

TEST(XqMutex, ReentrantAndReleasedByItsGuardWhenAnExceptionPasses) {
  XqMutex mutex;
  try {
    XqLock outer(mutex);
    // Both guards hold the section, so the exception leaving the try must release both levels
    // before another thread can lock.
    XqLock inner(&mutex);  // the holding thread may enter again
    XqGenerateException("%s", "Test", "stop");
  } catch (XqException&) {
  }
  // Blocks for ever (test time-out) if either guard kept the section.
  bool bEntered = false;
  std::thread other([&] {
    XqLock lock(mutex);
    bEntered = true;
  });
  other.join();
  EXPECT_TRUE(bEntered);
}

}  // namespace
