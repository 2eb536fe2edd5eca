#pragma once
// The JSON layer behind the parameter tables: a tagged value, a parser with a
// plain and an indexing mode, a compact serializer and text-file helpers.
//
// Values own their payload and copy deeply. Numbers are finite doubles only:
// building one from NaN or an infinity, or parsing a number that overflows
// (1e400), throws std::overflow_error with an empty message. Object members are
// ordered by their keys' bytes (unsigned), never by input order.
// Parsing reports syntax errors (and nesting deeper than kMaxJsonDepth) as a
// false result; get<T>() on the wrong kind throws std::runtime_error.
// Nothing here locks or keeps state: share a value across threads only with
// your own synchronisation. Depends on the standard library alone.

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

class JsonValue;
using JsonArray = std::vector<JsonValue>;
using JsonObject = std::map<std::string, JsonValue>;

enum class JsonType : std::int32_t {
  Null = 0,
  Boolean = 1,
  Number = 2,
  String = 3,
  Array = 4,
  Object = 5,
};

// Deepest nesting of arrays and objects that the parser accepts.
inline constexpr int kMaxJsonDepth = 512;

class JsonValue {
 public:
  JsonValue() = default;
  JsonValue(bool value);
  JsonValue(double value);  // throws std::overflow_error("") unless finite
  template <std::integral I>
  requires(!std::same_as<I, bool>) JsonValue(I value) : JsonValue(static_cast<double>(value)) {}
  JsonValue(const char* value);
  JsonValue(std::string value);
  JsonValue(JsonArray value);
  JsonValue(JsonObject value);

  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept;
  // Copies the source before releasing the old payload: self-assignment and
  // assigning a value its own member are safe.
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue();

  JsonType type() const { return type_; }
  bool isNull() const { return type_ == JsonType::Null; }

  // T is one of bool, double, std::string, JsonArray, JsonObject.
  template <typename T>
  bool is() const;
  // Throws std::runtime_error with the fixed mismatch message for T.
  template <typename T>
  const T& get() const;
  template <typename T>
  T& get();

  // "null", "true"/"false", the number text, a string's raw bytes, "array", "object".
  std::string toString() const;

  // The value must be an object; removes `key` if present.
  void erase(const std::string& key);

 private:
  void release() noexcept;
  void swap(JsonValue& other) noexcept;

  JsonType type_ = JsonType::Null;
  union {
    bool boolean;
    double number;
    std::string* string;
    JsonArray* array;
    JsonObject* object;
  } payload_{};
};

// Result of an indexing parse: the root and a deep copy of every object member
// met outside arrays, at any depth, in the order they were parsed (a nested
// object's members come before the member holding it).
struct JsonDocument {
  JsonValue root;
  std::multimap<std::string, JsonValue> index;

  // Earliest indexed value for `key`, or null when there is none.
  const JsonValue* find(const std::string& key) const;
};

// Empties document.index, then parses `text` into document.root with indexing.
bool parseJson(const std::string& text, JsonDocument& document);
// Parses `text` up to its first NUL byte into `value`. A repeated key keeps the
// later value. What was built before a syntax error stays in `value`.
bool parseJsonValue(const std::string& text, JsonValue& value);

// Compact JSON text, no whitespace; both sinks get the same bytes.
void serializeJson(const JsonValue& value, std::string& sink);
void serializeJson(const JsonValue& value, std::ostream& sink);
// Empty for a null value.
std::string toCompactJson(const JsonValue& value);

// The file with every CR, LF and tab removed (lines are joined with nothing in
// between) and without a leading byte order mark; empty when the path is
// empty or the file cannot be read.
std::string readTextFile(const std::filesystem::path& path);
// Removes a UTF-8 byte order mark from the front of `text`, if there is one:
// editors on Windows save text with it, and JSON readers may pass over it
// (RFC 8259).
void dropByteOrderMark(std::string& text);
// Write the text (or compact JSON) plus a line feed. False for empty text, a
// null value, an empty path, or a file that cannot be opened or written.
bool writeTextFile(const std::string& text, const std::filesystem::path& path);
bool writeJsonFile(const JsonValue& value, const std::filesystem::path& path);

// Editing helpers. A null target is left alone (false); any other non-object
// target throws the object mismatch error.
void eraseJsonKey(JsonValue& value, const std::string& key);
// Replaces element `index` of the array member `key`. False when the member is
// missing or null; std::out_of_range when `index` is past its end.
bool setJsonArrayElement(JsonValue& target, std::size_t index, const std::string& key,
                         const JsonValue& element);
// Replaces the existing, non-null member `key` by an array of `elements`; with
// no elements the member is removed.
bool setJsonArray(JsonValue& target, const std::string& key, const JsonArray& elements);

// ---------------------------------------------------------------------------

namespace json_detail {
template <typename T>
struct Kind;
template <>
struct Kind<bool> {
  static constexpr JsonType type = JsonType::Boolean;
};
template <>
struct Kind<double> {
  static constexpr JsonType type = JsonType::Number;
};
template <>
struct Kind<std::string> {
  static constexpr JsonType type = JsonType::String;
};
template <>
struct Kind<JsonArray> {
  static constexpr JsonType type = JsonType::Array;
};
template <>
struct Kind<JsonObject> {
  static constexpr JsonType type = JsonType::Object;
};
[[noreturn]] void throwTypeMismatch(JsonType wanted);
}  // namespace json_detail

template <typename T>
bool JsonValue::is() const {
  return type_ == json_detail::Kind<T>::type;
}

template <typename T>
const T& JsonValue::get() const {
  return const_cast<JsonValue*>(this)->get<T>();
}

template <typename T>
T& JsonValue::get() {
  if (!is<T>()) json_detail::throwTypeMismatch(json_detail::Kind<T>::type);
  if constexpr (std::is_same_v<T, bool>) {
    return payload_.boolean;
  } else if constexpr (std::is_same_v<T, double>) {
    return payload_.number;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return *payload_.string;
  } else if constexpr (std::is_same_v<T, JsonArray>) {
    return *payload_.array;
  } else {
    return *payload_.object;
  }
}
