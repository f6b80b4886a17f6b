#pragma once
// Command-line flags, parsed without exiting on an error:
// one or two leading dashes, the value after "=" or as the next argument, a boolean
// flag alone means true, parsing stops at the first non-flag argument or after "--",
// and "-h" / "-help" ask for the usage when no such flag is defined. A failure writes
// its message line, then the usage listing: "<name> flags:" and a line a flag.
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace rerev {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each target is set to its default now and must outlive the set.
  void stringVar(std::string* target, std::string name, std::string def, std::string usage);
  void floatVar(double* target, std::string name, double def, std::string usage);
  void boolVar(bool* target, std::string name, bool def, std::string usage);

  // Parses `args` (the arguments after the program or mode word). On failure the
  // parser's message (none for a help request) and the usage are appended to
  // `diagnostics`, for the caller to write to standard error, and the error is returned
  // ("help requested" for a help request).
  Status parse(const std::vector<std::string>& args, std::string& diagnostics);

  // The arguments left after the flags.
  const std::vector<std::string>& args() const { return rest_; }

  // "<name> flags:\n" and every flag, sorted by name, with its usage and default.
  std::string usage() const;

 private:
  enum class Kind { kString, kFloat, kBool };
  struct Flag {
    std::string name;
    Kind kind;
    void* target;
    std::string defValue;  // the default in its text form
    std::string usage;
  };

  const Flag* find(std::string_view name) const;
  Status set(const Flag& flag, std::string_view value) const;  // the value's error, as the flag types give it

  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace rerev
