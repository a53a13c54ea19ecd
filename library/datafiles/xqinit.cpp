/*
 * Keeps the library's process-wide start-up state in one lazily built StartupState, with the
 * record-action registry beside it, and drives both through XqInitialize and XqShutdown. Setters
 * called before start-up fill that state: driver slots, the reader table, the start-up hook and
 * the transaction hooks. XqInitialize turns them into a fresh file-type list, a fresh field-flag
 * list and registered readers, and calls the hook last. XqShutdown frees the lists and the format
 * library but leaves slots, hooks, reader table and registry in place, so a later XqInitialize can
 * rebuild from them.
 */
#include "xqinit.h"

#include <array>
#include <map>
#include <memory>

#include "xqexcept.h"
#include "xqfield.h"
#include "xqfile.h"
#include "xqfilter.h"
#include "xqformat.h"
#include "xqio.h"
#include "xqutil.h"

namespace {

// Default for both hooks, so the hooks can be called without a null test.
void DoNothing() {}

// Process-wide state, each a function-local static so that its construction
// order is defined whatever unit asks first.
struct StartupState {
  std::unique_ptr<vecXqFileTypes> fileTypes;
  std::unique_ptr<vecXqFieldFlags> fieldFlags;
  XqInitHook initHook = &DoNothing;
  // The library offers no setter for the shut-down hook.
  XqInitHook shutdownHook = &DoNothing;
  // One slot per XqLibraryFileType value, value-initialised to null; XqInitialize skips unfilled
  // slots.
  std::array<XqFileType*, static_cast<std::size_t>(XqLibraryFileType::kCount)> libraryTypes{};
  // The reader table is not owned: it is read on every XqInitialize, so it must stay alive across
  // start-ups.
  const XqRecordActionReaderEntry* pReaders = nullptr;
  std::size_t readerCount = 0;
  // Separate flag because the hooks are held by value; it decides whether XqGetTransactionHooks
  // hands out the copy or null.
  bool bHasTransactionHooks = false;
  XqTransactionHooks transactionHooks{};
};

StartupState& State() {
  static StartupState state;
  return state;
}

// Ordered by the type letter taken as a signed 8-bit value. Never emptied by
// the shut-down: it lives until the process ends.
std::map<signed char, XqRecordActionReader>& RecordActionRegistry() {
  static std::map<signed char, XqRecordActionReader> registry;
  return registry;
}

}  // namespace

void XqInitialize() try {
  StartupState& state = State();

  XqCreateFormatLib();

  state.fileTypes.reset();
  // The list is built anew on each start-up, so repeated calls list the slots in the same order
  // and never twice.
  state.fileTypes = std::make_unique<vecXqFileTypes>();
  for (XqFileType* pType : state.libraryTypes)
    if (pType != nullptr) state.fileTypes->push_back(pType);

  // The global pointer is cleared before the old list is freed and set again only once the new
  // list is filled, so it never points at a freed list.
  XqSetFieldFlags(nullptr);
  state.fieldFlags.reset();
  state.fieldFlags = std::make_unique<vecXqFieldFlags>();
  for (XqFlagType* pFlag : XqGetBuiltInFieldFlags()) state.fieldFlags->InsertElement(pFlag);
  XqSetFieldFlags(state.fieldFlags.get());

  XqIOSystem::SetOSCapabilities();

  // The registry outlives a shut-down: a later start-up finds the same
  // readers there and keeps them; another reader for a letter still fails.
  for (std::size_t i = 0; i < state.readerCount; ++i) {
    const XqRecordActionReaderEntry& entry = state.pReaders[i];
    // Skips a letter already bound to this same reader; registering any reader for a taken letter
    // throws XqRecordActionAgain.
    if (XqIsRecordActionRegistered(entry.cTypeLetter) && XqFindRecordActionReader(entry.cTypeLetter) == entry.pReader)
      continue;
    XqRegisterRecordAction(entry.cTypeLetter, entry.pReader);
  }

  XqFilter::InitializeRegistry();

  // Runs after the library's types are listed, so types appended by hooks follow the library
  // drivers.
  state.initHook();
}
XQ_CATCH("XqInitialize()", "xqinit.cpp")

