// The registry stand-in: a text file of "[KEY]" sections with "name=value" lines. A value
// is a string, or a number when written "dword:<decimal>". Key and value names compare
// without regard to case, as the registry's do. The file is LDAPREGISTRY when set, else
// the compiled-in default; a missing file is an empty registry.
//
// Writes take an advisory lock on "<file>.lock", re-read the file, apply the change and
// replace the file atomically, so concurrent writers lose nothing.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace registry {

using Value = std::variant<std::string, long>;

class Registry {
 public:
  explicit Registry(std::string path);
  static Registry open_default();
  static std::string default_path();

  const std::string& path() const { return path_; }

  // Lookups read the file afresh each time.
  std::optional<Value> get(const std::string& key, const std::string& name) const;
  std::optional<std::string> get_string(const std::string& key, const std::string& name) const;
  std::optional<long> get_number(const std::string& key, const std::string& name) const;
  // The value names of a key, in file order.
  std::vector<std::string> value_names(const std::string& key) const;
  // The immediate subkeys of a key (last path component only), sorted.
  std::vector<std::string> subkeys(const std::string& key) const;
  bool key_exists(const std::string& key) const;

  // Throw std::system_error when the file cannot be written; nothing is lost then.
  void set(const std::string& key, const std::string& name, const Value& value);
  void set_string(const std::string& key, const std::string& name, const std::string& value) {
    set(key, name, Value(value));
  }
  void set_number(const std::string& key, const std::string& name, long value) {
    set(key, name, Value(value));
  }
  // Removing what is not there is not an error; the result says whether it was.
  bool remove_value(const std::string& key, const std::string& name);
  bool remove_key(const std::string& key);  // the key and all its subkeys

 private:
  std::string path_;
};

}  // namespace registry
