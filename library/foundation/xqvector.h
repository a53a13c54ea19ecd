// The library's containers: a vector with a lower index bound and a
// range-tested index operator, a vector that owns the objects it points to, a
// vector kept in order by a pair of predicates, and the allocator that routes
// their storage through XqAlloc. None of them is synchronised.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "xqexcept.h"
#include "xqutil.h"

class XqInputStreamInterface;
class XqOutputStreamInterface;

// Standard allocator over XqAlloc/XqFree: exhaustion raises XqMemoryException
// after the emergency reserve was released.
template <class T>
class XqAllocator {
 public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using is_always_equal = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;

  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "XqAlloc blocks carry the default new alignment only");

  XqAllocator() noexcept = default;
  template <class U>
  XqAllocator(const XqAllocator<U>&) noexcept {}

  // XqAlloc takes a signed 32-bit size: larger requests are refused here
  // rather than wrapped into a small block.
  size_type max_size() const noexcept { return static_cast<size_type>(std::numeric_limits<int32_t>::max()) / sizeof(T); }

  T* allocate(size_type n) {
    if (n > max_size()) {
      XqReleaseEmergencyReserve();
      XqGenerateException<XqMemoryException>("Bad memory allocation request - tried to allocate %zu elements of %zu bytes.",
                                             nullptr, n, sizeof(T));
    }
    return reinterpret_cast<T*>(XqAlloc(static_cast<int32_t>(n * sizeof(T))));
  }
  void deallocate(T* p, size_type) noexcept { XqFree(reinterpret_cast<char*>(p)); }

  template <class U>
  bool operator==(const XqAllocator<U>&) const noexcept {
    return true;
  }
};

// A standard vector whose range-tested operator[] counts from a lower bound
// (0 unless the owner sets another). at() keeps the standard behaviour.
template <class T>
class XqVector : public std::vector<T, XqAllocator<T>> {
 public:
  using Base = std::vector<T, XqAllocator<T>>;
  using Base::Base;

  XqVector() = default;
  XqVector(const XqVector&) = default;
  XqVector(XqVector&&) noexcept = default;
  XqVector& operator=(const XqVector&) = default;
  XqVector& operator=(XqVector&&) noexcept = default;
  virtual ~XqVector() = default;

  int32_t GetLowerBound() const { return m_lLowerBound; }
  void SetLowerBound(int32_t lLowerBound) { m_lLowerBound = lLowerBound; }

  // Accepts lower bound .. lower bound + size - 1; anything else throws
  // "Index %d out of range; array is from %d to %d" (class "XqVector").
  T& operator[](int32_t lIndex) try { return Base::operator[](CheckedOffset(lIndex)); }
  XQ_CATCH("operator[]()", "XqVector")

  const T& operator[](int32_t lIndex) const try { return Base::operator[](CheckedOffset(lIndex)); }
  XQ_CATCH("operator[]()", "XqVector")

  // Stream form of a vector of longs; defined only for XqVector<int32_t>, in
  // the unit of the index keys that store it.
  void WriteAsArray(XqOutputStreamInterface& stream) const;
  void Read(XqInputStreamInterface& stream);

 private:
  std::size_t CheckedOffset(int32_t lIndex) const {
    // Worked in 64 bits so that no index/bound pair can overflow; an index
    // below the bound fails like one past the end.
    const int64_t llOffset = static_cast<int64_t>(lIndex) - m_lLowerBound;
    if (llOffset < 0 || static_cast<uint64_t>(llOffset) >= Base::size()) {
      const int64_t llUpper = static_cast<int64_t>(m_lLowerBound) + static_cast<int64_t>(Base::size()) - 1;
      XqGenerateException("Index %d out of range; array is from %d to %d", "XqVector", static_cast<int>(lIndex),
                          static_cast<int>(m_lLowerBound), static_cast<int>(llUpper));
    }
    return static_cast<std::size_t>(llOffset);
  }

  int32_t m_lLowerBound = 0;
};

// A vector of pointers that owns the pointed objects: they are deleted with
// the vector or by DeleteRange. T needs a virtual destructor and, for copies,
// a virtual Clone() returning a new copy. Erasing through the base vector's
// own operations takes an element out without deleting it.
template <class T, class BaseVector = XqVector<T*>>
class XqPointerVector : public BaseVector {
 public:
  using Base = BaseVector;
  using Base::Base;

  XqPointerVector() = default;
  // The copy holds clones and never shares an object with the source.
  XqPointerVector(const XqPointerVector& other) : Base(other) { InplaceCopy(); }
  XqPointerVector(XqPointerVector&& other) noexcept : Base(std::move(other)) { other.Base::clear(); }
  XqPointerVector& operator=(const XqPointerVector& other) {
    if (this != &other) {
      XqPointerVector copy(other);
      swap(copy);
    }
    return *this;
  }
  XqPointerVector& operator=(XqPointerVector&& other) noexcept {
    if (this != &other) {
      XqPointerVector old(std::move(*this));
      Base::operator=(std::move(other));
      other.Base::clear();
    }
    return *this;
  }
  ~XqPointerVector() override { DeleteObjects(this->begin(), this->end()); }

