// SPDX-License-Identifier: MIT
#include "server/document.h"

#include <openssl/evp.h>
#include <simdjson.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json_out.h"

namespace plumet::server {

// Texts that had escapes, unescaped, in blocks that never move.
class TextArena {
 public:
  // Hands out space from the newest block. A text that does not fit opens a new block and leaves
  // the rest of the old one unused; one longer than kBlock gets a block of exactly its size.
  // Growing blocks_ moves only the pointers, so views returned earlier stay valid for the arena's
  // life.
  std::string_view Keep(std::string_view s) {
    if (s.size() > left_) {
      const size_t size = std::max(s.size(), kBlock);
      blocks_.push_back(std::make_unique<char[]>(size));
      next_ = blocks_.back().get();
      left_ = size;
    }
    std::memcpy(next_, s.data(), s.size());
    std::string_view kept(next_, s.size());
    next_ += s.size();
    left_ -= s.size();
    return kept;
  }

 private:
  static constexpr size_t kBlock = 256 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  // The first free byte of the newest block; left_ counts the bytes from there to its end.
  char* next_ = nullptr;
  size_t left_ = 0;
};

// Kept on the heap so that moving a ParsedDocument leaves the body and the arena in place. The
// views in doc point into both, and moving a std::string directly could change the address of a
// short text.
struct ParsedDocument::Impl {
  std::string body;  // the document, with simdjson's padding behind it
  TextArena texts;
  simdjson::ondemand::parser parser;  // released once the document is read
};

ParsedDocument::ParsedDocument() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
ParsedDocument::~ParsedDocument() = default;
ParsedDocument::ParsedDocument(ParsedDocument&&) noexcept = default;
ParsedDocument& ParsedDocument::operator=(ParsedDocument&&) noexcept = default;

bool LooksGzipped(std::string_view body) {
  // The casts matter where char is signed: 0x8b would read as a negative number and never match.
  return body.size() >= 2 && static_cast<unsigned char>(body[0]) == 0x1f &&
         static_cast<unsigned char>(body[1]) == 0x8b;
}

// Inflates in steps of 64 KiB and checks the limit after each one, so `out` never grows past the
// limit by more than one step, however far a small body would expand. Each return after a
// successful inflateInit2 must be preceded by inflateEnd, which frees zlib's state.
Result<std::string> GunzipLimited(std::string_view body, size_t limit) {
  z_stream zs{};
  // 16 + MAX_WBITS: gzip wrapper only; concatenated members are read in turn.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Fail(ErrorKind::generic, "inflateInit");
  std::string out;
  // zlib declares its input pointer without const, but inflate only reads through it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  zs.avail_in = static_cast<uInt>(body.size());
  char buf[1 << 16];
  int rc = Z_OK;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (out.size() > limit) {
      inflateEnd(&zs);
      return Fail(ErrorKind::io, "document too large");
    }
    // The end of one gzip member. Input that is left must start another member: the reset clears
    // the decoder but keeps next_in and avail_in, so reading goes on where it stopped. Trailing
    // bytes that are no gzip header then fail as bad data.
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) break;
      if (inflateReset(&zs) != Z_OK) break;
      continue;
    }
    // An empty body ends here too, as inflate reports a buffer error when it can make no progress.
    if (rc != Z_OK) {
      inflateEnd(&zs);
      return Fail(ErrorKind::parse, "bad gzip data");
    }
    // Input used up with room left in the buffer means that inflate has nothing more to deliver,
    // yet no end of stream came. If the buffer is full, more output may be pending, so the loop
    // goes round again.
    if (zs.avail_in == 0 && zs.avail_out != 0) {
      inflateEnd(&zs);
      return Fail(ErrorKind::parse, "truncated gzip data");
    }
  }
  inflateEnd(&zs);
  return out;
}

std::string Sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  // Built with an explicit length, because a raw digest may contain zero bytes.
  return std::string(reinterpret_cast<char*>(md), n);
}

