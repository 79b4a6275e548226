#pragma once

#include <map>
#include <optional>
#include <string>

namespace kelvor::cli {

// The members of a JSON object whose values are strings, numbers or
// booleans, as an OAuth2 endpoint answers: strings unescaped to UTF-8,
// numbers and booleans as their text. Nested values are skipped.
// Throws std::runtime_error on anything that is not one JSON object.
class TJsonObject {
 public:
  static TJsonObject Parse(const std::string& text);

  std::optional<std::string> Get(const std::string& name) const;
  std::string Text(const std::string& name) const { return Get(name).value_or(""); }
  // A whole number of seconds and the like; nullopt when absent or not one.
  std::optional<long> Integer(const std::string& name) const;

 private:
  std::map<std::string, std::string> members_;
};

}  // namespace kelvor::cli
