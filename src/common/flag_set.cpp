/*
 * Binds named flags to variables of the caller and fills them from an argument list. The Var
 * methods store the default in the target and record its address with a kind; parse then finds
 * each flag by name and has set convert the text and write through that address. Flags must
 * therefore be defined before parse runs. A failed parse keeps the values already written by
 * earlier flags and leaves the remaining arguments as they were.
 */
#include "common/flag_set.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/text.h"

namespace rerev {
namespace {

// The placeholder the usage listing shows for a flag's value.
std::string_view valueName(bool isFloat) { return isFloat ? "<number>" : "<text>"; }

}  // namespace

void FlagSet::stringVar(std::string* target, std::string name, std::string def, std::string usage) {
  *target = def;
  // The kind must match the pointer's real type, since set casts the untyped target back by the
  // kind alone.
  flags_.push_back(Flag{std::move(name), Kind::kString, target, std::move(def), std::move(usage)});
}

void FlagSet::floatVar(double* target, std::string name, double def, std::string usage) {
  *target = def;
  flags_.push_back(Flag{std::move(name), Kind::kFloat, target, formatFloat(def), std::move(usage)});
}

void FlagSet::boolVar(bool* target, std::string name, bool def, std::string usage) {
  *target = def;
  flags_.push_back(Flag{std::move(name), Kind::kBool, target, formatBool(def), std::move(usage)});
}

// The first flag defined under a name wins. The pointer is into flags_, so defining another flag
// may invalidate it.
const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

Status FlagSet::set(const Flag& flag, std::string_view value) const {
  switch (flag.kind) {
    case Kind::kString:
      *static_cast<std::string*>(flag.target) = std::string(value);
      return ok();
    case Kind::kFloat: {
      auto v = parseFloat(value);
      // The target is written only after the text has parsed, so a bad value leaves it unchanged.
      if (!v) return fail("not a number");
      *static_cast<double*>(flag.target) = *v;
      return ok();
    }
    case Kind::kBool: {
      auto v = parseBool(value);
      if (!v) return fail("not true or false");
      *static_cast<bool*>(flag.target) = *v;
      return ok();
    }
  }
  return ok();
}

Status FlagSet::parse(const std::vector<std::string>& args, std::string& diagnostics) {
  auto failWith = [&](std::string message) -> Status {
    // The message is copied into the diagnostics before it is moved into the error.
    diagnostics.append(message).push_back('\n');
    diagnostics.append(usage());
    return fail(std::move(message));
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& s = args[i];
    // A lone "-" is no flag: it stops the parsing and stays among the remaining arguments.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failWith(fmt::format("cannot read {} as a flag", quote(s)));
    bool hasValue = false;
    std::string value;
    // Split at the first "=", so "--name=a=b" gives the value "a=b".
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const Flag* flag = find(name);
    if (flag == nullptr) {
      // Tested only after the lookup, so a defined flag called "h" or "help" takes precedence.
      if (name == "help" || name == "h") {
        diagnostics.append(usage());
        return fail("help requested");
      }
      return failWith(fmt::format("unknown flag --{}", name));
    }
    // A boolean never takes the next argument: in "--v false" the flag becomes true, and "false"
    // ends the parsing as the first non-flag argument.
    if (flag->kind == Kind::kBool) {
      if (auto st = set(*flag, hasValue ? std::string_view(value) : std::string_view("true")); !st) {
        return failWith(fmt::format("invalid value {} for --{}: {}", quote(value), name, st.error().text()));
      }
      continue;
    }
    // The next argument is taken whatever it looks like, so "--x -1" passes "-1" as the value.
    if (!hasValue && i + 1 < args.size()) {
      value = args[++i];
      hasValue = true;
    }
    // "--x=" gets past this with an empty value, which a text flag accepts.
    if (!hasValue) return failWith(fmt::format("--{} needs a value", name));
    if (auto st = set(*flag, value); !st) {
      return failWith(fmt::format("invalid value {} for --{}: {}", quote(value), name, st.error().text()));
    }
  }
  // Here i is the first argument not consumed: for "--n 5 a b" with a text flag n it is 2, which
  // leaves "a" and "b".
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return ok();
}

std::string FlagSet::usage() const {
  // Pointers are sorted, so flags_ keeps its order of definition.
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  // One line a flag: the flag and its value's placeholder in one column, its usage
  // after, and the default when it is not the kind's empty value.
  std::vector<std::string> heads;
  size_t width = 0;
  for (const Flag* f : sorted) {
    std::string head = "--" + f->name;
    if (f->kind != Kind::kBool) head += " " + std::string(valueName(f->kind == Kind::kFloat));
    width = std::max(width, head.size());
    heads.push_back(std::move(head));
  }
  std::string out = fmt::format("{} flags:\n", name_);
  for (size_t i = 0; i < sorted.size(); ++i) {
    const Flag* f = sorted[i];
    // With the heads "--a <text>" (10 characters) and "--verbose" (9), width is 10 and both usages
    // start after 14 characters: 2 + 10 + 2 and 2 + 9 + 3. Further lines of a usage are indented
    // by the same width + 4.
    std::string line = "  " + heads[i] + std::string(width - heads[i].size() + 2, ' ');
    line += replaceAll(f->usage, "\n", "\n" + std::string(width + 4, ' '));
    switch (f->kind) {
      case Kind::kString:
        if (!f->defValue.empty()) line += fmt::format(" (default {})", quote(f->defValue));
        break;
      case Kind::kFloat:
        if (f->defValue != "0") line += fmt::format(" (default {})", f->defValue);
        break;
      case Kind::kBool:
        if (f->defValue != "false") line += fmt::format(" (default {})", f->defValue);
        break;
    }
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace rerev