namespace {

using namespace simdjson;

// Gives the readers below one error kind and one prefix for the reason.
Error bad(std::string_view why) {
  return Error(ErrorKind::parse, fmt::format("not a summary document: {}", why));
}

Result<Instant> readTime(ondemand::value v, std::string_view member) {
  // May point into the parser's buffer, which is fine here because it is parsed at once and not
  // kept.
  std::string_view s;
  if (v.get_string().get(s) != SUCCESS)
    return Fail(bad(fmt::format("\"{}\" is not a string", member)));
  auto t = ParseRFC3339(s);
  if (!t) return Fail(bad(fmt::format("\"{}\" is not an RFC 3339 time", member)));
  return *t;
}

// A string member's text. Without escapes it is the document's own bytes;
// with them it is unescaped by the parser and kept in `texts`, so that the
// parser's buffers can go once the document is read.
simdjson::error_code readText(ondemand::value v, TextArena& texts, std::string_view& out) {
  // The raw token can include white space after the value, so it is cut back to its last quote. A
  // value without quotes, such as a number, shrinks to nothing and falls through to get_string,
  // which reports the wrong type.
  std::string_view tok = v.raw_json_token();
  while (!tok.empty() && tok.back() != '"') tok.remove_suffix(1);
  if (tok.size() >= 2 && tok.front() == '"') {
    const std::string_view inner = tok.substr(1, tok.size() - 2);
    if (inner.find('\\') == std::string_view::npos) {
      out = inner;
      return SUCCESS;
    }
  }
  std::string_view unescaped;
  if (auto err = v.get_string().get(unescaped); err != SUCCESS) return err;
  out = texts.Keep(unescaped);
  return SUCCESS;
}

// A member's name: the document's own bytes when it has no escapes (the
// common case, read without copying), else unescaped by the parser.
simdjson::error_code readKey(ondemand::field& field, std::string_view& out) {
  // Points just behind the opening quote. The scan needs no length: it stops at the closing quote,
  // at the first backslash, or at the latest in the zero padding behind the body.
  const char* raw = field.key().raw();
  const char* p = raw;
  while (*p != '"' && *p != '\\' && *p != '\0') ++p;
  if (*p == '"') {
    out = std::string_view(raw, static_cast<size_t>(p - raw));
    return SUCCESS;
  }
  return field.unescaped_key().get(out);
}

// Takes the members in whatever order they come and skips unknown ones. Only "name" is required,
// and it may be empty; a repeated member overwrites the earlier value.
Status readTest(ondemand::object obj, IngestTest& t, TextArena& texts) {
  bool haveName = false;
  for (auto member : obj) {
    ondemand::field field;
    if (std::move(member).get(field) != SUCCESS) return Fail(bad("malformed test member"));
    std::string_view key;
    if (readKey(field, key) != SUCCESS) return Fail(bad("malformed test member"));
    ondemand::value v = field.value();
    if (key == "name") {
      if (readText(v, texts, t.name) != SUCCESS)
        return Fail(bad("a test's \"name\" is not a string"));
      haveName = true;
    } else if (key == "result") {
      std::string_view r;
      if (readText(v, texts, r) != SUCCESS) return Fail(bad("a test's \"result\" is not a string"));
      auto code = ParseResult(r);
      if (!code) return Fail(bad("a test's \"result\" is not pass, fail, skip or empty"));
      t.result = *code;
    } else if (key == "elapsed") {
      double e = 0;
      if (v.get_double().get(e) != SUCCESS)
        return Fail(bad("a test's \"elapsed\" is not a number"));
      // Negative times count as 0. An elapsed of 0.0015 becomes 1500 us, and the cap below also
      // keeps the product within the range of llround.
      if (!std::isfinite(e) || e < 0) e = 0;
      // Whole microseconds; beyond a century the time is kept at a century.
      t.elapsedUs = e > 3.2e9 ? int64_t{3200000000000000} : std::llround(e * 1e6);
    } else if (key == "log") {
      if (readText(v, texts, t.log) != SUCCESS)
        return Fail(bad("a test's \"log\" is not a string"));
    }
  }
  if (!haveName) return Fail(bad("a test has no \"name\""));
  return {};
}

Status readPackages(ondemand::object pkgs, IngestDoc& doc, size_t& tests, TextArena& texts) {
  // Maps a name to its position in doc.packages, not to a pointer, since the vector may move its
  // elements as it grows. A package name that appears twice adds its tests to the same entry.
  std::unordered_map<std::string_view, size_t> index;
  for (auto field : pkgs) {
    std::string_view name;
    if (field.unescaped_key().get(name) != SUCCESS) return Fail(bad("malformed package name"));
    // Copied even without escapes, because unescaped_key returns text in the parser's buffer,
    // which is released after reading. The keys of `index` are views of this copy too.
    name = texts.Keep(name);
    ondemand::object pkg;
    if (field.value().get_object().get(pkg) != SUCCESS) {
      return Fail(bad("a package is not an object"));
    }
    auto [it, fresh] = index.emplace(name, doc.packages.size());
    if (fresh) doc.packages.push_back(IngestPackage{name, {}});
    // Valid for this round of the loop only: a later push_back to doc.packages may move the
    // element.
    IngestPackage& p = doc.packages[it->second];
    for (auto member : pkg) {
      std::string_view key;
      if (member.unescaped_key().get(key) != SUCCESS) return Fail(bad("malformed package member"));
      // A package without "tests" still stays in the list, with no tests.
      if (key != "tests") continue;
      ondemand::array list;
      if (member.value().get_array().get(list) != SUCCESS) {
        return Fail(bad("a package's \"tests\" is not an array"));
      }
      for (auto item : list) {
        ondemand::object obj;
        if (item.get_object().get(obj) != SUCCESS) return Fail(bad("a test is not an object"));
        IngestTest t;
        if (auto s = readTest(obj, t, texts); !s) return s;
        p.tests.push_back(t);
        ++tests;
      }
    }
  }
  return {};
}

Status readTags(ondemand::value v, IngestDoc& doc) {
  ondemand::json_type type;
  if (v.type().get(type) != SUCCESS) return Fail(bad("malformed \"tags\""));
  if (type == ondemand::json_type::null) {
    // The type is judged from the first character alone, so a token such as "nul" also arrives
    // here; is_null checks the whole word.
    bool isNull = false;
    if (v.is_null().get(isNull) != SUCCESS || !isNull) return Fail(bad("malformed \"tags\""));
    return {};
  }
  ondemand::object obj;
  if (v.get_object().get(obj) != SUCCESS)
    return Fail(bad("\"tags\" is neither null nor an object"));
  // The map sorts the tags by name, so their order in the document does not affect tagsJSON: b
  // then a is written as a then b. Of a repeated name, emplace keeps the first value.
  std::map<std::string, std::string> tags;
  for (auto field : obj) {
    std::string_view key, val;
    if (field.unescaped_key().get(key) != SUCCESS) return Fail(bad("malformed tag name"));
    if (field.value().get_string().get(val) != SUCCESS) return Fail(bad("a tag is not a string"));
    tags.emplace(std::string(key), std::string(val));
  }
  doc.tagsJSON = "{";
  bool first = true;
  for (const auto& [k, val] : tags) {
    if (!first) doc.tagsJSON += ',';
    first = false;
    AppendJSONString(doc.tagsJSON, k);
    doc.tagsJSON += ':';
    AppendJSONString(doc.tagsJSON, val);
  }
  doc.tagsJSON += '}';
  if (auto it = tags.find("backtest"); it != tags.end()) {
    // Any other value turns it on, so "1", "true" and "yes" all do.
    doc.backtest = !it->second.empty() && it->second != "false" && it->second != "0";
  }
  return {};
}

}  // namespace