void XqShutdown() try {
  StartupState& state = State();
  XqFilter::FinalizeRegistry();
  XqDeleteFormatLib();
  state.fileTypes.reset();
  XqSetFieldFlags(nullptr);
  state.fieldFlags.reset();
  XqReleaseEmergencyReserve();
  state.shutdownHook();
}
XQ_CATCH("XqShutdown()", "xqinit.cpp")

vecXqFileTypes* XqGetFileTypes() { return State().fileTypes.get(); }

XqInitHook XqSetInitHook(XqInitHook pHook) {
  StartupState& state = State();
  XqInitHook pPrevious = state.initHook;
  // Null is stored as DoNothing, so XqInitialize never calls a null hook and the returned previous
  // hook is never null.
  state.initHook = pHook != nullptr ? pHook : &DoNothing;
  return pPrevious;
}

void XqSetLibraryFileType(XqLibraryFileType slot, XqFileType* pType) try {
  const int iSlot = static_cast<int>(slot);
  if (iSlot < 0 || iSlot >= static_cast<int>(XqLibraryFileType::kCount))
    XqGenerateException("File type slot %d out of range", "xqinit.cpp", iSlot);
  State().libraryTypes[static_cast<std::size_t>(iSlot)] = pType;
}
XQ_CATCH("XqSetLibraryFileType()", "xqinit.cpp")

void XqRegisterRecordAction(char cTypeLetter, XqRecordActionReader pReader) try {
  auto& registry = RecordActionRegistry();
  // Keys are signed, so the map orders letters by signed value: a byte 0xC1 (-63) sorts before 'A'
  // (65).
  const signed char cKey = static_cast<signed char>(cTypeLetter);
  if (registry.count(cKey) != 0)
    XqGenerateException<XqRecordActionAgain>("File action for type '%c' (%d) already exists", "XqRecordAction",
                                             cTypeLetter, static_cast<int>(cTypeLetter));
  registry.emplace(cKey, pReader);
}
XQ_CATCH("RegisterAction()", "XqRecordAction")

XqRecordActionReader XqFindRecordActionReader(char cTypeLetter) try {
  auto& registry = RecordActionRegistry();
  auto it = registry.find(static_cast<signed char>(cTypeLetter));
  if (it == registry.end())
    XqGenerateException<XqRecordActionUnknown>("Cannot use file action of type '%c' (%d)", "XqRecordAction",
                                               cTypeLetter, static_cast<int>(cTypeLetter));
  return it->second;
}
XQ_CATCH("Read()", "XqRecordAction")

bool XqIsRecordActionRegistered(char cTypeLetter) {
  return RecordActionRegistry().count(static_cast<signed char>(cTypeLetter)) != 0;
}

void XqSetRecordActionReaders(const XqRecordActionReaderEntry* pEntries, std::size_t count) {
  StartupState& state = State();
  // Table and count are cleared together: a count of 0 gives a null table and a null table gives
  // count 0, so the loop in XqInitialize never reads through null.
  state.pReaders = count != 0 ? pEntries : nullptr;
  state.readerCount = pEntries != nullptr ? count : 0;
}

void XqSetTransactionHooks(const XqTransactionHooks* pHooks) {
  StartupState& state = State();
  state.bHasTransactionHooks = pHooks != nullptr;
  // The hooks are copied, so the caller's struct need not outlive the call; null resets them to a
  // zeroed struct.
  state.transactionHooks = pHooks != nullptr ? *pHooks : XqTransactionHooks{};
}

const XqTransactionHooks* XqGetTransactionHooks() {
  const StartupState& state = State();
  return state.bHasTransactionHooks ? &state.transactionHooks : nullptr;
}
