// SPDX-License-Identifier: MIT
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace plumet {

// One registered option: its name without dashes (compared byte for byte),
// the environment variable that can set it (empty for none), its one-line
// usage text and its registration number, counted across both kinds.
struct bflag {
  std::string name;
  std::string envvar;
  std::string usage;
  int ord = 0;
};

// One formatted usage line and the registration number it sorts by.
struct usagePart {
  int ord = 0;
  std::string text;  // without the line feed
};

// Usage lines that sort by registration number, so the usage lists the
// options in the order they were registered, whatever their kind.
struct usort {
  std::vector<usagePart> parts;
  void Sort();
};

// A declarative description of one option, for registering a whole table.
enum class OptionKind { String, Bool };
struct OptionSpec {
  std::string_view name;
  std::string_view envvar;  // empty: no environment variable
  OptionKind kind;
  std::string_view stringDefault;  // String options
  bool boolDefault;                // Bool options
  std::string_view usage;
};

// What ParseFlagsErr found: the arguments to pass through, in order, and the
// error, if any. On an error other than ErrUsagePrinted `remainder` is empty.
struct ParsedArgs {
  std::vector<std::string> remainder;
  std::optional<Error> err;
};

// The option set of a tool that wraps another command: bool and string
// options resolved from environment variables, a file of opt=value lines and
// the argument list; arguments it does not recognise are passed through, not
// rejected. It prints only the usage lines and never ends the process.
class bflagset {
 public:
  void StringFlag(std::string name, std::string envvar, std::string defaultValue,
                  std::string usage);
  void BoolFlag(std::string name, std::string envvar, bool defaultValue, std::string usage);
  // Registers every entry of `table`, in order.
  void Register(std::span<const OptionSpec> table);

  // Forgets all recorded values and records, for every option, its
  // environment variable's value (when non-empty) or its default. Fails on
  // the first bool variable that holds no boolean word.
  Status EnvOrDefault();
  // Records the values of the opt=value lines read from `fin`; stops at the
  // first bad line (error) or silently at a line over 65,535 bytes or a read
  // failure. Error texts start with ":<line number>" for the caller to prefix.
  Status ParseFile(Reader& fin);
  // Records the options found in `args` and collects every other argument.
  // A help argument writes the usage lines and yields ErrUsagePrinted.
  ParsedArgs ParseFlagsErr(const std::vector<std::string>& args);
  // Writes UsagePrefix, one line per option in registration order, and
  // UsageSuffix to `fout` (nullptr: standard output). Returns the first write
  // error.
  Status WriteUsage(Writer* fout);

  // The recorded value, else the default of the first option of that kind
  // with that name. Asking for an unregistered name is a programming error
  // and aborts the process.
  std::string GetString(std::string_view name) const;
  bool GetBool(std::string_view name) const;

  // Where help arguments write the usage lines; nullptr: standard output.
  Writer* out = nullptr;
  std::string UsagePrefix;
  std::string UsageSuffix;

 private:
  const bflag* findBool(std::string_view name, size_t* index) const;
  const bflag* findString(std::string_view name, size_t* index) const;

  std::vector<bflag> boolflags;
  std::vector<bool> booldefaults;
  std::vector<bflag> stringflags;
  std::vector<std::string> stringdefaults;
  std::map<std::string, bool, std::less<>> boolvals;
  std::map<std::string, std::string, std::less<>> stringvals;
  int ord = 0;
};

}  // namespace plumet
