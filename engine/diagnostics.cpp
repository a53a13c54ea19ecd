// The engine's diagnostic files in the per-user state folder.
#include "diagnostics.h"

#include <cstdlib>
#include <locale>
#include <system_error>

namespace fs = std::filesystem;

namespace {

struct DiagnosticStreams {
  std::unique_ptr<std::ofstream> pFirst;
  std::unique_ptr<std::ofstream> pSecond;

  DiagnosticStreams() {
    const fs::path folder = PLookStateFolder();
    if (folder.empty()) {
      pFirst = std::make_unique<std::ofstream>();
      pSecond = std::make_unique<std::ofstream>();
      pFirst->setstate(std::ios::failbit);
      pSecond->setstate(std::ios::failbit);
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

std::unique_ptr<std::ofstream> PLookOpenDiagnosticFile(const fs::path& path) {
  auto pStream = std::make_unique<std::ofstream>();
  pStream->imbue(std::locale::classic());
  std::error_code ec;

  const fs::path folder = path.parent_path();
  if (!folder.empty() && !fs::exists(folder, ec)) {
    if (fs::create_directories(folder, ec))
      fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  }

  // Never follow a link planted at the name: refuse it. A regular file from
  // an earlier run is removed and the new one created exclusively, so that a
  // link put there in between makes the open fail rather than be followed.
  const fs::file_status status = fs::symlink_status(path, ec);
  if (fs::is_symlink(status) || (fs::exists(status) && !fs::is_regular_file(status))) {
    pStream->setstate(std::ios::failbit);
    return pStream;
  }
  if (fs::exists(status)) fs::remove(path, ec);

  std::ios::openmode mode = std::ios::out | std::ios::trunc;
#if defined(__cpp_lib_ios_noreplace)
  mode |= std::ios::noreplace;
#elif defined(__GLIBCXX__)
  mode |= std::ios::__noreplace;
#endif
  pStream->open(path, mode);
  if (!pStream->is_open()) {
    pStream->setstate(std::ios::failbit);
    return pStream;
  }
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  return pStream;
}
