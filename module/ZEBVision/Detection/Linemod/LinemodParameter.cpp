/*
 * Registers the detector's settings as command-line options under a common prefix and converts
 * their texts into the fields. Each option has a handler that receives one text at a time and
 * returns false when it cannot be converted; options of several values collect them in a shared
 * list and write the field when the last one arrives. The stream operators for
 * ViewPointDistribution give its option both the text shown and the parsing. The handlers refer to
 * the parameter object itself, so it must stay alive and in place until the parsing is done.
 */
#include "ZEBVision/Detection/Linemod/LinemodParameter.h"

#include <algorithm>
#include <cctype>
#include <istream>
#include <memory>
#include <ostream>
#include <sstream>

#include "config/Format.h"
#include "config/Logger.h"
#include "ZEBVision/Detection/Linemod/OptionConversions.h"

namespace ZEBVision::Linemod {
using namespace options;

// A value outside the two enumerators writes nothing and sets the stream's fail bit.
std::ostream& operator<<(std::ostream& out, ViewPointDistribution distribution) {
  switch (distribution) {
    case ViewPointDistribution::RANDOM:
      return out << "RANDOM";
    case ViewPointDistribution::EVEN:
      return out << "EVEN";
  }
  out.setstate(std::ios::failbit);
  return out;
}

// Reads one word in upper or lower case, so "even" and "EVEN" are the same. An unknown word sets
// the fail bit and leaves the distribution as it was.
std::istream& operator>>(std::istream& in, ViewPointDistribution& distribution) {
  std::string word;
  in >> word;
  // The lambda takes unsigned char because toupper is undefined for negative values, which a plain
  // char can hold.
  std::transform(word.begin(), word.end(), word.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (word == "EVEN") {
    distribution = ViewPointDistribution::EVEN;
  } else if (word == "RANDOM") {
    distribution = ViewPointDistribution::RANDOM;
  } else {
    log(5, "Given view distribution type \"{}\" does not exist!", word);
    in.setstate(std::ios::failbit);
  }
  return in;
}

namespace {

constexpr float kPi = 3.1415927f;

// Used for the options given in degrees but stored in radians: 90 becomes about 1.5708.
float degreesToRadians(float degrees) { return degrees * kPi / 180.0f; }

// Low 32 bits of a long.
bool parseInt32(const std::string& text, std::int32_t& out) {
  long value = 0;
  if (!standardConversion([](const std::string& t) { return std::stol(t); }, text, value))
    return false;
  // Reached after a successful conversion, so a refused text leaves out untouched. Where long has
  // 64 bits, 4294967295 is stored as -1 and 4294967297 as 1.
  out = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
  return true;
}

bool parseUnsignedLong(const std::string& text, unsigned long& out) {
  return standardConversion([](const std::string& t) { return std::stoul(t); }, text, out);
}

bool parseUnsignedLongLong(const std::string& text, unsigned long long& out) {
  return standardConversion([](const std::string& t) { return std::stoull(t); }, text, out);
}

// Values gathered from the texts of one option, converted to float.
struct FloatList {
  // In the order of arrival, which the three-value option below relies on to tell its stride from
  // its bounds.
  std::vector<float> values;
  // A text that cannot be converted adds nothing, so the size counts the good values alone.
  bool add(const std::string& text) {
    float v = 0.0f;
    if (!parseFloat(text, v)) return false;
    values.push_back(v);
    return true;
  }
};

// An option of two values stored ordered, each through `convert`, once both
// are given.
void addOrderedPairOption(CLI::App& app, const std::string& name, const std::string& help,
                          Range<float>& field, float (*convert)(float)) {
  // The handler runs after this function has returned. It holds a copy of the shared pointer,
  // which keeps the list alive between the calls for the first and the second value.
  auto values = std::make_shared<FloatList>();
  // field is captured by reference, so it must outlive the handler.
  addValueOption(app, name, help, "", 2, [&field, values, convert](const std::string& text) {
    if (!values->add(text)) return false;
    // After the first value the field still has its old content, so it does not end up half
    // updated.
    if (values->values.size() == 2) {
      std::sort(values->values.begin(), values->values.end());
      // Sorting comes before the conversion, so convert must keep the order, as both functions
      // passed here do. Elevations given as 30 10 are stored as about 0.1745 and 0.5236.
      field = {convert(values->values[0]), convert(values->values[1])};
    }
    return true;
  });
}

// Fills the convert argument for the radii, which are stored as given.
float unchanged(float value) { return value; }

}  // namespace

// The current field values are formatted into the option texts during this call, so defaults that
// should appear there must be set before it.
void LinemodParameter::init(CLI::App& app, const std::string& prefix) {
  // The dashes belong to the options registered here; the nested parameters at the end get the
  // bare prefix. A prefix of linemod gives --linemod.num_features.
  const std::string base = "--" + prefix;
  // Two values, ordered: unordered radii would break the inside test.
  addOrderedPairOption(app, base + ".rendering_radii",
                       "Minimum and maximum sphere radius. Viewpoints for template generation are "
                       "picked from the sphere.",
                       rendering_radii, unchanged);
  addValueOption(app, base + ".matching_threshold", "", fmt::format("{}", matching_threshold), 1,
                 [this](const std::string& text) { return parseFloat(text, matching_threshold); });
  // The callback can switch the setting on but not off; without the flag the field keeps its
  // value.
  app.add_flag_callback(base + ".write_template_images_to_disk",
                        [this] { write_template_images_to_disk = true; });
  app.add_flag_callback(base + ".display_results", [this] { display_results = true; });
  addValueOption(app, base + ".num_features", "", fmt::format("{}", num_features), 1,
                 [this](const std::string& text) {
                   // Parsed into a local first, so the field changes only after the whole
                   // conversion has succeeded.
                   unsigned long long value = 0;
                   if (!parseUnsignedLongLong(text, value)) return false;
                   num_features = static_cast<std::size_t>(value);
                   return true;
                 });
  // With no seed set the text is empty, which keeps that state apart from a seed of 0.
  addValueOption(app, base + ".seed", "Seed used for random number generators.",
                 seed ? fmt::format("{}", *seed) : "", 1, [this](const std::string& text) {
                   unsigned long value = 0;
                   if (!parseUnsignedLong(text, value)) return false;
                   // Keeps the low 32 bits, so where unsigned long is wider, 4294967296 is stored
                   // as seed 0.
                   seed = static_cast<unsigned int>(value & 0xFFFFFFFFul);
                   return true;
                 });
  addValueOption(app, base + ".max_num_hypotheses_per_class", "",
                 fmt::format("{}", max_num_hypotheses_per_class), 1,
                 [this](const std::string& text) {
                   unsigned long value = 0;
                   if (!parseUnsignedLong(text, value)) return false;
                   max_num_hypotheses_per_class = static_cast<std::size_t>(value);
                   return true;
                 });
  addValueOption(
      app, base + ".desired_T_diag_ratio", "", fmt::format("{}", desired_T_diag_ratio), 1,
      [this](const std::string& text) { return parseFloat(text, desired_T_diag_ratio); });
  // Collects the four responses across the handler's calls, like the lists of the float options.
  auto responseList = std::make_shared<std::vector<unsigned char>>();
  addValueOption(
      app, base + ".responses",
      "Response values for the orientation matching. Must provide 4 values and ensure "
      "values are increased gradually e.g. 0, 0, 3, 4",
      fmt::format("{} {} {} {}", responses[0], responses[1], responses[2], responses[3]), 4,
      [this, responseList](const std::string& text) {
        // Read as a number and then narrowed; extracting an unsigned char directly would take the
        // digit 3 as its character code.
        int value = 0;
        if (!standardConversion([](const std::string& t) { return std::stoi(t); }, text, value))
          return false;
        // Keeps the low 8 bits: 255 stays 255, while 256 becomes 0.
        responseList->push_back(static_cast<unsigned char>(static_cast<unsigned>(value) & 0xFFu));
        // The four values replace the old ones together, so a text refused on the way leaves
        // responses unchanged.
        if (responseList->size() == 4)
          std::copy(responseList->begin(), responseList->end(), responses.begin());
        return true;
      });
  addValueOption(app, base + ".num_templates",
                 "Number of templates that will be generated by the trainer.",
                 fmt::format("{}", num_templates), 1,
                 [this](const std::string& text) { return parseInt32(text, num_templates); });
  // Uses the operator above, so the text shown is a word that the parser accepts.
  std::ostringstream distributionText;
  distributionText << template_distribution;
  addValueOption(app, base + ".template_distribution",
                 "Viewpoint distribution mode for the trainer.", distributionText.str(), 1,
                 [this](const std::string& text) {
                   // The stream is local to the call, so the fail bit set by an unknown word goes
                   // away with it and the earlier distribution stays in force.
                   std::istringstream in(text);
                   in >> template_distribution;  // a wrong word is logged, not refused
                   return true;
                 });
  addValueOption(
      app, base + ".multithread_num_thread",
      "Number of threads to be used for the multithreaded detection mode. Please set 1 for "
      "single threaded mode",
      fmt::format("{}", multithread_num_thread), 1,
      [this](const std::string& text) { return parseInt32(text, multithread_num_thread); });
  addValueOption(app, base + ".multithread_num_batch",
                 "Number of templates consumed by a single-batch process of a thread at a time",
                 fmt::format("{}", multithread_num_batch), 1, [this](const std::string& text) {
                   return parseInt32(text, multithread_num_batch);
                 });
  addOrderedPairOption(
      app, base + ".minmax_elevation",
      "Minimum and maximum elevation angle (in degree) from which viewpoints are sampled. "
      "Expects two values (min max)",
      minmax_elevation, degreesToRadians);
  // Not an ordered pair: sorting all three values would mix the stride with the bounds.
  auto inplane = std::make_shared<FloatList>();
  addValueOption(
      app, base + ".inplane_rotation_range",
      "In-plane rotations (in degree) to sample from each viewpoint. Expects three values "
      "(min max stride). An in-plane rotation of 0 means the original viewpoint is taken",
      "", 3, [this, inplane](const std::string& text) {
        if (!inplane->add(text)) return false;
        if (inplane->values.size() == 3) {
          std::vector<float>& v = inplane->values;
          // Orders the bounds and leaves the stride in third place. For 45 -45 10 the range is
          // stored as about -0.785, 0.785 and 0.1745.
          if (v[1] < v[0]) std::swap(v[0], v[1]);
          inplane_rotation_range = {degreesToRadians(v[0]), degreesToRadians(v[1]),
                                    degreesToRadians(v[2])};
        }
        return true;
      });
  // The nested parameters add their own options to the same app, under prefixes that keep the
  // names apart.
  train.init(app, prefix + ".train");
  test.init(app, prefix + ".test");
}

}  // namespace ZEBVision::Linemod