// Reads the body in one forward pass with simdjson's On-Demand parser, which checks values as they
// are reached. An error can therefore show up after part of `doc` is filled; the failure returned
// then discards all of it.
Result<ParsedDocument> ParseSummaryDocument(std::string body) {
  ParsedDocument out;
  ParsedDocument::Impl& im = *out.impl_;
  // Taken before the move and the padding below, so that the digest covers just the bytes
  // received.
  out.doc.digest = Sha256(body);
  im.body = std::move(body);
  const size_t len = im.body.size();
  // simdjson may read beyond the end of the text, so that many spare bytes must exist. Appending
  // can move the buffer, so it has to come before any view of the body is made; `len` keeps the
  // length without the padding.
  im.body.append(SIMDJSON_PADDING, '\0');
  padded_string_view in(im.body.data(), len, im.body.size());

  ondemand::document d;
  if (auto err = im.parser.iterate(in).get(d); err != SUCCESS) {
    return Fail(bad(error_message(err)));
  }
  ondemand::object top;
  if (d.get_object().get(top) != SUCCESS) return Fail(bad("not a JSON object"));
  bool havePackages = false, haveStart = false, haveFinish = false;
  IngestDoc& doc = out.doc;
  for (auto field : top) {
    std::string_view key;
    if (field.unescaped_key().get(key) != SUCCESS) return Fail(bad("malformed JSON"));
    ondemand::value v;
    if (field.value().get(v) != SUCCESS) return Fail(bad("malformed JSON"));
    if (key == "packages") {
      ondemand::object pkgs;
      if (v.get_object().get(pkgs) != SUCCESS) return Fail(bad("\"packages\" is not an object"));
      if (auto s = readPackages(pkgs, doc, out.tests, im.texts); !s) return Fail(s.error());
      havePackages = true;
    } else if (key == "git_clean" || key == "git_dirty") {
      bool b = false;
      if (v.get_bool().get(b) != SUCCESS)
        return Fail(bad(fmt::format("\"{}\" is not a boolean", key)));
      (key == "git_clean" ? doc.gitClean : doc.gitDirty) = b;
    } else if (key == "git_commit_hash" || key == "git_branch") {
      std::string_view s;
      if (v.get_string().get(s) != SUCCESS)
        return Fail(bad(fmt::format("\"{}\" is not a string", key)));
      (key == "git_commit_hash" ? doc.commit : doc.branch) = s;
    } else if (key == "tags") {
      if (auto s = readTags(v, doc); !s) return Fail(s.error());
    } else if (key == "start" || key == "finish") {
      auto t = readTime(v, key);
      if (!t) return Fail(t.error());
      (key == "start" ? doc.start : doc.finish) = *t;
      (key == "start" ? haveStart : haveFinish) = true;
    }
  }
  // Every text now refers to the body or to the arena.
  im.parser = ondemand::parser();
  // Only a missing member is refused; an empty "packages" object passes.
  if (!havePackages) return Fail(bad("no \"packages\" member"));
  if (!haveStart || !haveFinish) return Fail(bad("no \"start\" or \"finish\" member"));
  return out;
}

}  // namespace plumet::server
