/*
 * Keeps a process-wide map from registry index to one owned prototype filter, and builds filters
 * either by cloning a prototype or by creating a default one from the one-byte filter type.
 * Register refuses the NoFilter type, a class that does not derive from the class its type
 * requires, and a null or empty index; a different class under a used index fails, while the same
 * class again is ignored. Reading a field's ini section prefers the stored registry index and
 * falls back to the stored type, and writing stores both keys before handing the filter's own keys
 * to its Write. The map starts empty, so lookups by index fail until InitializeRegistry or
 * Register has run.
 */
#include "xqfilter.h"

#include <map>
#include <typeinfo>

#include "xqini.h"
#include "xqnumberfilter.h"
#include "xqprogress.h"
#include "xqstringfilter.h"
#include "xqtimestampfilter.h"

namespace {

// Class name passed with every exception raised in this file.
const char kClass[] = "XqFilter";

using Registry = std::map<XqString, XqPolymorph<XqFilter>>;

// Built on first use, so that its order among the static objects is defined;
// destroyed at exit.
Registry& GetRegistry() {
  static Registry registry;
  return registry;
}

// The class that a filter type requires, and a test of a filter against it.
struct TypeRule {
  // Name returned by GetFilterTypeName and quoted in the mismatch message.
  const char* sTypeName;
  const char* sClassName;
  // Tests the object's dynamic class, so a subclass of the required class also passes.
  bool (*pIsA)(const XqFilter&);
};

template <class T>
bool IsA(const XqFilter& filter) {
  // dynamic_cast to a pointer yields null rather than throwing when the object is neither a T nor
  // derived from T.
  return dynamic_cast<const T*>(&filter) != nullptr;
}

const TypeRule* RuleFor(unsigned char ucFilterType) {
  // Indexed by type minus kXqStringFilterType, so the order must follow the type values 2 to 6;
  // type 4 (date), for example, gives kRules[2].
  static const TypeRule kRules[] = {
      {"StringFilter", "XqStringFilter", &IsA<XqStringFilter>},
      {"NumberFilter", "XqNumberFilter", &IsA<XqNumberFilter>},
      {"DateFilter", "XqDateFilter", &IsA<XqDateFilter>},
      {"TimeFilter", "XqTimeFilter", &IsA<XqTimeFilter>},
      {"TimestampFilter", "XqTimestampFilter", &IsA<XqTimestampFilter>},
  };
  // Type 1 (NoFilter), type 0 and types 7 to 255 have no rule and give null.
  if (ucFilterType < kXqStringFilterType || ucFilterType > kXqTimestampFilterType) return nullptr;
  return &kRules[ucFilterType - kXqStringFilterType];
}

}  // namespace

XqFilter::~XqFilter() = default;

const char* XqFilter::GetFilterTypeName(unsigned char ucFilterType) {
  // NoFilter is answered here because the rule table starts at type 2.
  if (ucFilterType == kXqNoFilter) return "NoFilter";
  const TypeRule* pRule = RuleFor(ucFilterType);
  return pRule != nullptr ? pRule->sTypeName : nullptr;
}

void XqFilter::CheckCompatibilityBetweenFilterTypeAndInheritancePath(const XqFilter& filter) try {
  const unsigned char ucType = filter.GetFilterType();
  // NoFilter is tested before the table lookup, so it gets its own message rather than the
  // unknown-type one.
  if (ucType == kXqNoFilter)
    XqGenerateException<XqFilterException>("FilterType of \"NoFilter\" is not compatible with any inheritance path",
                                           kClass);
  const TypeRule* pRule = RuleFor(ucType);
  if (pRule == nullptr)
    XqGenerateException<XqFilterException>(
        "An unknown FilterType (value=%d) is not compatible with any inheritance path", kClass, static_cast<int>(ucType));
  // The type is known at this point, so only the class test can still fail.
  if (!pRule->pIsA(filter))
    XqGenerateException<XqFilterException>("Filter has a FilterType of \"%s\" but is not a descendant of \"%s\".",
                                           kClass, pRule->sTypeName, pRule->sClassName);
}
XQ_CATCH("CheckCompatibilityBetweenFilterTypeAndInheritancePath(XqFilter &filter)", kClass)

void XqFilter::Register(const XqFilter& filter) try {
  if (filter.GetFilterType() == kXqNoFilter)
    XqGenerateException<XqFilterException>("Cannot register a filter of type, \"NoFilter\"", kClass);
  // Type and class are checked before the index, so a mismatched filter fails on its class even
  // when its index is also empty.
  CheckCompatibilityBetweenFilterTypeAndInheritancePath(filter);
  const char* sIndex = filter.GetRegistryIndex();
  if (sIndex == nullptr || sIndex[0] == '\0')
    XqGenerateException<XqFilterRegistryException>("Cannot register a filter whose RegistryIndex is an empty string.",
                                                   kClass);
  Registry& registry = GetRegistry();
  const XqString key(sIndex);
  const Registry::iterator it = registry.find(key);
  if (it == registry.end()) {
    // A clone is stored, so the caller's filter, often a temporary as in InitializeRegistry, may
    // be destroyed afterwards.
    registry.emplace(key, XqPolymorph<XqFilter>(filter.Clone()));
    return;
  }
  // The same class again keeps the first prototype.
  const XqFilter& kept = *it->second.Get();
  // typeid compares the most-derived classes exactly, so a subclass that inherits its base's index
  // differs here and reaches the exception below.
  if (typeid(kept) == typeid(filter)) return;
  XqGenerateException<XqFilterRegistryException>(
      "The filter's RegistryIndex (value: \"%s\") is not unique.\nDeveloper: check to make sure that the filter's "
      "GetRegistryIndex function has been redefined to return the name of this filter object's actual type.",
      kClass, sIndex);
}
XQ_CATCH("Register(XqFilter &filter)", kClass)

