// SPDX-License-Identifier: MIT
#pragma once

// What the server computes from the stored runs. Each view is plain data
// that the JSON API and the pages render; nothing here knows HTTP or HTML.
#include "server/compare.h"   // two commits or runs side by side
#include "server/flaky.h"     // flaky tests
#include "server/history.h"   // a test's history, change points
#include "server/packages.h"  // a run's packages, a package's history
#include "server/points.h"    // commit points, which runs a view reads
#include "server/slow.h"      // times over the recent runs
