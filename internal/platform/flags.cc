/*
 * Registers flags with their defaults, fills them from a command line and prints the usage text.
 * Registration comes first and hands out pointers into the flag table; parse then writes through
 * to the same storage, so callers read the results from those pointers. Arguments are taken left
 * to right, and a bad one ends the parse with the values set before it kept.
 */
#include "internal/platform/flags.h"

#include <cstdio>

#include "internal/platform/text.h"

namespace velko {
namespace {

bool parseBool(const std::string& s, bool& out) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) { out = true; return true; }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) { out = false; return true; }
  return false;
}

}  // namespace

std::string* FlagSet::text(const std::string& name, std::string def, std::string usage) {
  // A std::map never moves its entries, so the returned pointer survives later registrations.
  // Registering a name again reuses the entry and resets its value.
  Flag& f = flags_[name];
  f.isBool = false;
  f.def = def;
  f.usage = std::move(usage);
  f.textValue = std::move(def);
  return &f.textValue;
}

bool* FlagSet::boolean(const std::string& name, bool def, std::string usage) {
  Flag& f = flags_[name];
  f.isBool = true;
  f.def = def ? "true" : "false";
  f.usage = std::move(usage);
  f.boolValue = def;
  return &f.boolValue;
}

std::string FlagSet::usage() const {
  std::string out = cat("Usage of ", program_, ":\n");
  for (const auto& [name, f] : flags_) {
    out += cat("  -", name);
    if (!f.isBool) out += " string";
    out += cat("\n    \t", f.usage);
    // A default is shown when it tells something: false and the empty text are left out.
    if (f.isBool ? f.def == "true" : !f.def.empty()) {
      out += f.isBool ? cat(" (default ", f.def, ")") : cat(" (default \"", f.def, "\")");
    }
    out += "\n";
  }
  return out;
}

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& arguments, std::FILE* err) {
  auto fail = [&](const std::string& reason) {
    std::string text = reason.empty() ? usage() : reason + "\n" + usage();
    std::fwrite(text.data(), 1, text.size(), err);
    std::fflush(err);
    return Outcome::Bad;
  };
  size_t i = 0;
  for (; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {  // "--" ends the flags
      ++i;
      break;
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail(cat("bad flag syntax: ", a));
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Help is recognised after the lookup fails, so a registered flag named "help" or "h" takes
      // precedence.
      if (name == "help" || name == "h") {
        std::string text = usage();
        std::fwrite(text.data(), 1, text.size(), err);
        std::fflush(err);
        return Outcome::Help;
      }
      return fail(cat("flag provided but not defined: -", name));
    }
    Flag& f = it->second;
    if (f.isBool) {
      bool v = true;
      if (hasValue && !parseBool(value, v))
        return fail(cat("invalid boolean value \"", value, "\" for -", name, ": parse error"));
      f.boolValue = v;
    } else {
      if (!hasValue) {
        if (i + 1 >= arguments.size()) return fail(cat("flag needs an argument: -", name));
        // The next argument is taken whatever it looks like: in "-name -x" the value is "-x". The
        // increment keeps the loop from reading it again as a flag.
        value = arguments[++i];
      }
      f.textValue = value;
    }
    // Keyed by name, so a repeated flag counts once in flagsSet(), while its last value wins.
    set_[name] = true;
  }
  args_.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end());
  return Outcome::Ok;
}

}  // namespace velko