XqFilter* XqFilter::GetFilterFromRegistry(const XqString& registryIndex) try {
  const Registry& registry = GetRegistry();
  const Registry::const_iterator it = registry.find(registryIndex);
  if (it == registry.end())
    XqGenerateException<XqFilterRegistryException>("The application has not registered the following filter: \"%s\".",
                                                   kClass, registryIndex.GetCString());
  // Each call returns a fresh clone; the prototype stays in the map for the next caller.
  return it->second->Clone();
}
XQ_CATCH("GetFilterFromRegistry(XqString &registryIndex)", kClass)

bool XqFilter::IsRegistered(const char* sRegistryIndex) {
  // A null index gives false without touching the registry.
  return sRegistryIndex != nullptr && GetRegistry().count(XqString(sRegistryIndex)) != 0;
}

XqFilter* XqFilter::Instantiate(unsigned char ucFilterType) try {
  switch (ucFilterType) {
    case kXqNoFilter: return nullptr;
    case kXqStringFilterType: return new XqStringFilter();
    case kXqNumberFilterType: return new XqNumberFilter();
    case kXqDateFilterType:
    case kXqTimeFilterType:
    // Date and time types create an XqTimestampFilter that carries the requested type byte, while
    // InitializeRegistry registers XqDateFilter and XqTimeFilter prototypes for them.
    case kXqTimestampFilterType: return new XqTimestampFilter(nullptr, ucFilterType);
    // Reached for type 0 and for 7 to 255.
    default: XqGenerateException("Unknown filter type %d", kClass, static_cast<int>(ucFilterType));
  }
}
XQ_CATCH("Instantiate(unsigned char ucFilterType)", kClass)

void XqFilter::InitializeRegistry() try {
  // Clearing first gives fresh prototypes on a second call; otherwise Register would keep the old
  // ones, since each class comes again under its own index.
  GetRegistry().clear();
  Register(XqStringFilter());
  Register(XqNumberFilter());
  Register(XqTimestampFilter(nullptr, kXqTimestampFilterType));
  Register(XqDateFilter(nullptr));
  Register(XqTimeFilter(nullptr));
}
XQ_CATCH("InitializeRegistry()", kClass)

void XqFilter::FinalizeRegistry() { GetRegistry().clear(); }

XqFilter* XqFilter::ReadRegisteredFilterFromIniSection(XqIniSection& section, bool bRaiseErrors,
                                                       XqProgressInterface& progress) try {
  // With neither key present the type defaults to NoFilter, which Instantiate turns into null, so
  // the function returns null.
  const int32_t lType = section.GetInt("FilterType", kXqNoFilter);
  const XqString sIndex(section.GetString("XqFilter.RegistryIndex", ""));
  XqPolymorph<XqFilter> filter;
  if (!sIndex.IsEmpty()) {
    try {
      // A stored registry index takes precedence over the stored type.
      filter = XqPolymorph<XqFilter>(GetFilterFromRegistry(sIndex));
    } catch (XqFilterRegistryException&) {
      // Only a missing registration is swallowed when errors are off; any other failure still
      // propagates.
      if (bRaiseErrors) throw;
      return nullptr;
    }
  } else {
    // A type that does not fit the byte must not wrap into a valid one.
    if (lType < 0 || lType > 255) XqGenerateException("Unknown filter type %d", kClass, static_cast<int>(lType));
    // Without the range test above, a stored 258 would be cast to 2 and read as a string filter.
    filter = XqPolymorph<XqFilter>(Instantiate(static_cast<unsigned char>(lType)));
  }
  // A NoFilter type ends here, before any keys are read.
  if (filter.Get() == nullptr) return nullptr;
  filter->Read(section, progress);
  // Ownership passes to the caller only after Read has succeeded; if Read throws, the holder still
  // owns the filter and destroys it.
  return filter.Release();
}
XQ_CATCH("ReadRegisteredFilterFromIniSection(XqIniSection &section, bool bRaiseErrors, XqProgressInterface &progress)",
         kClass)

void XqFilter::WriteRegisteredFilterToIniSection(XqIniSection& section, const XqFilter& filter,
                                                 XqProgressInterface& progress) try {
  // The outer progress runs 0 to 100, and the filter's own Write reports inside 5 to 99 through
  // the sub-progress.
  progress.SetRange(0, 100);
  progress.Start();
  section.SetInt("FilterType", filter.GetFilterType());
  // Both keys are written so that a reader can rebuild the filter by index or, if none is stored,
  // by type.
  section.SetString("XqFilter.RegistryIndex", filter.GetRegistryIndex());
  {
    // The block ends the sub-progress's lifetime before the outer progress is moved to its maximum
    // and finished.
    XqSubProgress sub(progress, 5, 99);
    filter.Write(section, sub.GetInterface());
  }
  progress.SetPosition(progress.GetMaximum());
  progress.Finish();
}
XQ_CATCH("WriteRegisteredFilterToIniSection(XqIniSection &section, XqFilter &filter, XqProgressInterface &progress)",
         kClass)
