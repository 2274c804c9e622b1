// SPDX-License-Identifier: MIT
#pragma once

namespace plumet::server {

// The process entry of plumet-server: reads the command and its options and
// runs it. Returns the exit status.
int Main(int argc, char** argv);

}  // namespace plumet::server
