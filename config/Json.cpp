/*
 * Holds JSON in a tree of JsonValue objects, parses text into it, writes it back as compact text,
 * and edits or stores it. Each JsonValue owns its string, array or object on the heap, and type_
 * says which payload member is live, so the two change together. Text flows through Cursor and
 * Parser into a value or into a JsonDocument, whose index keeps copies of members by key for find.
 * Malformed text gives false, possibly with a partly filled result, while a number too large for a
 * double throws std::overflow_error.
 */
#include "config/Json.h"

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <utility>

// ---------------------------------------------------------------------------
// JsonValue

namespace json_detail {
// Always throws. `kind` starts as "object", so Object needs no case of its own, and Null would
// give the same text.
void throwTypeMismatch(JsonType wanted) {
  const char* kind = "object";
  switch (wanted) {
    case JsonType::Boolean:
      kind = "bool";
      break;
    case JsonType::Number:
      kind = "double";
      break;
    case JsonType::String:
      kind = "std::string";
      break;
    case JsonType::Array:
      kind = "array";
      break;
    default:
      break;
  }
  throw std::runtime_error(
      std::string("\"type mismatch! call is<type>() before get<type>()\" && is<") + kind + ">()");
}
}  // namespace json_detail

JsonValue::JsonValue(bool value) : type_(JsonType::Boolean) { payload_.boolean = value; }

JsonValue::JsonValue(double value) {
  if (!std::isfinite(value)) throw std::overflow_error("");
  type_ = JsonType::Number;
  payload_.number = value;
}

// Without this overload a string literal would convert to bool, a built-in conversion that wins
// over the one to std::string.
JsonValue::JsonValue(const char* value) : JsonValue(std::string(value)) {}

JsonValue::JsonValue(std::string value) : type_(JsonType::String) {
  payload_.string = new std::string(std::move(value));
}

JsonValue::JsonValue(JsonArray value) : type_(JsonType::Array) {
  payload_.array = new JsonArray(std::move(value));
}

JsonValue::JsonValue(JsonObject value) : type_(JsonType::Object) {
  payload_.object = new JsonObject(std::move(value));
}

// Deep copy: containers copy their elements through this same constructor, so the two trees share
// no storage. The default case covers Null, Boolean and Number, whose payload is held in place.
JsonValue::JsonValue(const JsonValue& other) : type_(other.type_) {
  switch (other.type_) {
    case JsonType::String:
      payload_.string = new std::string(*other.payload_.string);
      break;
    case JsonType::Array:
      payload_.array = new JsonArray(*other.payload_.array);
      break;
    case JsonType::Object:
      payload_.object = new JsonObject(*other.payload_.object);
      break;
    default:
      payload_ = other.payload_;
      break;
  }
}

JsonValue::JsonValue(JsonValue&& other) noexcept : type_(other.type_), payload_(other.payload_) {
  // The source must become Null, or both destructors would delete the same payload.
  other.type_ = JsonType::Null;
  other.payload_ = {};
}

JsonValue& JsonValue::operator=(const JsonValue& other) {
  // Copying first means a failed allocation leaves *this unchanged, and assigning a value to
  // itself works. The old payload is freed when `copy` goes out of scope.
  JsonValue copy(other);
  swap(copy);
  return *this;
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  // Taking the payload first keeps this safe when `other` lives inside *this.
  JsonValue taken(std::move(other));
  swap(taken);
  return *this;
}

JsonValue::~JsonValue() { release(); }

void JsonValue::release() noexcept {
  switch (type_) {
    case JsonType::String:
      delete payload_.string;
      break;
    case JsonType::Array:
      delete payload_.array;
      break;
    case JsonType::Object:
      delete payload_.object;
      break;
    default:
      break;
  }
  type_ = JsonType::Null;
  payload_ = {};
}

void JsonValue::swap(JsonValue& other) noexcept {
  std::swap(type_, other.type_);
  std::swap(payload_, other.payload_);
}

