// The engine's two diagnostic streams. The first receives the diagnostic
// tables of the variance calculators and of the incidence estimation; the
// second is created and stays empty. Both are files in the per-user state
// folder ($XDG_STATE_HOME/velmora/, by default ~/.local/state/velmora/),
// "delete.txt" and "delete2.txt", opened (created or emptied) on first use,
// never at static initialisation. A file that cannot be opened leaves its
// stream failed: writes to it are dropped and the computation goes on.
#pragma once

#include <filesystem>
#include <memory>
#include <ostream>

// The first stream: diagnostic tables.
std::ostream& PLookDiagnosticStream();
// The second stream: opened with the first, never written.
std::ostream& PLookDiagnosticStream2();

// The per-user state folder of the program; empty when neither
// XDG_STATE_HOME nor HOME gives one.
std::filesystem::path PLookStateFolder();

// Opens a new, empty diagnostic file for writing, created with mode 0600 (its
// folder, when made here, with mode 0700); numbers are written in the C
// locale and the file is flushed and closed when the stream is destroyed. A
// path that is a symbolic link or not a regular file, or a folder that cannot
// be made, gives a stream in the failed state.
std::unique_ptr<std::ostream> PLookOpenDiagnosticFile(const std::filesystem::path& path);
