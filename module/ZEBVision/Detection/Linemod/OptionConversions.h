#pragma once
// Helpers of the option declarations (init) of the detector's option sets:
// a value option whose texts go through a converter straight into a record,
// and the standard conversions the options use. A converter that refuses a
// text (no number, out of range) fails the parse with CLI11's conversion
// error, which names the option; the field keeps its value.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include <CLI/CLI.hpp>

namespace ZEBVision::Linemod::options {

// `expected` values per occurrence; `convert` sees them one at a time, in
// order, and returns false to refuse one.
inline CLI::Option* addValueOption(CLI::App& app, const std::string& name, const std::string& help,
                                   const std::string& defaultText, int expected,
                                   std::function<bool(const std::string&)> convert) {
  CLI::Option* option = app.add_option(
      name,
      [convert](const CLI::results_t& values) {
        for (const std::string& text : values)
          if (!convert(text)) return false;
        return true;
      },
      help);
  option->expected(expected);
  if (!defaultText.empty()) option->default_str(defaultText);
  return option;
}

// The std::sto* rules: leading blanks skipped, the longest leading number
// taken, trailing text ignored; false for no number or one out of range.
template <typename Convert, typename Out>
bool standardConversion(Convert convert, const std::string& text, Out& out) {
  try {
    out = convert(text);
    return true;
  } catch (const std::logic_error&) {  // std::invalid_argument, std::out_of_range
    return false;
  }
}

inline bool parseFloat(const std::string& text, float& out) {
  return standardConversion([](const std::string& t) { return std::stof(t); }, text, out);
}

inline bool parseBool(const std::string& text) {
  return text == "true" || text == "True" || text == "1";
}

inline std::string boolText(bool value) { return value ? "true" : "false"; }

}  // namespace ZEBVision::Linemod::options
