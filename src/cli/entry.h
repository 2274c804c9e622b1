// SPDX-License-Identifier: MIT
#pragma once

namespace plumet {

// The process entry: resolves the options, answers usage, version and init,
// builds the logger and the run context and runs one run mode. Returns the
// exit status (or ends the process itself on a fatal error).
int Main(int argc, char** argv);

}  // namespace plumet
