/*
 * Connects typed parameters to their names and fills them from JSON. Each constructor passes a
 * pointer to its own object to declare, which feeds both a name-keyed map, used for printing and
 * loading, and an ordered list, used for copying. A load parses the file into the table's
 * document, refuses repeated keys, then walks the map and lets the apply overload for the
 * parameter's type convert the value. No parameter is assigned before the duplicate check has
 * passed, but a conversion that throws midway leaves those handled earlier changed.
 */
#include "config/ParameterTable.h"

#include <climits>
#include <stdexcept>

#include "config/FileSystem.h"
#include "config/Logger.h"

BoolParameter::BoolParameter(ParameterTable& table, std::string name, bool value, std::string help)
    : TypedParameter(std::move(name), value, std::move(help)) {
  // The constructor argument has been moved from by now, so the name must be read from the member
  // through this; the same holds for the string, int, float and array kinds below.
  table.declare(this->name, ParameterEntry{this});
}

IntParameter::IntParameter(ParameterTable& table, std::string name, int value, std::string help)
    : TypedParameter(std::move(name), value, std::move(help)) {
  table.declare(this->name, ParameterEntry{this});
}

FloatParameter::FloatParameter(ParameterTable& table, std::string name, double value,
                               std::string help)
    : TypedParameter(std::move(name), value, std::move(help)) {
  table.declare(this->name, ParameterEntry{this});
}

StringParameter::StringParameter(ParameterTable& table, std::string name, std::string value,
                                 std::string help)
    : TypedParameter(std::move(name), std::move(value), std::move(help)) {
  table.declare(this->name, ParameterEntry{this});
}

IntArrayParameter::IntArrayParameter(ParameterTable& table, std::string name,
                                     std::vector<int> value, std::string help)
    : TypedParameter(std::move(name), std::move(value), std::move(help)) {
  table.declare(this->name, ParameterEntry{this});
}

FloatArrayParameter::FloatArrayParameter(ParameterTable& table, std::string name,
                                         std::vector<double> value, std::string help)
    : TypedParameter(std::move(name), std::move(value), std::move(help)) {
  table.declare(this->name, ParameterEntry{this});
}

StringArrayParameter::StringArrayParameter(ParameterTable& table, std::string name,
                                           std::vector<std::string> value, std::string help)
    : TypedParameter(std::move(name), std::move(value), std::move(help)) {
  table.declare(this->name, ParameterEntry{this});
}

void ParameterTable::declare(const std::string& name, ParameterEntry entry) {
  registry.insert_or_assign(name, entry);
  declarations_.push_back(entry);
}

