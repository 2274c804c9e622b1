// SPDX-License-Identifier: MIT
// Reads a test2json capture and parses each line with simdjson's on-demand
// API, touching the event's keys, and stores nothing. The speed floor that
// plumet's own analysis is measured against.
#include <simdjson.h>

#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Reads the input in blocks through one growing buffer, cuts it at newlines and parses each line
// by itself; an unfinished line is moved to the front of the buffer to await the next read. Prints
// how many lines there were and how many parsed with the value types expected. Without an argument
// it reads standard input.
int main(int argc, char** argv) {
  int fd = argc > 1 ? open(argv[1], O_RDONLY) : 0;
  if (fd < 0) {
    perror("open");
    return 1;
  }
  simdjson::ondemand::parser parser;
  std::vector<char> buf(1 << 20);
  size_t have = 0;
  long lines = 0, good = 0;
  std::string line;
  line.reserve(1 << 16);
  for (;;) {
    ssize_t n = read(fd, buf.data() + have, buf.size() - have);
    if (n < 0) return 1;
    have += static_cast<size_t>(n);
    size_t start = 0;
    for (;;) {
      const char* nl = static_cast<const char*>(memchr(buf.data() + start, '\n', have - start));
      // Before end of input, a tail without a newline waits for more data; once read returns 0, it
      // is taken as the last line.
      if (nl == nullptr && n != 0) break;
      size_t end = nl ? static_cast<size_t>(nl - buf.data()) : have;
      if (end == start && nl == nullptr) break;
      line.assign(buf.data() + start, end - start);
      lines++;
      // simdjson may read past the end of the JSON, so the view is told the string's capacity as
      // well as its length.
      simdjson::padded_string_view psv(line.data(), line.size(), line.capacity());
      auto doc = parser.iterate(psv);
      simdjson::ondemand::object obj;
      if (!doc.get_object().get(obj)) {
        bool ok = true;
        for (auto field : obj) {
          std::string_view key;
          if (field.unescaped_key().get(key)) {
            ok = false;
            break;
          }
          std::string_view sv;
          double d;
          // On-demand values are parsed only when asked for, so each is fetched by type: Elapsed
          // as a number, any other key as a string. {"Elapsed":"x"} is thus counted in lines but
          // not in good.
          if (key == "Elapsed") {
            if (field.value().get_double().get(d)) ok = false;
          } else if (field.value().get_string().get(sv)) {
            ok = false;
          }
        }
        if (ok) good++;
      }
      start = end + 1;
      if (nl == nullptr) break;
    }
    if (n == 0) break;
    memmove(buf.data(), buf.data() + start, have > start ? have - start : 0);
    have = have > start ? have - start : 0;
    // A full buffer holds one unfinished line. Without growing, the next read would ask for 0
    // bytes, return 0 and pass for end of input.
    if (have == buf.size()) buf.resize(buf.size() * 2);
  }
  std::printf("lines=%ld good=%ld\n", lines, good);
  return 0;
}
