// SPDX-License-Identifier: MIT
// The parts of the event store that run rarely (new actions and UTC offsets)
// or only when the stored events are read back; adding an event is inline
// in the header.
#include "run/event_store.h"

#include <cassert>
#include <cstring>

#include "base/instant.h"

namespace plumet {

namespace {

char* put(char* at, std::string_view s) {
  if (!s.empty()) std::memcpy(at, s.data(), s.size());
  return at + s.size();
}

// The lines of a verbose run around a test's name: "=== RUN   name\n" and
// its pause and cont siblings, and the indented result line
// "--- PASS: name (1.23s)\n" with its seconds in the canonical two-decimal
// form. Every head has the same length.
constexpr std::string_view kFormHeads[] = {"=== RUN   ", "=== PAUSE ", "=== CONT  ",
                                           "--- PASS: ", "--- FAIL: ", "--- SKIP: "};
constexpr uint32_t kFirstResultForm = 3;
constexpr size_t kHead = 10;
// The result line's seconds in hundredths fit 40 bits.
constexpr size_t kMaxSecondsText = 13;

size_t digits(uint64_t v) {
  size_t n = 1;
  while (v >= 10) {
    v /= 10;
    n++;
  }
  return n;
}

}  // namespace

EventStore::EventStore() {
  // The result actions are interned first, in the order that gives them the
  // ids the header names, so that the rules compare actions with constants;
  // their slots are their ids.
  constexpr std::pair<TextId, std::string_view> kResults[] = {
      {kPass, "pass"}, {kFail, "fail"}, {kSkip, "skip"}, {kBuildFail, "build-fail"}};
  actions_.push_back(0);
  for (const auto& [id, text] : kResults) {
    [[maybe_unused]] const TextId got = strings_.Intern(text);
    assert(got == id);
    actions_.push_back(id);
  }
}

std::vector<std::pair<const char*, size_t>> EventStore::MemoryUse() const {
  const size_t sides = others_.Bytes() + elapsed_.Bytes() + failedBuild_.Bytes() +
                       bigTimes_.Bytes() + bigOutputs_.Bytes() + bigActions_.Bytes() +
                       actions_.capacity() * sizeof(TextId) + tests_.CacheBytes();
  // Records: those stored, as the memory their blocks have touched.
  constexpr size_t kPage = size_t{2} << 20;
  return {{"event records", (count_ * sizeof(Rec) + kPage - 1) / kPage * kPage},
          {"output text", outputs_.Bytes()},
          {"tests", tests_.InfoBytes()},
          {"test names", tests_.NameBytes()},
          {"tests by package", tests_.PackageBytes()},
          {"interned texts", strings_.Bytes()},
          {"side tables", sides}};
}

uint32_t EventStore::actionSlot(TextId id) {
  for (size_t s = 0; s < actions_.size(); s++) {
    if (actions_[s] == id) return static_cast<uint32_t>(s);
  }
  if (actions_.size() == kBigSlot) return kBigSlot;
  actions_.push_back(id);
  return static_cast<uint32_t>(actions_.size() - 1);
}

uint32_t EventStore::offsetSlot(int32_t offsetSec) {
  for (uint32_t s = 0; s < numOffsets_; s++) {
    if (offsets_[s] == offsetSec) return s;
  }
  if (numOffsets_ == kBigSlot) return kBigSlot;
  offsets_[numOffsets_] = offsetSec;
  return numOffsets_++;
}

bool EventStore::lineForm(std::string_view o, std::string_view name, uint64_t& out) {
  size_t indent = o.find_first_not_of(' ');
  if (indent == std::string_view::npos || indent > 255) return false;
  std::string_view rest = o.substr(indent);
  uint32_t form = 0;
  while (form < std::size(kFormHeads) && !rest.starts_with(kFormHeads[form])) form++;
  if (form == std::size(kFormHeads)) return false;
  rest.remove_prefix(kHead);
  if (!rest.starts_with(name)) return false;
  rest.remove_prefix(name.size());
  if (form < kFirstResultForm) {
    if (indent != 0 || rest != "\n") return false;
    out |= uint64_t{form} << 8;
    return true;
  }
  // " (" seconds "s)\n", the seconds without leading zeros and with two
  // decimals, so that printing them back gives the same text.
  if (!rest.starts_with(" (") || !rest.ends_with("s)\n")) return false;
  const std::string_view secs = rest.substr(2, rest.size() - 5);
  const size_t dot = secs.size() - 3;
  if (secs.size() < 4 || secs.size() > kMaxSecondsText || secs[dot] != '.') return false;
  if (secs[0] == '0' && dot != 1) return false;
  uint64_t hundredths = 0;
  for (size_t k = 0; k < secs.size(); k++) {
    if (k == dot) continue;
    if (secs[k] < '0' || secs[k] > '9') return false;
    hundredths = hundredths * 10 + static_cast<uint64_t>(secs[k] - '0');
  }
  out |= (hundredths << 8 | indent) << 16 | uint64_t{form} << 8;
  return true;
}

size_t EventStore::formSize(uint64_t out, size_t nameLen) {
  const uint32_t form = (out >> 8) & 0xFF;
  if (form < kFirstResultForm) return kHead + nameLen + 1;
  const size_t indent = (out >> 16) & 0xFF;
  // The indent, the head, the name, " (", the seconds, "s)\n".
  return indent + kHead + nameLen + 2 + digits((out >> 24) / 100) + 3 + 3;
}

int64_t EventStore::walkSpanNs(const TestTable::Info& ti) const {
  // Some instant did not fit the compact form: compare them all as instants,
  // as a list of events would be.
  std::optional<Instant> earliest, latest;
  for (uint32_t i = ti.head; i != kNone; i = rec(i).next) {
    std::optional<Instant> t = Time(i);
    if (!t || t->IsZero()) continue;
    if (!earliest || t->Before(*earliest)) earliest = t;
    if (!latest || t->After(*latest)) latest = t;
  }
  return earliest ? latest->Sub(*earliest) : 0;
}

std::optional<Instant> EventStore::Time(EventIndex i) const {
  const Rec& r = rec(i);
  switch (r.time & kTimeMask) {
    case kTimeCompact: {
      const int64_t ns = timeBase_ + delta(r);
      const int64_t sec = FloorDiv(ns, 1000000000);
      return Instant{sec, static_cast<int32_t>(ns - sec * 1000000000),
                     offsets_[(r.time >> 8) & 0xFF]};
    }
    case kTimeExtra:
      return bigTimes_.Get(i);
    default:
      return std::nullopt;
  }
}

std::string_view EventStore::Output(EventIndex i, char* buf) const {
  const Rec& r = rec(i);
  const uint64_t kind = r.time & kOutMask;
  if (kind == kOutExtra) {
    const BigOutput& b = bigOutputs_.Get(i);
    return outputs_.Get(b.ref, b.len);
  }
  // A known line form keeps its parameters where other outputs keep their
  // text's place: only those others have a stored text.
  const auto stored = [&] { return outputs_.Get(r.out >> 32, (r.out >> 16) & 0xFFFF); };
  if (kind == kOutPlain) return stored();
  // The test's name goes back where it was cut out.
  const std::string_view name = tests_.Name(r.subject);
  char* end;
  if (kind == kOutForm) {
    const uint32_t form = (r.out >> 8) & 0xFF;
    const size_t indent = form < kFirstResultForm ? 0 : (r.out >> 16) & 0xFF;
    std::memset(buf, ' ', indent);
    end = put(put(buf + indent, kFormHeads[form]), name);
    if (form < kFirstResultForm) {
      *end++ = '\n';
    } else {
      const uint64_t hundredths = r.out >> 24, whole = hundredths / 100;
      end = put(end, " (") + digits(whole);
      char* p = end;
      for (uint64_t v = whole; p == end || v != 0; v /= 10) *--p = static_cast<char>('0' + v % 10);
      *end++ = '.';
      *end++ = static_cast<char>('0' + hundredths % 100 / 10);
      *end++ = static_cast<char>('0' + hundredths % 10);
      end = put(end, "s)\n");
    }
  } else {
    const size_t cut = (r.out >> 8) & 0xFF;
    const std::string_view text = stored();
    end = put(put(put(buf, text.substr(0, cut)), name), text.substr(cut));
  }
  return {buf, static_cast<size_t>(end - buf)};
}

EventView EventStore::View(EventIndex i, char* buf) const {
  const Rec& r = rec(i);
  EventView v;
  v.Time = Time(i);
  v.Action = strings_.Get(Action(i));
  switch (r.time & kSubjectMask) {
    case kSubjectTestId:
      v.Package = strings_.Get(tests_[r.subject].pkg);
      v.Test = tests_.Name(r.subject);
      break;
    case kSubjectPkg:
      v.Package = strings_.Get(r.subject);
      break;
    case kSubjectName:
      v.Test = strings_.Get(r.subject);
      break;
    default:
      break;
  }
  // The side tables are searched only for the events whose flags say that
  // they hold an entry.
  if (r.time & kHasElapsed) v.Elapsed = elapsed_.Get(i);
  v.Output = Output(i, buf);
  if (r.time & kHasFailedBuild) v.FailedBuild = strings_.Get(failedBuild_.Get(i));
  return v;
}

}  // namespace plumet
