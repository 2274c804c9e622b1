// SPDX-License-Identifier: MIT
// One analysed stream with every kind of result the CI reports show: a
// pass timed by Elapsed, a failure, a skip with its reason, a test left
// unfinished by a timeout, a Go 1.24 build failure (build events), a
// TestMain failure, a Go 1.19 build failure (a line outside the events and
// the compiler's block on standard error) and a package without tests.
#pragma once

#include "summary/ci_model.h"
#include "support/analysed.h"

namespace plumet::testing {

inline const char* const kCiStream =
    R"({"Time":"2024-03-01T10:00:00+01:00","Action":"run","Package":"example.com/m/a","Test":"TestPass"}
{"Time":"2024-03-01T10:00:00.81+01:00","Action":"pass","Package":"example.com/m/a","Test":"TestPass","Elapsed":0.25}
{"Time":"2024-03-01T10:00:00.81+01:00","Action":"run","Package":"example.com/m/a","Test":"TestFail"}
{"Action":"output","Package":"example.com/m/a","Test":"TestFail","Output":"=== RUN   TestFail\n"}
{"Action":"output","Package":"example.com/m/a","Test":"TestFail","Output":"    a_test.go:12: got 1 \u003cwant 2\u003e\n"}
{"Action":"output","Package":"example.com/m/a","Test":"TestFail","Output":"--- FAIL: TestFail (0.50s)\n"}
{"Time":"2024-03-01T10:00:01.31+01:00","Action":"fail","Package":"example.com/m/a","Test":"TestFail","Elapsed":0.5}
{"Action":"run","Package":"example.com/m/a","Test":"TestSkip"}
{"Action":"output","Package":"example.com/m/a","Test":"TestSkip","Output":"=== RUN   TestSkip\n"}
{"Action":"output","Package":"example.com/m/a","Test":"TestSkip","Output":"    a_test.go:20: needs a database\n"}
{"Action":"output","Package":"example.com/m/a","Test":"TestSkip","Output":"--- SKIP: TestSkip (0.00s)\n"}
{"Action":"skip","Package":"example.com/m/a","Test":"TestSkip","Elapsed":0}
{"Action":"output","Package":"example.com/m/a","Output":"FAIL\n"}
{"Action":"output","Package":"example.com/m/a","Output":"FAIL\texample.com/m/a\t1.2s\n"}
{"Time":"2024-03-01T10:00:01.5+01:00","Action":"fail","Package":"example.com/m/a","Elapsed":1.2}
{"Time":"2024-03-01T09:00:01Z","Action":"run","Package":"example.com/m/b","Test":"TestHang"}
{"Action":"output","Package":"example.com/m/b","Test":"TestHang","Output":"=== RUN   TestHang\n"}
{"Action":"output","Package":"example.com/m/b","Output":"panic: test timed out after 1s\n"}
{"Action":"output","Package":"example.com/m/b","Output":"FAIL\texample.com/m/b\t1.0s\n"}
{"Time":"2024-03-01T09:00:02Z","Action":"fail","Package":"example.com/m/b","Elapsed":1.0}
{"ImportPath":"example.com/m/c [example.com/m/c.test]","Action":"build-output","Output":"# example.com/m/c [example.com/m/c.test]\n"}
{"ImportPath":"example.com/m/c [example.com/m/c.test]","Action":"build-output","Output":"c/c_test.go:5:2: undefined: x\n"}
{"ImportPath":"example.com/m/c [example.com/m/c.test]","Action":"build-fail"}
{"Time":"2024-03-01T09:00:00Z","Action":"start","Package":"example.com/m/c"}
{"Time":"2024-03-01T09:00:00Z","Action":"output","Package":"example.com/m/c","Output":"FAIL\texample.com/m/c [build failed]\n"}
{"Time":"2024-03-01T09:00:00Z","Action":"fail","Package":"example.com/m/c","Elapsed":0,"FailedBuild":"example.com/m/c [example.com/m/c.test]"}
{"Action":"output","Package":"example.com/m/d","Output":"setup broke\n"}
{"Action":"output","Package":"example.com/m/d","Output":"FAIL\texample.com/m/d\t0.01s\n"}
{"Action":"fail","Package":"example.com/m/d","Elapsed":0.01}
FAIL	example.com/m/e [build failed]
{"Time":"2024-03-01T09:00:00Z","Action":"output","Package":"example.com/m/n","Output":"?   \texample.com/m/n\t[no test files]\n"}
{"Time":"2024-03-01T09:00:00Z","Action":"skip","Package":"example.com/m/n","Elapsed":0.001}
)";

// Build it in place: Analysed points its analysis at its own text and logger members, so a copy
// would still refer to those of the source object.
struct CiStream {
  // Analyze runs inside this initializer, before the constructor body below. An error from it is
  // recorded as a test failure and does not stop construction.
  Analysed r{kCiStream};
  CiRun run;
  CiStream() {
    // Standard error is not part of the stream, so the compiler's block is put in by hand, keyed
    // by the package path of the plain FAIL line. It must be set before BuildCiRun is given the
    // analysis.
    r.a.StderrBuildBlocks = {{"example.com/m/e", "# example.com/m/e\ne/e.go:1:1: syntax error\n"}};
    run = BuildCiRun(r.a);
  }
};

}  // namespace plumet::testing
