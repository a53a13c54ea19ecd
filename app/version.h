// The program's name, version and release, shown in the window caption, the
// About box and the help.
#pragma once

inline constexpr const char* kProgramName = "Velmora";
inline constexpr const char* kVersionText = "Version 0.1.0";
inline constexpr const char* kReleaseDate = "December 2025";
