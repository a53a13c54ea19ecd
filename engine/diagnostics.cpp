// The engine's diagnostic files in the per-user state folder.
#include "diagnostics.h"

#include <cstdlib>
#include <locale>
#include <streambuf>
#include <string>
#include <system_error>

#include "port/xqport.h"

namespace fs = std::filesystem;

namespace {

// An output stream over an open file of the platform layer, which it owns.
class DiagnosticFile : public std::ostream {
 public:
  // A negative descriptor gives a stream that is failed from the start.
  explicit DiagnosticFile(int iFile) : std::ostream(nullptr), m_buffer(iFile) {
    rdbuf(&m_buffer);
    imbue(std::locale::classic());
    if (iFile < 0) setstate(std::ios::failbit);
  }
  ~DiagnosticFile() override { m_buffer.pubsync(); }

 private:
  class Buffer : public std::streambuf {
   public:
    explicit Buffer(int iFile) : m_iFile(iFile) { setp(m_data, m_data + sizeof(m_data)); }
    ~Buffer() override {
      if (m_iFile >= 0) xqport::CloseFile(m_iFile);
    }

   protected:
    int_type overflow(int_type c) override {
      if (sync() != 0) return traits_type::eof();
      if (!traits_type::eq_int_type(c, traits_type::eof())) sputc(traits_type::to_char_type(c));
      return traits_type::not_eof(c);
    }
    int sync() override {
      const size_t uCount = static_cast<size_t>(pptr() - pbase());
      if (uCount == 0) return 0;
      if (m_iFile < 0 || xqport::WriteFile(m_iFile, pbase(), uCount) != static_cast<int64_t>(uCount)) return -1;
      setp(m_data, m_data + sizeof(m_data));
      return 0;
    }

   private:
    int m_iFile;
    char m_data[4096];
  };

  Buffer m_buffer;
};

struct DiagnosticStreams {
  std::unique_ptr<std::ostream> pFirst;
  std::unique_ptr<std::ostream> pSecond;

  DiagnosticStreams() {
    const fs::path folder = PLookStateFolder();
    if (folder.empty()) {
      pFirst = std::make_unique<DiagnosticFile>(-1);
      pSecond = std::make_unique<DiagnosticFile>(-1);
      return;
    }
    pFirst = PLookOpenDiagnosticFile(folder / "delete.txt");
    pSecond = PLookOpenDiagnosticFile(folder / "delete2.txt");
  }
  // Closed at exit, the second first.
  ~DiagnosticStreams() {
    pSecond.reset();
    pFirst.reset();
  }
};

// Opened on first use, so that nothing touches the disk before main runs.
DiagnosticStreams& Streams() {
  static DiagnosticStreams streams;
  return streams;
}

}  // namespace

std::ostream& PLookDiagnosticStream() { return *Streams().pFirst; }

std::ostream& PLookDiagnosticStream2() { return *Streams().pSecond; }

fs::path PLookStateFolder() {
  // Only an absolute XDG_STATE_HOME counts; a relative one is ignored.
  const char* sState = std::getenv("XDG_STATE_HOME");
  if (sState != nullptr && sState[0] == '/') return fs::path(sState) / "velmora";
  const char* sHome = std::getenv("HOME");
  if (sHome != nullptr && sHome[0] == '/') return fs::path(sHome) / ".local" / "state" / "velmora";
  return {};
}

std::unique_ptr<std::ostream> PLookOpenDiagnosticFile(const fs::path& path) {
  std::error_code ec;
  const fs::path folder = path.parent_path();
  if (!folder.empty() && !fs::exists(folder, ec)) {
    if (fs::create_directories(folder, ec))
      fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  }

  // Never write through a link planted at the name: refuse it.
  const fs::file_status status = fs::symlink_status(path, ec);
  if (fs::is_symlink(status) || (fs::exists(status) && !fs::is_regular_file(status)))
    return std::make_unique<DiagnosticFile>(-1);

  // A new file, private from its creation, renamed over the name: a link put
  // there in between is replaced, never followed, and a file of an earlier
  // run is emptied by the replacement.
  std::string sTemp;
  const int iFile = xqport::CreateTempFileBeside(path.c_str(), sTemp);
  if (iFile < 0) return std::make_unique<DiagnosticFile>(-1);
  if (!xqport::RenameFile(sTemp.c_str(), path.c_str())) {
    xqport::CloseFile(iFile);
    xqport::RemoveFile(sTemp.c_str());
    return std::make_unique<DiagnosticFile>(-1);
  }
  return std::make_unique<DiagnosticFile>(iFile);
}
