// The blob store: storing many blobs and closing (the table written safely),
// reading them back, and a session of frees and additions over a full
// store. Each runs beside an anchor in the same process: the same bytes
// written to (or read from) a plain file, with the same number of forced
// writes to disk as the store's close needs at least.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "port/xqport.h"
#include "xqblobfile.h"

namespace fs = std::filesystem;

namespace {

constexpr int kBlobs = 10000;

struct Workload {
  Workload() {
    std::mt19937 random(11);
    for (int i = 0; i < kBlobs; ++i) {
      std::string s(100 + random() % 1900, '\0');
      for (char& c : s) c = static_cast<char>('a' + random() % 26);
      blobs.push_back(std::move(s));
    }
    dir = fs::temp_directory_path() / ("velmora_blob_bench_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
  }
  ~Workload() { fs::remove_all(dir); }
  std::string Path(const char* s) const { return (dir / s).string(); }

  std::vector<std::string> blobs;
  fs::path dir;
};

const Workload& Work() {
  static Workload work;
  return work;
}

void Sync(const std::string& sPath) {
  const int iFile = xqport::OpenFile(sPath.c_str(), xqport::kOpenRead, false);
  xqport::SyncFile(iFile);
  xqport::CloseFile(iFile);
}

// The anchor's file: the first iBlobs blobs, then a 16-byte record for every
// blob, forced to disk twice (data, then a header word), as a careful writer
// would.
double AnchorWrite(int iBlobs = kBlobs) {
  const auto start = std::chrono::steady_clock::now();
  const std::string sPath = Work().Path("anchor.bin");
  {
    std::ofstream out(sPath, std::ios::binary | std::ios::trunc);
    out.write("\0\0\0\0", 4);
    for (int i = 0; i < iBlobs; ++i) {
      const std::string& s = Work().blobs[static_cast<size_t>(i)];
      out.write(s.data(), static_cast<std::streamsize>(s.size()));
    }
    std::string table(16u * kBlobs + 12, '\1');
    out.write(table.data(), static_cast<std::streamsize>(table.size()));
  }
  Sync(sPath);
  {
    std::fstream out(sPath, std::ios::binary | std::ios::in | std::ios::out);
    out.write("\1\0\0\0", 4);
  }
  Sync(sPath);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_StoreAndClose(benchmark::State& state) {
  const std::string sData = Work().Path("store.dat");
  double dStore = 0, dAnchor = 0;
  for (auto _ : state) {
    fs::remove(Work().Path("store.xqb"));
    const auto start = std::chrono::steady_clock::now();
    {
      XqBlobFile store(sData.c_str(), 3);
      for (const std::string& s : Work().blobs)
        store.IncrementReferenceCount(store.AddBlob(new XqBlob(s.data(), static_cast<uint32_t>(s.size()))));
    }
    dStore += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    dAnchor += AnchorWrite();
  }
  state.counters["store_s"] = dStore / static_cast<double>(state.iterations());
  state.counters["anchor_s"] = dAnchor / static_cast<double>(state.iterations());
  state.counters["ratio"] = dStore / dAnchor;
}
BENCHMARK(BM_StoreAndClose)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ReadAll(benchmark::State& state) {
  const std::string sData = Work().Path("read.dat");
  {
    XqBlobFile store(sData.c_str(), 3);
    for (const std::string& s : Work().blobs)
      store.IncrementReferenceCount(store.AddBlob(new XqBlob(s.data(), static_cast<uint32_t>(s.size()))));
  }
  AnchorWrite();
  double dStore = 0, dAnchor = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    {
      XqBlobFile store(sData.c_str(), 1);
      XqBlob blob;
      for (int32_t id = 1; id <= store.GetNumberOfDescriptors(); ++id) store.GetBlob(id, blob);
      benchmark::DoNotOptimize(blob.GetData());
    }
    dStore += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    start = std::chrono::steady_clock::now();
    {
      // The anchor reads each blob at its place, one read per blob.
      std::ifstream in(Work().Path("anchor.bin"), std::ios::binary);
      std::string buffer;
      uint64_t ullAt = 4;
      for (const std::string& s : Work().blobs) {
        buffer.resize(s.size());
        in.seekg(static_cast<std::streamoff>(ullAt));
        in.read(buffer.data(), static_cast<std::streamsize>(s.size()));
        ullAt += s.size();
      }
      benchmark::DoNotOptimize(buffer.data());
    }
    dAnchor += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["store_s"] = dStore / static_cast<double>(state.iterations());
  state.counters["anchor_s"] = dAnchor / static_cast<double>(state.iterations());
  state.counters["ratio"] = dStore / dAnchor;
}
BENCHMARK(BM_ReadAll)->Unit(benchmark::kMillisecond)->Iterations(5);

// Frees a tenth of a full store's blobs at random and adds as many again:
// freed areas are reused, which needs a checkpoint of the table first.
void BM_ChurnSession(benchmark::State& state) {
  const std::string sData = Work().Path("churn.dat");
  double dStore = 0, dAnchor = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(Work().Path("churn.xqb"));
    {
      XqBlobFile store(sData.c_str(), 3);
      for (const std::string& s : Work().blobs)
        store.IncrementReferenceCount(store.AddBlob(new XqBlob(s.data(), static_cast<uint32_t>(s.size()))));
    }
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    {
      std::mt19937 random(5);
      XqBlobFile store(sData.c_str(), 3);
      for (int i = 0; i < kBlobs / 10; ++i) {
        const int32_t id = 1 + static_cast<int32_t>(random() % kBlobs);
        if (store.IsInUse(id)) store.DecrementReferenceCounts(id);
        const std::string& s = Work().blobs[random() % kBlobs];
        store.IncrementReferenceCount(store.AddBlob(new XqBlob(s.data(), static_cast<uint32_t>(s.size()))));
      }
    }
    dStore += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    dAnchor += AnchorWrite(kBlobs / 10);  // the bytes added, the whole table, two forced writes
  }
  state.counters["store_s"] = dStore / static_cast<double>(state.iterations());
  state.counters["anchor_s"] = dAnchor / static_cast<double>(state.iterations());
  state.counters["ratio"] = dStore / dAnchor;
}
BENCHMARK(BM_ChurnSession)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
