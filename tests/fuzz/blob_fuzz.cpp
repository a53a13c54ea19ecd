// The blob store: a .xqb file of any content (the input's first part, after a
// 16-bit length) is opened; every blob in use is read into a model of bytes
// and reference counts (those without a reference left aside). The rest of the input adds blobs, raises and lowers
// counts, frees, flushes and reopens; after each step the store, and at the
// end a fresh open, holds exactly the model's blobs.
#include <map>
#include <set>
#include <memory>
#include <stdexcept>
#include <string>

#include "driver_fuzz.h"
#include "xqblob.h"
#include "xqblobfile.h"

namespace {

struct Held {
  std::string sBytes;
  int32_t lCount;
};
using Model = std::map<int32_t, Held>;
// Blobs in use that no reference holds (a writer stopped before it freed
// them): the store may free them at its next table write, so they are
// neither picked nor checked.
using Loose = std::set<int32_t>;

std::string BytesOf(XqBlobFile& store, int32_t lId) {
  XqBlob blob;
  store.GetBlob(lId, blob);
  return std::string(blob.GetData(), blob.GetSize());
}

void Check(XqBlobFile& store, const Model& model, const Loose& loose, const char* sWhen) {
  for (int32_t id = 1; id <= store.GetNumberOfDescriptors(); ++id) {
    if (loose.count(id)) continue;
    const auto it = model.find(id);
    FUZZ_CHECK(store.IsInUse(id) == (it != model.end()), "%s: blob %d is%s in use", sWhen, id,
               store.IsInUse(id) ? "" : " not");
    if (it == model.end()) continue;
    std::string s;
    try {
      s = BytesOf(store, id);
    } catch (XqException& e) {
      FUZZ_CHECK(false, "%s: blob %d cannot be read: %s", sWhen, id, e.GetErrorMessage());
    }
    FUZZ_CHECK(s == it->second.sBytes, "%s: blob %d holds %zu bytes \"%.20s\", the model %zu \"%.20s\"", sWhen, id,
               s.size(), s.c_str(), it->second.sBytes.size(), it->second.sBytes.c_str());
    FUZZ_CHECK(store.GetDescriptor(id).GetReferenceCount() == it->second.lCount, "%s: blob %d counts %d, the model %d",
               sWhen, id, store.GetDescriptor(id).GetReferenceCount(), it->second.lCount);
  }
  FUZZ_CHECK(model.empty() || model.rbegin()->first <= store.GetNumberOfDescriptors(),
             "%s: blob %d is beyond the %d descriptors", sWhen, model.rbegin()->first, store.GetNumberOfDescriptors());
}

int32_t Pick(const Model& model, uint8_t b) {
  if (model.empty()) return 1 + b % 4;
  return std::next(model.begin(), b % model.size())->first;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  fuzz::Init();
  static const std::string sPath = fuzz::PathOf("b.xqb");
  const uint8_t* p = pData;
  const uint8_t* const pEnd = pData + uSize;
  const std::string sFile = fuzz::TakePart(p, pEnd);
  fuzz::WriteFile(sPath, sFile.data(), sFile.size());
  Model model;
  Loose loose;
  std::unique_ptr<XqBlobFile> pStore;
  try {
    pStore = std::make_unique<XqBlobFile>(sPath.c_str(), 3);
  } catch (XqException&) {
    return 0;
  }
  for (int32_t id = 1; id <= pStore->GetNumberOfDescriptors(); ++id) {
    if (!pStore->IsInUse(id)) continue;
    if (pStore->GetDescriptor(id).GetReferenceCount() < 1) {
      loose.insert(id);
      continue;
    }
    try {
      model[id] = {BytesOf(*pStore, id), pStore->GetDescriptor(id).GetReferenceCount()};
    } catch (XqException& e) {
      FUZZ_CHECK(false, "blob %d of an opened store cannot be read: %s", id, e.GetErrorMessage());
    }
  }
  for (int iStep = 0; p < pEnd && iStep < 24; ++iStep) {
    const uint8_t ucOp = *p++;
    const int32_t lId = Pick(model, fuzz::TakeByte(p, pEnd));
    const auto it = model.find(lId);
    try {
      switch (ucOp % 7) {
        case 0:
        case 1: {
          std::string s = fuzz::TakeText(p, pEnd, 40);
          if (ucOp & 0x80) s.append(static_cast<size_t>(ucOp) * 3, static_cast<char>(ucOp));
          const int32_t lNew = pStore->AddBlob(new XqBlob(s.data(), static_cast<uint32_t>(s.size())));
          FUZZ_CHECK(model.count(lNew) == 0, "a new blob took identifier %d, which is in use", lNew);
          loose.erase(lNew);
          pStore->IncrementReferenceCount(lNew);
          model[lNew] = {s, 1};
          break;
        }
        case 2:
          pStore->IncrementReferenceCount(lId);
          if (it != model.end()) ++it->second.lCount;
          break;
        case 3:
          pStore->DecrementReferenceCounts(lId);
          if (it != model.end() && --it->second.lCount < 1) model.erase(it);
          break;
        case 4:
          pStore->FreeBlob(lId);
          if (it != model.end()) model.erase(it);
          break;
        case 5:
          pStore->Flush();
          break;
        case 6:
          pStore.reset();
          pStore = std::make_unique<XqBlobFile>(sPath.c_str(), 3);
          break;
      }
    } catch (XqException& e) {
      // Only a blob that is not in use may be refused.
      FUZZ_CHECK(it == model.end() && ucOp % 7 >= 2 && ucOp % 7 <= 4, "step %d on blob %d refused: %s", ucOp % 7, lId,
                 e.GetErrorMessage());
    } catch (std::out_of_range&) {
      FUZZ_CHECK(it == model.end(), "step %d on blob %d in use: out of range", ucOp % 7, lId);
    }
    if (!pStore) return 0;
    Check(*pStore, model, loose, "after a step");
  }
  try {
    pStore.reset();
    pStore = std::make_unique<XqBlobFile>(sPath.c_str(), 1);
  } catch (XqException& e) {
    FUZZ_CHECK(false, "the store does not open again: %s", e.GetErrorMessage());
  }
  Check(*pStore, model, loose, "after reopening");
  return 0;
}