namespace {

const char* kindWord(ParameterKind kind) {
  switch (kind) {
    case ParameterKind::Bool:
      return "TypeBool";
    case ParameterKind::Int:
      return "TypeInt";
    case ParameterKind::Float:
      return "TypeFloat";
    case ParameterKind::String:
      return "TypeString";
    case ParameterKind::IntArray:
      return "TypeIntArray";
    case ParameterKind::FloatArray:
      return "TypeFloatArray";
    case ParameterKind::StringArray:
      return "TypeStringArray";
  }
  return "";
}

template <typename T>
void printValue(std::ostream& stream, const T& value) {
  stream << value;
}

template <typename T>
void printValue(std::ostream& stream, const std::vector<T>& values) {
  // Every element is followed by a space, the last one too: {127, 177} prints as "127 177 " and an
  // empty array prints nothing.
  for (const T& value : values) stream << value << ' ';
}

// Truncates toward zero; values past the int range saturate instead of
// being undefined.
int toInt(double value) {
  if (value >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (value <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(value);
}

// In these scalar overloads get throws on a wrong type before the assignment takes place, so the
// parameter keeps its old value.
void apply(BoolParameter& p, const JsonValue& v) { p.current = v.get<bool>(); }
// Read as a double and then narrowed, so 2.9 is accepted and gives 2, while 1e10 gives INT_MAX.
void apply(IntParameter& p, const JsonValue& v) { p.current = toInt(v.get<double>()); }
void apply(FloatParameter& p, const JsonValue& v) { p.current = v.get<double>(); }
void apply(StringParameter& p, const JsonValue& v) { p.current = v.get<std::string>(); }

void apply(IntArrayParameter& p, const JsonValue& v) {
  // A value that is not an array is skipped without an error, unlike the scalar overloads, where
  // get throws.
  if (!v.is<JsonArray>()) return;
  const JsonArray& array = v.get<JsonArray>();
  // A long enough array overwrites element-wise and keeps the length; a shorter
  // one replaces the whole array.
  const std::size_t used = array.size() >= p.current.size() ? p.current.size() : array.size();
  // Built aside and moved in at the end, so an element of the wrong type throws before the current
  // array is touched.
  std::vector<int> values;
  values.reserve(used);
  // Elements past the used count are never converted: with three current values, [1.7, -1.7, 2,
  // "extra"] gives 1, -1, 2 and the string raises no error.
  for (std::size_t i = 0; i < used; ++i) values.push_back(toInt(array[i].get<double>()));
  p.current = std::move(values);
}

// Takes over the file's length whatever the current one is, unlike the integer version; an empty
// JSON array empties the parameter.
void apply(FloatArrayParameter& p, const JsonValue& v) {
  if (!v.is<JsonArray>()) return;
  std::vector<double> values;
  for (const JsonValue& element : v.get<JsonArray>()) values.push_back(element.get<double>());
  p.current = std::move(values);
}

void apply(StringArrayParameter& p, const JsonValue& v) {
  if (!v.is<JsonArray>()) return;
  std::vector<std::string> values;
  for (const JsonValue& element : v.get<JsonArray>()) {
    values.push_back(element.get<std::string>());
  }
  p.current = std::move(values);
}

}  // namespace

std::ostream& ParameterTable::print(std::ostream& stream) const {
  // Plain references: clang before 16 cannot capture structured bindings.
  for (const auto& item : registry) {
    const std::string& name = item.first;
    const ParameterEntry& entry = item.second;
    std::visit(
        [&](const auto* p) {
          stream << name << ", " << kindWord(entry.kind()) << ", default (";
          printValue(stream, p->defaultValue);
          stream << "), current (";
          printValue(stream, p->current);
          stream << ")\n";
        },
        entry.parameter);
  }
  return stream;
}

bool ParameterTable::loadFromJsonFile(const std::filesystem::path& path) {
  if (!ZEBVision::isRegularFile(path)) {
    ZEBVision::log(4, "File does not exist {}", path);
    return false;
  }
  const std::string text = readTextFile(path);
  if (text.empty() || !parseJson(text, document)) {
    ZEBVision::log(5, "Failed to parse json file from {}", path);
    return false;
  }
  // The index also holds members of nested objects, so a key that appears in
  // two different objects is as ambiguous as one repeated in the same object.
  for (auto it = document.index.begin(); it != document.index.end();) {
    // upper_bound jumps past all entries with this key, so a unique key has its direct successor
    // there. For the keys a, a, b the first step lands on b, two places on, and the load is
    // refused.
    const auto next = document.index.upper_bound(it->first);
    if (std::next(it) != next) {
      ZEBVision::log(4, "Found duplicated keys in JSON file {}", path);
      return false;
    }
    it = next;
  }
  // Driven by the registered names: file keys that match no parameter are ignored, and parameters
  // the file leaves out keep their current values.
  for (auto& [name, entry] : registry) {
    const JsonValue* value = document.find(name);
    if (value == nullptr) continue;
    std::visit([&](auto* p) { apply(*p, *value); }, entry.parameter);
  }
  return true;
}

void ParameterTable::copyValuesFrom(const ParameterTable& other) {
  if (&other == this) return;
  const auto& mine = declarations_;
  const auto& theirs = other.declarations_;
  // Both lists are compared to the end before the first write, which is what leaves the target
  // unchanged on a mismatch. The size test comes first and keeps the indexing of the other list in
  // range.
  bool same = mine.size() == theirs.size();
  for (std::size_t i = 0; same && i < mine.size(); ++i) {
    same = mine[i].kind() == theirs[i].kind() &&
           std::visit([](const auto* p) -> const std::string& { return p->name; },
                      mine[i].parameter) ==
               std::visit([](const auto* p) -> const std::string& { return p->name; },
                          theirs[i].parameter);
  }
  if (!same) throw std::logic_error("parameter tables declare different parameters");
  for (std::size_t i = 0; i < mine.size(); ++i) {
    std::visit(
        [&](auto* target) {
          using P = std::remove_pointer_t<decltype(target)>;
          // The kinds were found equal above, so the pointer is not null here.
          const P* source = theirs[i].template as<P>();
          target->current = source->current;
          target->defaultValue = source->defaultValue;
          target->help = source->help;
        },
        mine[i].parameter);
  }
}