namespace {

std::string formatNumber(double value) {
  char buffer[64];
  double integral = 0.0;
  // Whole numbers below 2^53 print without fraction or exponent: 3.0 gives 3. Others use 17
  // significant digits, enough to read back the same double: 0.1 gives 0.10000000000000001 and
  // 1e20 gives 1e+20.
  if (std::fabs(value) < 9007199254740992.0 && std::modf(value, &integral) == 0.0) {
    std::snprintf(buffer, sizeof buffer, "%.f", value);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
  }
  std::string text(buffer);
  const char* point = std::localeconv()->decimal_point;
  // snprintf writes the separator of the current C locale, such as a comma; JSON needs a point, so
  // 0,5 becomes 0.5.
  if (point != nullptr && *point != '\0' && std::strcmp(point, ".") != 0) {
    if (const auto at = text.find(point); at != std::string::npos) {
      text.replace(at, std::strlen(point), 1, '.');
    }
  }
  return text;
}

}  // namespace

std::string JsonValue::toString() const {
  switch (type_) {
    case JsonType::Null:
      return "null";
    case JsonType::Boolean:
      return payload_.boolean ? "true" : "false";
    case JsonType::Number:
      return formatNumber(payload_.number);
    case JsonType::String:
      return *payload_.string;
    case JsonType::Array:
      return "array";
    case JsonType::Object:
      return "object";
  }
  return {};
}

void JsonValue::erase(const std::string& key) { get<JsonObject>().erase(key); }

const JsonValue* JsonDocument::find(const std::string& key) const {
  // lower_bound gives the first entry of that key. The result points at the copy held in the
  // index, so it does not follow later edits of root and ends when parseJson clears the index.
  const auto it = index.lower_bound(key);
  if (it == index.end() || it->first != key) return nullptr;
  return &it->second;
}

// ---------------------------------------------------------------------------
// Parser

namespace {

// A byte cursor that can put back the byte it just read. Lines are counted
// when a consumed line feed is stepped over.
class Cursor {
 public:
  Cursor(const char* begin, const char* end) : pos_(begin), end_(end) {}

  // Next byte as 0..255, or -1 at the end.
  int next() {
    // The step past a byte is delayed until the following call, so putBack only clears the flag.
    // One byte can be put back, and a line feed that is read twice is counted once.
    if (consumed_) {
      if (*pos_ == '\n') ++line_;
      ++pos_;
      consumed_ = false;
    }
    // At the end consumed_ stays false, so further calls keep returning -1 and never read past
    // end_.
    if (pos_ == end_) return -1;
    consumed_ = true;
    return static_cast<unsigned char>(*pos_);
  }

  void putBack() { consumed_ = false; }
  int line() const { return line_; }

