// SPDX-License-Identifier: MIT
// Decodes one line with the fast event decoder and with the exact one and
// compares the outcomes. Used by the unit tests and by the decoder fuzz target.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "run/event.h"

namespace plumet::testing {

// One decoding outcome, copied out of the decoder's views.
struct DecodeOutcome {
  bool ok = false;
  std::string err;
  event ev;

  static DecodeOutcome Of(const Status& s, const EventView& v) {
    DecodeOutcome o;
    o.ok = s.has_value();
    if (!o.ok) {
      o.err = s.error().message();
      return o;
    }
    o.ev.Time = v.Time;
    o.ev.Action = v.Action;
    o.ev.Package = v.Package;
    o.ev.Test = v.Test;
    o.ev.Elapsed = v.Elapsed;
    o.ev.Output = v.Output;
    o.ev.FailedBuild = v.FailedBuild;
    return o;
  }

  // Every field, the time's offset and the elapsed value's exact bits
  // included, so that two outcomes compare equal as texts only when they are.
  std::string Describe() const {
    if (!ok) return "error: " + err;
    std::string s = "ok";
    if (ev.Time) {
      s += fmt::format(" Time={}.{:09}@{}", ev.Time->unixSec, ev.Time->nsec, ev.Time->offsetSec);
    }
    if (ev.Elapsed) {
      s += fmt::format(" Elapsed={}(0x{:016x})", *ev.Elapsed, std::bit_cast<uint64_t>(*ev.Elapsed));
    }
    s += fmt::format(" Action={:?} Package={:?} Test={:?} Output={:?} FailedBuild={:?}", ev.Action,
                     ev.Package, ev.Test, ev.Output, ev.FailedBuild);
    return s;
  }
};

// Bytes placed after a line handed over in place: whatever they are, the
// decoder may read them but must not let them change the outcome.
inline constexpr std::string_view kInPlaceTails = "}\"0 ";

// Decodes `line` with the exact decoder and with the fast one, copied and in
// place (followed by each of the tails). Returns the empty string when all
// agree, else a description of the first disagreement.
inline std::string DecoderDisagreement(EventDecoder& d, std::string_view line) {
  EventView v;
  auto exactStatus = d.DecodeSlow(line, v);
  DecodeOutcome exact = DecodeOutcome::Of(exactStatus, v);
  std::string want = exact.Describe();
  auto check = [&](std::string_view how, std::string_view in, size_t readable) -> std::string {
    EventView fv;
    auto fs = d.Decode(in, readable, fv);
    std::string got = DecodeOutcome::Of(fs, fv).Describe();
    if (got == want) return "";
    return fmt::format("line {:?}: fast decoder ({}) gives\n  {}\nexact decoder gives\n  {}", line,
                       how, got, want);
  };
  if (std::string r = check("copied", line, line.size()); !r.empty()) return r;
  std::string buf;
  for (char tail : kInPlaceTails) {
    buf.assign(line);
    buf.append(EventDecoder::kPadding, tail);
    std::string how = fmt::format("in place, followed by {:?}", tail);
    if (std::string r = check(how, std::string_view(buf).substr(0, line.size()), buf.size());
        !r.empty()) {
      return r;
    }
  }
  return "";
}

}  // namespace plumet::testing
