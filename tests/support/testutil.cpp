// SPDX-License-Identifier: MIT
// Stub: replaced by the test-support implementation.
#include "support/testutil.h"