  void swap(XqPointerVector& other) noexcept {
    Base& mine = *this;
    Base& theirs = other;
    std::swap(mine, theirs);
  }

  // Deletes the objects in [first, last), then erases the range.
  void DeleteRange(typename Base::iterator first, typename Base::iterator last) {
    DeleteObjects(first, last);
    this->erase(first, last);
  }

  // Replaces every pointer by a clone of its object. All clones are made
  // before any pointer changes, so a failing Clone leaves the vector as it was.
  void InplaceCopy() try {
    std::vector<std::unique_ptr<T>> clones;
    clones.reserve(this->size());
    for (T* p : static_cast<Base&>(*this)) clones.emplace_back(p ? static_cast<T*>(p->Clone()) : nullptr);
    std::size_t i = 0;
    for (T*& p : static_cast<Base&>(*this)) p = clones[i++].release();
  }
  XQ_CATCH("InplaceCopy()", "XqPointerVector")

 private:
  static void DeleteObjects(typename Base::iterator first, typename Base::iterator last) noexcept {
    for (; first != last; ++first) delete *first;
  }
};

// Order predicates of XqSortedVector. For pointers they compare the pointed
// objects; for objects, the objects themselves.
template <class T>
struct XqPredicateLess {
  bool operator()(const T* a, const T* b) const { return *a < *b; }
  bool operator()(const T& a, const T& b) const { return a < b; }
};

template <class T>
struct XqPredicateEqual {
  bool operator()(const T* a, const T* b) const { return *a == *b; }
  bool operator()(const T& a, const T& b) const { return a == b; }
};

// Calls the boolean member Mbr of the left object with the right one (as a
// reference, or as a pointer when that is what Mbr takes).
template <class T, auto Mbr>
struct XqPredicateMbrPtr {
  bool operator()(T* a, T* b) const { return Call(*a, *b); }
  bool operator()(const T& a, const T& b) const { return Call(a, b); }

 private:
  template <class A, class B>
  static bool Call(A& a, B& b) {
    if constexpr (std::is_invocable_v<decltype(Mbr), A&, B&>)
      return std::invoke(Mbr, a, b);
    else
      return std::invoke(Mbr, a, &b);
  }
};

// A vector kept in ascending order by Less, searched by bisection. It owns
// its elements when its base does. Elements must only be added through
// InsertElement (or kept in order by the caller).
template <class T, class BaseVector, class Less = XqPredicateLess<std::remove_pointer_t<T>>,
          class Equal = XqPredicateEqual<std::remove_pointer_t<T>>>
class XqSortedVector : public BaseVector {
 public:
  using Base = BaseVector;
  using Base::Base;
  using iterator = typename Base::iterator;
  using const_iterator = typename Base::const_iterator;

  XqSortedVector() = default;

  // First element not less than the key.
  iterator LowerBound(const T& key) { return std::lower_bound(this->begin(), this->end(), key, Less()); }
  const_iterator LowerBound(const T& key) const { return std::lower_bound(this->begin(), this->end(), key, Less()); }
  // First element greater than the key.
  iterator UpperBound(const T& key) { return std::upper_bound(this->begin(), this->end(), key, Less()); }
  const_iterator UpperBound(const T& key) const { return std::upper_bound(this->begin(), this->end(), key, Less()); }

  // The element equal to the key, or end() when there is none.
  iterator FindPosition(const T& key) try {
    CheckNotNull(key, "Null pointer passed to FindPosition");
    iterator it = LowerBound(key);
    return (it != this->end() && Equal()(*it, key)) ? it : this->end();
  }
  XQ_CATCH("FindPosition()", "XqSortedVector")

  const_iterator FindPosition(const T& key) const try {
    CheckNotNull(key, "Null pointer passed to FindPosition");
    const_iterator it = LowerBound(key);
    return (it != this->end() && Equal()(*it, key)) ? it : this->end();
  }
  XQ_CATCH("FindPosition()", "XqSortedVector")

  // Inserts before any equal elements; returns the new element's index plus
  // the vector's lower bound.
  int32_t InsertElement(const T& element) try {
    CheckNotNull(element, "Null pointer passed to InsertElement");
    iterator it = LowerBound(element);
    const auto offset = it - this->begin();
    this->insert(it, element);
    return static_cast<int32_t>(offset) + this->GetLowerBound();
  }
  XQ_CATCH("InsertElement()", "XqSortedVector")

 private:
  static void CheckNotNull([[maybe_unused]] const T& value, [[maybe_unused]] const char* sMessage) {
    if constexpr (std::is_pointer_v<T>) {
      if (!value) XqGenerateException("%s", "XqSortedVector", sMessage);
    }
  }
};
