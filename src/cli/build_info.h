// SPDX-License-Identifier: MIT
#pragma once

namespace plumet {
// Values fixed when the tool is built: the release version (may be empty), the
// 40-hex-digit commit hash of the tool's source, and the build time as YYYYMMDD_HHMMSS.
extern const char* const Version;
extern const char* const GitCommit;
extern const char* const BuildDate;
}  // namespace plumet
