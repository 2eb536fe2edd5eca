#pragma once
// Named, typed settings declared in code, listable and overwritable from a
// JSON file.
//
// A parameter is a member of a class derived from ParameterTable; its
// constructor registers it by name in the table (a repeated name re-points the
// entry to the newest parameter). Users read `current` directly; `defaultValue`
// and `help` never change after declaration.
// loadFromJsonFile returns false (and logs) for a missing file, a parse error or
// a key that occurs twice; a JSON value of the wrong kind throws the
// std::runtime_error of JsonValue::get, a number too large for a double
// std::overflow_error. Tables hold pointers to their own members, so they can
// be neither copied nor moved; copyValuesFrom assigns the values instead.
// No locks: load, list and declare on one thread at a time.

#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "config/Json.h"

class ParameterTable;

enum class ParameterKind : int {
  Bool = 0,
  Int = 1,
  Float = 2,
  String = 3,
  IntArray = 4,
  FloatArray = 5,
  StringArray = 6,
};

template <typename T, ParameterKind K>
struct TypedParameter {
  using ValueType = T;
  static constexpr ParameterKind kind = K;

  TypedParameter(const TypedParameter&) = delete;
  TypedParameter& operator=(const TypedParameter&) = delete;

  std::string name;
  T current;
  T defaultValue;
  std::string help;

 protected:
  TypedParameter(std::string name_, T value, std::string help_)
      : name(std::move(name_)),
        current(value),
        defaultValue(std::move(value)),
        help(std::move(help_)) {}
};

// Each constructor takes (table, name, declared value, help) and registers
// the parameter in the table.
struct BoolParameter : TypedParameter<bool, ParameterKind::Bool> {
  BoolParameter(ParameterTable& table, std::string name, bool value, std::string help);
};
struct IntParameter : TypedParameter<int, ParameterKind::Int> {
  IntParameter(ParameterTable& table, std::string name, int value, std::string help);
};
struct FloatParameter : TypedParameter<double, ParameterKind::Float> {
  FloatParameter(ParameterTable& table, std::string name, double value, std::string help);
};
struct StringParameter : TypedParameter<std::string, ParameterKind::String> {
  StringParameter(ParameterTable& table, std::string name, std::string value, std::string help);
};
struct IntArrayParameter : TypedParameter<std::vector<int>, ParameterKind::IntArray> {
  IntArrayParameter(ParameterTable& table, std::string name, std::vector<int> value,
                    std::string help);
};
struct FloatArrayParameter : TypedParameter<std::vector<double>, ParameterKind::FloatArray> {
  FloatArrayParameter(ParameterTable& table, std::string name, std::vector<double> value,
                      std::string help);
};
struct StringArrayParameter : TypedParameter<std::vector<std::string>, ParameterKind::StringArray> {
  StringArrayParameter(ParameterTable& table, std::string name, std::vector<std::string> value,
                       std::string help);
};

// Non-owning reference to one parameter of a table; the variant index is the
// kind code (0 bool .. 6 string array).
struct ParameterEntry {
  using Pointer = std::variant<BoolParameter*, IntParameter*, FloatParameter*, StringParameter*,
                               IntArrayParameter*, FloatArrayParameter*, StringArrayParameter*>;
  Pointer parameter;

  ParameterKind kind() const { return static_cast<ParameterKind>(parameter.index()); }
  // The parameter as kind P, or null when it is another kind.
  template <typename P>
  P* as() const {
    P* const* p = std::get_if<P*>(&parameter);
    return p != nullptr ? *p : nullptr;
  }
};

class ParameterTable {
 public:
  ParameterTable() = default;
  ParameterTable(const ParameterTable&) = delete;
  ParameterTable& operator=(const ParameterTable&) = delete;
  virtual ~ParameterTable() = default;

  // One line per registered name, in name order: "<name>, TypeInt, default (5), current (7)".
  std::ostream& print(std::ostream& stream) const;

  // Overwrites the current value of every registered parameter that the file
  // names (at the top level or inside object members at any depth, never in
  // arrays). True when the file was read, parsed and applied.
  bool loadFromJsonFile(const std::filesystem::path& path);

  // Current, default and help values of every declared parameter taken from
  // `other`, which must have declared the same names and kinds in the same
  // order (else std::logic_error and nothing changes). The registry keeps
  // pointing at this table's own members.
  void copyValuesFrom(const ParameterTable& other);

  // Every declared parameter in declaration order, repeated names included.
  const std::vector<ParameterEntry>& declarations() const { return declarations_; }

  // Name -> the latest parameter declared with that name.
  std::map<std::string, ParameterEntry> registry;
  // The last parse of loadFromJsonFile.
  JsonDocument document;

 private:
  friend struct BoolParameter;
  friend struct IntParameter;
  friend struct FloatParameter;
  friend struct StringParameter;
  friend struct IntArrayParameter;
  friend struct FloatArrayParameter;
  friend struct StringArrayParameter;
  void declare(const std::string& name, ParameterEntry entry);

  std::vector<ParameterEntry> declarations_;
};
