/*
 * Checks a command's arguments against the names it accepts and hands out the values by name. The
 * constructor throws TUsageError at the first bad argument; the accessors then read one map, where
 * a bare flag has an empty text.
 */
#pragma once

#include <algorithm>
#include <climits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Commands.h"

namespace kelvor::cli {

// The options of one command: "--name value" pairs and bare "--flag"s.
class TOptions {
 public:
  TOptions(const std::vector<std::string>& args, const std::vector<std::string>& valued,
           const std::vector<std::string>& flags) {
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (std::find(valued.begin(), valued.end(), a) != valued.end()) {
        if (i + 1 >= args.size()) throw TUsageError{a + " needs a value"};
        // The next argument is taken whatever it looks like, and a repeated option keeps its last
        // value: --user 3 --user 5 gives 5.
        values_[a] = args[++i];
      } else if (std::find(flags.begin(), flags.end(), a) != flags.end()) {
        values_[a] = "";
      } else {
        throw TUsageError{"unknown argument " + a};
      }
    }
  }
  bool Has(const std::string& name) const { return values_.count(name) != 0; }
  std::string Required(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end()) throw TUsageError{name + " is required"};
    return it->second;
  }
  std::optional<std::string> Get(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  int Integer(const std::string& name) const { return ParseInteger(name, Required(name)); }

  static int ParseInteger(const std::string& name, const std::string& text) {
    try {
      size_t used = 0;
      long value = std::stol(text, &used);
      // stol stops at the first character that is no digit, so for "12x" used is 2 against a size
      // of 3 and the text is refused. The thrown 0 lands in the catch below, as do stol's own
      // exceptions.
      if (used != text.size() || value < INT32_MIN || value > INT32_MAX) throw 0;
      return static_cast<int>(value);
    } catch (...) {
      throw TUsageError{name + " takes a whole number, not '" + text + "'"};
    }
  }

 private:
  std::map<std::string, std::string> values_;
};

}  // namespace kelvor::cli
