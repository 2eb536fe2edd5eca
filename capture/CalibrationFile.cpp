#include "capture/CalibrationFile.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/FileSystem.h"
#include "config/Json.h"
#include "config/Format.h"
#include "config/Logger.h"

namespace QUORVIX {
namespace TOOLS {

CalibrationParameters::CalibrationParameters()
    : resolution{*this, "Resolution", {0, 0}, "Resolution"},
      focalLength{*this, "FocalLength", {0.0, 0.0}, "Focal Length"},
      principalPoint{*this, "PrincipalPoint", {0.0, 0.0}, "Principal Point"},
      distortion{*this, "Distortion", {0.0, 0.0, 0.0, 0.0, 0.0}, "Lens distortion"} {}

namespace {

constexpr const char* kNestedObject = "Intrinsic";

// Members named `key` in every object outside arrays, as the parser indexes them.
std::size_t countMembers(const JsonValue& value, const std::string& key) {
  if (!value.is<JsonObject>()) return 0;
  std::size_t count = 0;
  for (const auto& [name, member] : value.get<JsonObject>()) {
    if (name == key) ++count;
    count += countMembers(member, key);
  }
  return count;
}

// The parsed tree keeps one member per name, the index keeps them all: more
// indexed members than tree members means a name repeated within one object.
// The first such name of `object`, or null.
const std::string* repeatedKey(const JsonDocument& document, const JsonObject& object) {
  for (const auto& [name, member] : object)
    if (document.index.count(name) > countMembers(document.root, name)) return &name;
  return nullptr;
}

const JsonValue* member(const JsonObject* object, const std::string& key) {
  if (object == nullptr) return nullptr;
  const auto it = object->find(key);
  return it != object->end() ? &it->second : nullptr;
}

// A value as a line shows it, cut to 40 characters.
std::string shown(const JsonValue& value) {
  std::string text = value.isNull() ? "null" : toCompactJson(value);
  if (text.size() > 40) text = text.substr(0, 37) + "...";
  return text;
}

// A member of `object` whose name differs from `key` only in letter case.
const std::string* caseVariant(const JsonObject* object, const std::string& key) {
  if (object == nullptr) return nullptr;
  auto lower = [](unsigned char c) { return static_cast<char>(std::tolower(c)); };
  for (const auto& [name, value] : *object) {
    (void)value;
    if (name.size() == key.size() && name != key &&
        std::equal(name.begin(), name.end(), key.begin(),
                   [&](char a, char b) { return lower(a) == lower(b); }))
      return &name;
  }
  return nullptr;
}

// Numbers of an array value into `out`; a non-array leaves `out` alone.
// When an element is not a number or fewer than `needed` are given: false,
// with what is wrong in `fault` ("holds 1 number, at least 2 expected").
bool readNumbers(const JsonValue* value, std::size_t needed, std::vector<double>& out,
                 std::string& fault) {
  if (value == nullptr || !value->is<JsonArray>()) return true;
  const JsonArray& array = value->get<JsonArray>();
  if (array.size() < needed) {
    fault = fmt::format("holds {} number{}, at least {} expected", array.size(),
                        array.size() == 1 ? "" : "s", needed);
    return false;
  }
  std::vector<double> numbers;
  numbers.reserve(array.size());
  for (const JsonValue& element : array) {
    if (!element.is<double>()) {
      fault = fmt::format("holds {} as element {}, numbers expected", shown(element),
                          numbers.size() + 1);
      return false;
    }
    numbers.push_back(element.get<double>());
  }
  out = std::move(numbers);
  return true;
}

int truncateToInt(double value) {
  if (value >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (value <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace

bool loadCameraFromCalibrationFile(const std::filesystem::path& path,
                                   ImageSource::CameraModel& camera) {
  std::string reason;
  if (loadCameraFromCalibrationFile(path, camera, reason)) return true;
  ZEBVision::logMessage(5, reason);
  return false;
}

bool loadCameraFromCalibrationFile(const std::filesystem::path& path,
                                   ImageSource::CameraModel& camera, std::string& reason) {
  CalibrationFileNotes notes;
  if (!loadCameraFromCalibrationFile(path, camera, reason, notes)) return false;
  for (const auto& unread : notes.unread) ZEBVision::logMessage(4, notes.file + ": " + unread.what);
  if (!notes.extraCoefficients.empty()) ZEBVision::logMessage(4, notes.extraCoefficients);
  return true;
}

bool loadCameraFromCalibrationFile(const std::filesystem::path& path,
                                   ImageSource::CameraModel& camera, std::string& reason,
                                   CalibrationFileNotes& notes) {
  notes = {};
  const std::string file = fmt::format("Calibration file \"{}\"", path);
  bool regular = false;
  try {
    regular = ZEBVision::isRegularFile(path);
  } catch (...) {
    regular = false;
  }
  if (!regular) {
    reason = file + " does not exist or is no regular file";
    return false;
  }
  JsonDocument document;
  const std::string text = readTextFile(path);
  if (text.empty()) {
    reason = file + " is empty or could not be read";
    return false;
  }
  bool parsed = false;
  try {
    parsed = parseJson(text, document);
  } catch (const std::overflow_error&) {
    reason = file + " holds a number out of the range of doubles";
    return false;
  } catch (...) {
    reason = file + " could not be parsed";
    return false;
  }
  if (!parsed || !document.root.is<JsonObject>()) {
    reason = file + (parsed ? " holds no JSON object" : " is not valid JSON");
    return false;
  }
  const JsonObject& top = document.root.get<JsonObject>();
  const JsonValue* nestedValue = member(&top, kNestedObject);
  const JsonObject* nested = nestedValue != nullptr && nestedValue->is<JsonObject>()
                                 ? &nestedValue->get<JsonObject>()
                                 : nullptr;
  const std::string* repeated = repeatedKey(document, top);
  if (repeated == nullptr && nested != nullptr) repeated = repeatedKey(document, *nested);
  if (repeated != nullptr) {
    reason = fmt::format("{}: \"{}\" is given twice in one object", file, *repeated);
    return false;
  }

  CalibrationParameters table;
  auto lookup = [&](const std::string& key) {
    const JsonValue* value = member(&top, key);
    return value != nullptr ? value : member(nested, key);
  };
  std::vector<double> resolution = {0.0, 0.0};
  struct Field {
    const std::string& key;
    std::size_t needed;
    std::vector<double>& values;
    const char* shape;  // what the key holds
    const char* taken;  // its default
  };
  const Field fields[] = {
      {table.resolution.name, 2, resolution, "[width, height]", "[0, 0]"},
      {table.focalLength.name, 2, table.focalLength.current, "[fx, fy]", "[0, 0]"},
      {table.principalPoint.name, 2, table.principalPoint.current, "[cx, cy]", "[0, 0]"},
      {table.distortion.name, 5, table.distortion.current, "[k1, k2, p1, p2, k3]",
       "[0, 0, 0, 0, 0] (no distortion)"}};
  std::vector<CalibrationFileNotes::Unread> unread;
  for (const Field& field : fields) {
    const JsonValue* value = lookup(field.key);
    std::string fault;
    if (!readNumbers(value, field.needed, field.values, fault)) {
      // Which key, and what it takes: "Distortion" with four numbers is a
      // common slip, and the file is valid JSON.
      reason = fmt::format("{}: \"{}\" {}", file, field.key, fault);
      return false;
    }
    // A key not read keeps its default, which is said: the checks after
    // this could only name the zeros ("focal length 0x0"), and a lens whose
    // distortion is dropped would be taken as free of it.
    if (value == nullptr) {
      const std::string* variant = caseVariant(&top, field.key);
      if (variant == nullptr) variant = caseVariant(nested, field.key);
      const std::string hint =
          variant == nullptr
              ? std::string()
              : fmt::format(" (\"{}\" is not read: key names are case-sensitive, write \"{}\")",
                            *variant, field.key);
      unread.push_back({field.key, fmt::format("no \"{}\" {} found{}, taken as {}", field.key,
                                               field.shape, hint, field.taken)});
    } else if (!value->is<JsonArray>()) {
      const std::string held = value->is<double>()       ? fmt::format("{}", value->get<double>())
                               : value->is<JsonObject>() ? "an object"
                                                         : shown(*value);
      unread.push_back({field.key, fmt::format("\"{}\" holds {}, an array {} expected, taken as {}",
                                               field.key, held, field.shape, field.taken)});
    }
  }
  table.resolution.current = {truncateToInt(resolution[0]), truncateToInt(resolution[1])};
  // The camera model has five coefficients; a file of a richer lens model
  // (OpenCV's rational or thin-prism terms) loses the rest, which is said.
  const auto& all = table.distortion.current;
  std::string extra;
  if (std::any_of(all.begin() + 5, all.end(), [](double v) { return v != 0.0; }))
    extra = fmt::format(
        "{}: only the first five \"Distortion\" coefficients (k1, k2, p1, p2, k3) are used; the "
        "{} after them, not all zero, are ignored",
        file, all.size() - 5);

  const auto& f = table.focalLength.current;
  const auto& c = table.principalPoint.current;
  const auto& d = table.distortion.current;
  camera.width = table.resolution.current[0];
  camera.height = table.resolution.current[1];
  camera.setIntrinsics({f[0], f[1]}, {c[0], c[1]});
  camera.distortion.setCoefficients(d[0], d[1], d[2], d[3], d[4]);
  notes.file = file;
  notes.unread = std::move(unread);
  notes.extraCoefficients = std::move(extra);
  return true;
}

}  // namespace TOOLS
}  // namespace QUORVIX