 private:
  const char* pos_;
  const char* end_;
  bool consumed_ = false;
  int line_ = 1;
};

bool isSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hexDigit(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes a code point in one to four bytes: the first carries the high bits and each later one
// six more. U+20AC gives E2 82 AC. parseString passes no surrogate and nothing above U+10FFFF.
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Recursive descent over one Cursor. parseValue consumes the byte that selects a method, so
// parseString starts behind the quote and parseArray behind the bracket. `document_` may be null
// as long as parseValue is called with `indexing` false.
class Parser {
 public:
  Parser(const char* begin, const char* end, JsonDocument* document)
      : in_(begin, end), document_(document) {}

  // `indexing`: add this value's object members (recursively through object
  // members, never through arrays) to the document's index.
  bool parseValue(JsonValue& out, bool indexing, int depth) {
    const int c = skipSpace();
    switch (c) {
      case 'n':
        return parseLiteral("ull", JsonValue(), out);
      case 't':
        return parseLiteral("rue", JsonValue(true), out);
      case 'f':
        return parseLiteral("alse", JsonValue(false), out);
      case '"': {
        std::string text;
        if (!parseString(text)) return false;
        out = JsonValue(std::move(text));
        return true;
      }
      case '[':
        // The test comes before the recursion and bounds the stack use: kMaxJsonDepth nested
        // containers pass, one more is refused.
        return depth < kMaxJsonDepth && parseArray(out, depth + 1);
      case '{':
        return depth < kMaxJsonDepth && parseObject(out, indexing, depth + 1);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parseNumber(c, out);
        return false;
    }
  }

 private:
  int skipSpace() {
    int c;
    do {
      c = in_.next();
    } while (isSpace(c));
    return c;
  }

  bool parseLiteral(const char* rest, JsonValue value, JsonValue& out) {
    for (; *rest != '\0'; ++rest) {
      if (in_.next() != static_cast<unsigned char>(*rest)) return false;
    }
    out = std::move(value);
    return true;
  }

  bool parseArray(JsonValue& out, int depth) {
    out = JsonValue(JsonArray{});
    JsonArray& array = out.get<JsonArray>();
    int c = skipSpace();
    if (c == ']') return true;
    // This byte starts the first element, so parseValue has to see it again. After a comma no `]`
    // is tested for, so [1,] fails in parseValue.
    in_.putBack();
    for (;;) {
      array.emplace_back();
      if (!parseValue(array.back(), false, depth)) return false;
      c = skipSpace();
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }

  bool parseObject(JsonValue& out, bool indexing, int depth) {
    out = JsonValue(JsonObject{});
    JsonObject& object = out.get<JsonObject>();
    int c = skipSpace();
    if (c == '}') return true;
    for (;;) {
      if (c != '"') return false;
      std::string key;
      if (!parseString(key)) return false;
      if (skipSpace() != ':') return false;
      // A repeated key reuses the member, so the last value stays in the tree.
      JsonValue& member = object[key];
      const bool ok = parseValue(member, indexing, depth);
      // Runs before the failure test, so members read so far stay findable after a parse error.
      // Nested members enter first: in {"a":{"a":1}} find("a") gives 1 and not the outer object.
      if (indexing) document_->index.emplace(key, member);
      if (!ok) return false;
      c = skipSpace();
      if (c == '}') return true;
      if (c != ',') return false;
      c = skipSpace();
    }
  }

  bool parseNumber(int first, JsonValue& out) {
    const char* point = std::localeconv()->decimal_point;
    std::string text(1, static_cast<char>(first));
    for (;;) {
      const int c = in_.next();
      if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == 'e' || c == 'E') {
        text.push_back(static_cast<char>(c));
      } else if (c == '.') {
        // The conversion follows the process locale; hand it its own separator.
        text += (point != nullptr && *point != '\0') ? point : ".";
      } else {
        in_.putBack();
        break;
      }
    }
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // strtod has to use up the whole text: 1-2 stops after the 1 and is refused, as is a lone
    // minus.
    if (end != text.c_str() + text.size()) return false;
    // 1e400 is well formed but too large, so it is told apart from bad text by an exception.
    if (std::isinf(value)) throw std::overflow_error("");
    out = JsonValue(value);
    return true;
  }

  bool parseHex4(std::uint32_t& cp) {
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hexDigit(in_.next());
      if (digit < 0) return false;
      cp = cp * 16 + static_cast<std::uint32_t>(digit);
    }
    return true;
  }

  bool parseString(std::string& out) {
    for (;;) {
      const int c = in_.next();
      if (c < 0x20) return false;  // end of input or a control byte
      if (c == '"') return true;
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        continue;
      }
      switch (in_.next()) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!parseHex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (in_.next() != '\\' || in_.next() != 'u' || !parseHex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return false;
            // Each half gives ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp & 0x3FF) << 10) + (low & 0x3FF);
          }
          appendUtf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
  }

  Cursor in_;
  JsonDocument* document_;
};

}  // namespace

bool parseJson(const std::string& text, JsonDocument& document) {
  // Cleared first, so entries from an earlier text cannot survive a failed parse; with empty text,
  // root is left as it was.
  document.index.clear();
  if (text.empty()) return false;
  Parser parser(text.data(), text.data() + text.size(), &document);
  return parser.parseValue(document.root, true, 0);
}

bool parseJsonValue(const std::string& text, JsonValue& value) {
  if (text.empty()) return false;
  // The text ends at its first NUL byte here, unlike in parseJson, which goes by size().
  const std::size_t length = std::strlen(text.c_str());
  Parser parser(text.data(), text.data() + length, nullptr);
  return parser.parseValue(value, false, 0);
}

// ---------------------------------------------------------------------------
// Serializer

namespace {

void appendEscaped(const std::string& text, std::string& sink) {
  static const char* const kHex = "0123456789abcdef";
  sink.push_back('"');
  for (const char ch : text) {
    // As a signed char, UTF-8 bytes from 0x80 up would be negative and fall under the control test
    // below; unsigned, they are copied unchanged.
    const auto byte = static_cast<unsigned char>(ch);
    switch (byte) {
      case '"':
        sink += "\\\"";
        break;
      case '\\':
        sink += "\\\\";
        break;
      case '/':
        sink += "\\/";
        break;
      case 0x08:
        sink += "\\b";
        break;
      case 0x0C:
        sink += "\\f";
        break;
      case 0x0A:
        sink += "\\n";
        break;
      case 0x0D:
        sink += "\\r";
        break;
      case 0x09:
        sink += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          sink += "\\u00";
          sink.push_back(kHex[byte >> 4]);
          sink.push_back(kHex[byte & 0xF]);
        } else {
          sink.push_back(ch);
        }
    }
  }
  sink.push_back('"');
}

}  // namespace

