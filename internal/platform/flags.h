// A command-line parser for long options: "-name" or "--name", the value
// after "=" or as the next argument, booleans set by their name alone (or
// "-name=true" / "-name=false"). Parsing stops at the first argument that is
// not a flag ("-" alone counts as one) or after "--"; what follows is left in
// `args()`.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace velko {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // The flag's value lives in the FlagSet; the pointer stays valid for its
  // lifetime.
  std::string* text(const std::string& name, std::string def, std::string usage);
  bool* boolean(const std::string& name, bool def, std::string usage);

  enum class Outcome { Ok, Help, Bad };
  // On Help and Bad the reason (if any) and the usage have been written to
  // `err`; the caller ends with status 0 for Help and 2 for Bad.
  Outcome parse(const std::vector<std::string>& arguments, std::FILE* err = stderr);

  // How many flags the command line named, even when set to their default.
  size_t flagsSet() const { return set_.size(); }
  bool isSet(const std::string& name) const { return set_.count(name) > 0; }
  const std::vector<std::string>& args() const { return args_; }

  std::string usage() const;

 private:
  struct Flag {
    bool isBool = false;
    std::string def, usage;
    std::string textValue;
    bool boolValue = false;
  };
  std::string program_;
  std::map<std::string, Flag> flags_;  // sorted by name, as the usage lists them
  std::map<std::string, bool> set_;
  std::vector<std::string> args_;
};

}  // namespace velko
