// Display filters: a filter turns a field's stored value into display text and
// display text back into a value (a picture for texts, a number layout for
// numbers, a %-format for dates, times and timestamps). A field definition may
// own one filter.
//
// The filter registry holds one prototype filter per registry index (by
// default the class name); it is filled by the library start-up and read from
// one thread afterwards. Filters are stored in a field's ini section under
// "FilterType" and "XqFilter.RegistryIndex" plus their own keys, and in
// streams behind an object header of tag 4 whose version names the layout.
#pragma once

#include <cstdint>

#include "xqexcept.h"
#include "xqstring.h"

class XqIniSection;
class XqInputStreamInterface;
class XqOutputStreamInterface;
class XqProgressInterface;

// Filter types, one byte.
enum : unsigned char {
  kXqNoFilter = 1,
  kXqStringFilterType = 2,
  kXqNumberFilterType = 3,
  kXqDateFilterType = 4,
  kXqTimeFilterType = 5,
  kXqTimestampFilterType = 6,
};

// Owns one polymorphic object: copying clones it, destruction deletes it.
template <class T>
class XqPolymorph {
 public:
  XqPolymorph() = default;
  explicit XqPolymorph(T* p) : m_p(p) {}
  XqPolymorph(const XqPolymorph& other) : m_p(other.m_p != nullptr ? other.m_p->Clone() : nullptr) {}
  XqPolymorph(XqPolymorph&& other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }
  XqPolymorph& operator=(XqPolymorph other) noexcept {
    T* p = m_p;
    m_p = other.m_p;
    other.m_p = p;
    return *this;
  }
  ~XqPolymorph() { delete m_p; }

  T* Get() const { return m_p; }
  // Gives up ownership: the caller owns the object.
  T* Release() {
    T* p = m_p;
    m_p = nullptr;
    return p;
  }
  T* operator->() const { return m_p; }
  T& operator*() const { return *m_p; }

 private:
  T* m_p = nullptr;
};

class XqFilter {
 public:
  // Tag of the object header that begins every filter's stream form.
  static constexpr char kStreamTag = 4;

  XqFilter() = default;
  XqFilter(const XqFilter&) = default;
  XqFilter& operator=(const XqFilter&) = default;

  // The key under which the filter is registered; the class name unless a
  // subclass says otherwise. A subclass that keeps the name of its base
  // clashes with the base's prototype and is refused by Register.
  virtual const char* GetRegistryIndex() const { return GetClassnameCString(); }
  virtual ~XqFilter();
  virtual XqFilter* Clone() const = 0;
  virtual const char* GetClassnameCString() const { return "XqFilter"; }
  virtual unsigned char GetFilterType() const = 0;
  // The filter's own keys and stream form.
  virtual void Read(XqIniSection& section, XqProgressInterface& progress) = 0;
  virtual void Read(XqInputStreamInterface& in, XqProgressInterface& progress) = 0;
  virtual void Write(XqIniSection& section, XqProgressInterface& progress) const = 0;
  virtual void Write(XqOutputStreamInterface& out, XqProgressInterface& progress) const = 0;
  // The same with the do-nothing progress; a null section is refused.
  virtual void Read(XqIniSection* pIniSection) = 0;
  virtual void Write(XqIniSection* pIniSection) const = 0;

  // ---- The registry --------------------------------------------------------

  // Adds a clone of the filter under its registry index. Registering another
  // filter of exactly the same class under a used index keeps the first one.
  static void Register(const XqFilter& filter);
  // A new clone of the prototype registered under the index; the caller owns it.
  static XqFilter* GetFilterFromRegistry(const XqString& registryIndex);
  // A new default filter of the type, null for type 1; the caller owns it.
  static XqFilter* Instantiate(unsigned char ucFilterType);
  // Fails unless the filter's class is, or derives from, the class its type needs.
  static void CheckCompatibilityBetweenFilterTypeAndInheritancePath(const XqFilter& filter);
  // Empties the registry and registers the built-in prototypes.
  static void InitializeRegistry();
  // Removes every prototype.
  static void FinalizeRegistry();
  // True when a prototype is registered under the index.
  static bool IsRegistered(const char* sRegistryIndex);

  // The filter a field section describes, or null for none; the caller owns
  // it. With bRaiseErrors false a registry index that is not registered gives
  // null instead of a failure.
  static XqFilter* ReadRegisteredFilterFromIniSection(XqIniSection& section, bool bRaiseErrors,
                                                      XqProgressInterface& progress);
  static void WriteRegisteredFilterToIniSection(XqIniSection& section, const XqFilter& filter,
                                                XqProgressInterface& progress);

  // "NoFilter", "StringFilter", ... for types 1 to 6; null for any other.
  static const char* GetFilterTypeName(unsigned char ucFilterType);
};