void serializeJson(const JsonValue& value, std::string& sink) {
  switch (value.type()) {
    case JsonType::String:
      appendEscaped(value.get<std::string>(), sink);
      break;
    case JsonType::Array: {
      sink.push_back('[');
      bool first = true;
      for (const JsonValue& element : value.get<JsonArray>()) {
        if (!first) sink.push_back(',');
        first = false;
        serializeJson(element, sink);
      }
      sink.push_back(']');
      break;
    }
    case JsonType::Object: {
      sink.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.get<JsonObject>()) {
        if (!first) sink.push_back(',');
        first = false;
        appendEscaped(key, sink);
        sink.push_back(':');
        serializeJson(member, sink);
      }
      sink.push_back('}');
      break;
    }
    default:
      sink += value.toString();
      break;
  }
}

void serializeJson(const JsonValue& value, std::ostream& sink) {
  std::string text;
  serializeJson(value, text);
  sink.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string toCompactJson(const JsonValue& value) {
  std::string text;
  // A Null at the top gives empty text, which writeTextFile refuses; a Null inside a container is
  // written as null.
  if (!value.isNull()) serializeJson(value, text);
  return text;
}

// ---------------------------------------------------------------------------
// Files and editing

void dropByteOrderMark(std::string& text) {
  // The parser would refuse the mark's first byte as the start of a value.
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
}

std::string readTextFile(const std::filesystem::path& path) {
  if (path.empty()) return {};
  std::ifstream file(path);
  if (!file) return {};
  std::string text;
  std::string line;
  while (std::getline(file, line)) text += line;
  dropByteOrderMark(text);
  // Line breaks and tabs go everywhere, also inside strings, and lines are joined with nothing
  // between them. A missing file and an empty one both give empty text.
  std::erase(text, '\r');
  std::erase(text, '\n');
  std::erase(text, '\t');
  return text;
}

bool writeTextFile(const std::string& text, const std::filesystem::path& path) {
  // Checked before opening, because opening truncates the file.
  if (text.empty() || path.empty()) return false;
  std::ofstream file(path, std::ios::out | std::ios::trunc);
  if (!file) return false;
  file << text << '\n';
  // Buffered data can fail late, on a full disk for example, so the state is read after the flush
  // and again after close.
  file.flush();
  const bool written = file.good();
  file.close();
  return written && !file.fail();
}

bool writeJsonFile(const JsonValue& value, const std::filesystem::path& path) {
  if (value.isNull() || path.empty()) return false;
  return writeTextFile(toCompactJson(value), path);
}

void eraseJsonKey(JsonValue& value, const std::string& key) {
  if (value.isNull()) return;
  value.erase(key);
}

bool setJsonArrayElement(JsonValue& target, std::size_t index, const std::string& key,
                         const JsonValue& element) {
  if (target.isNull()) return false;
  JsonValue& member = target.get<JsonObject>()[key];
  if (member.isNull()) return false;
  JsonArray& array = member.get<JsonArray>();
  // The array is never extended: index 3 in an array of three throws.
  if (index >= array.size()) {
    char message[128];
    std::snprintf(message, sizeof message,
                  "vector::_M_range_check: __n (which is %zu) >= this->size() (which is %zu)",
                  index, array.size());
    throw std::out_of_range(message);
  }
  array[index] = element;
  return true;
}

bool setJsonArray(JsonValue& target, const std::string& key, const JsonArray& elements) {
  if (target.isNull()) return false;
  JsonObject& object = target.get<JsonObject>();
  if (object[key].isNull()) return false;
  // `elements` may be the very member that is about to be erased.
  JsonArray copy(elements);
  object.erase(key);
  for (JsonValue& element : copy) {
    // The first round creates the array and later rounds find it. With no elements the loop does
    // not run and the key stays erased.
    auto [it, created] = object.try_emplace(key, JsonArray{});
    it->second.get<JsonArray>().push_back(std::move(element));
  }
  return true;
}
