/*
 * Exercises declaring, loading, printing and copying with a table that has a parameter of every
 * kind. The load rules are a list of cases: for each one a new table reads a small JSON file from
 * a temporary directory, the return value or exception text is compared, and a check function then
 * inspects the values left behind. Failed loads are also compared by their log line on stdout. The
 * tests of printing, repeated names and copying run without the fixture, so the one among them
 * that loads a file makes and removes its own directory.
 */
#include "config/ParameterTable.h"

#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestDirectory.h"

namespace fs = std::filesystem;

namespace {

// One parameter of every kind, plus switches in the style of an options file.
struct TestTable : ParameterTable {
  // The base part with its map and list is complete before these members are initialised, so they
  // can register themselves through *this. Their order here is the declaration order that
  // copyValuesFrom compares.
  BoolParameter configEnabled{*this, "Config.Enabled", true, "Run at all"};
  BoolParameter trackEnabled{*this, "Track.Enabled", true, "Track"};
  BoolParameter mapEnabled{*this, "Map.Enabled", true, "Map"};
  IntParameter count{*this, "Count", 5, "How many"};
  FloatParameter scale{*this, "Scale", 0.5, "Factor"};
  StringParameter label{*this, "Label", "abc", "Text"};
  // Three values leave room for both a longer and a shorter array in the load cases.
  IntArrayParameter thresholds{*this, "Thresholds", {127, 177, 77}, "Levels"};
  FloatArrayParameter pose{*this, "Pose", {0.1, 0.2}, "Numbers"};
  StringArrayParameter names{*this, "Names", {"x"}, "Words"};
};

void expectDefaults(const TestTable& t) {
  EXPECT_TRUE(t.configEnabled.current);
  EXPECT_TRUE(t.trackEnabled.current);
  EXPECT_TRUE(t.mapEnabled.current);
  EXPECT_EQ(t.count.current, 5);
  EXPECT_EQ(t.scale.current, 0.5);
  EXPECT_EQ(t.label.current, "abc");
  EXPECT_EQ(t.thresholds.current, (std::vector<int>{127, 177, 77}));
  EXPECT_EQ(t.pose.current, (std::vector<double>{0.1, 0.2}));
  EXPECT_EQ(t.names.current, (std::vector<std::string>{"x"}));
}

// Common start of the exception text for a JSON value of the wrong type; a case appends the type
// that was asked for, such as is<double>().
const std::string kMismatch = "\"type mismatch! call is<type>() before get<type>()\" && ";

class ParameterTableTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = zebtest::freshTestDirectory("zeb_params_"); }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path file(const std::string& content, const std::string& name = "params.json") {
    const fs::path path = dir_ / name;
    // The temporary stream is closed at the end of this statement, so the content is written
    // before the path is used. Binary mode keeps line endings such as "\r\n" as given.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  fs::path dir_;
};

// Refused stands for a false return, Throws for a std::runtime_error whose text must match
// exactly.
enum class Outcome { Applied, Refused, Throws };

struct LoadCase {
  std::string name;
  std::string content;
  Outcome outcome;
  std::string error;  // exception text when it throws
  // Runs after the load whatever the outcome, so refusals and exceptions are also checked for the
  // values they leave behind.
  std::function<void(const TestTable&)> check;
};

TEST_F(ParameterTableTest, LoadRulesPerKind) {
  const std::vector<LoadCase> cases = {
      {"TopLevelSwitches", R"({"Config.Enabled": false, "Track.Enabled": false})", Outcome::Applied,
       "",
       [](const TestTable& t) {
         EXPECT_FALSE(t.configEnabled.current);
         EXPECT_FALSE(t.trackEnabled.current);
         // The file does not name this switch, so it keeps its declared value.
         EXPECT_TRUE(t.mapEnabled.current);
       }},
      {"InsideObjectMember", R"({"SLAM": {"Config.Enabled": false, "Track.Enabled": false}})",
       Outcome::Applied, "",
       [](const TestTable& t) {
         // The name of the enclosing object plays no part; the member's own key is what matches
         // the parameter.
         EXPECT_FALSE(t.configEnabled.current);
         EXPECT_FALSE(t.trackEnabled.current);
       }},
      {"DeeplyNested", R"({"a": {"b": {"Count": 7}}})", Outcome::Applied, "",
       [](const TestTable& t) { EXPECT_EQ(t.count.current, 7); }},
      {"InsideArrayNotFound", R"({"list": [{"Config.Enabled": false, "Count": 1}]})",
       Outcome::Applied, "", expectDefaults},
      {"DottedNameIsOneKey", R"({"Config": {"Enabled": false}})", Outcome::Applied, "",
       expectDefaults},
      {"TopLevelArray", R"([{"Count": 1}])", Outcome::Applied, "", expectDefaults},
      {"TopLevelNumber", "42", Outcome::Applied, "", expectDefaults},
      {"EmptyObject", "{ }", Outcome::Applied, "", expectDefaults},
      {"DuplicateInOneObject", R"({"Count": 1, "Count": 2})", Outcome::Refused, "", expectDefaults},
      {"DuplicateAcrossObjects", R"({"Count": 1, "x": {"Count": 2}})", Outcome::Refused, "",
       expectDefaults},
      {"DuplicateOfUnknownKey", R"({"Count": 1, "u": 1, "x": {"u": 2}})", Outcome::Refused, "",
       expectDefaults},
      {"EmptyFile", "", Outcome::Refused, "", expectDefaults},
      {"BlankLines", "\r\n\n\t\n", Outcome::Refused, "", expectDefaults},
      {"SyntaxError", R"({"Count": 1,})", Outcome::Refused, "", expectDefaults},
      {"IntTruncates", R"({"Count": 2.9})", Outcome::Applied, "",
       [](const TestTable& t) { EXPECT_EQ(t.count.current, 2); }},
      {"IntTruncatesNegative", R"({"Count": -2.9})", Outcome::Applied, "",
       [](const TestTable& t) { EXPECT_EQ(t.count.current, -2); }},
      {"IntSaturatesHigh", R"({"Count": 1e10})", Outcome::Applied, "",
       [](const TestTable& t) { EXPECT_EQ(t.count.current, INT_MAX); }},
      {"IntSaturatesLow", R"({"Count": -1e10})", Outcome::Applied, "",
       [](const TestTable& t) { EXPECT_EQ(t.count.current, INT_MIN); }},
      {"IntFromBool", R"({"Count": true})", Outcome::Throws, kMismatch + "is<double>()",
       expectDefaults},
      {"BoolFromNumber", R"({"Map.Enabled": 1})", Outcome::Throws, kMismatch + "is<bool>()",
       expectDefaults},
      {"BoolFromString", R"({"Map.Enabled": "true"})", Outcome::Throws, kMismatch + "is<bool>()",
       expectDefaults},
      {"DoubleFromNumber", R"({"Scale": 3})", Outcome::Applied, "",
       [](const TestTable& t) { EXPECT_EQ(t.scale.current, 3.0); }},
      {"DoubleFromString", R"({"Scale": "3"})", Outcome::Throws, kMismatch + "is<double>()",
       expectDefaults},
      {"StringFromString", R"({"Label": "z\u00e9"})", Outcome::Applied, "",
       [](const TestTable& t) { EXPECT_EQ(t.label.current, "z\xC3\xA9"); }},
      {"StringFromNumber", R"({"Label": 5})", Outcome::Throws, kMismatch + "is<std::string>()",
       expectDefaults},
      {"IntArrayKeepsLength", R"({"Thresholds": [1, 2, 3, 4]})", Outcome::Applied, "",
       [](const TestTable& t) {
         // Three current values meet four in the file: the first three are taken and the 4 is
         // dropped.
         EXPECT_EQ(t.thresholds.current, (std::vector<int>{1, 2, 3}));
       }},
      {"IntArrayTruncatesAndIgnoresExtra", R"({"Thresholds": [1.7, -1.7, 2, "extra"]})",
       Outcome::Applied, "",
       [](const TestTable& t) {
         // 1.7 and -1.7 both lose their fraction toward zero. The fourth element is beyond the
         // current length and is never converted, so its type does not matter.
         EXPECT_EQ(t.thresholds.current, (std::vector<int>{1, -1, 2}));
       }},
      {"IntArrayShorterReplaces", R"({"Thresholds": [9]})", Outcome::Applied, "",
       [](const TestTable& t) { EXPECT_EQ(t.thresholds.current, (std::vector<int>{9})); }},
      {"IntArrayEmptyReplaces", R"({"Thresholds": []})", Outcome::Applied, "",
       [](const TestTable& t) { EXPECT_TRUE(t.thresholds.current.empty()); }},
      {"IntArrayBadElement", R"({"Thresholds": [1, "a", 3]})", Outcome::Throws,
       kMismatch + "is<double>()", expectDefaults},
      {"IntArrayFromNumber", R"({"Thresholds": 5})", Outcome::Applied, "", expectDefaults},
      {"DoubleArrayExact", R"({"Pose": [1, 2.5, 3]})", Outcome::Applied, "",
       [](const TestTable& t) {
         // Float arrays follow the file's length, here growing from two values to three.
         EXPECT_EQ(t.pose.current, (std::vector<double>{1, 2.5, 3}));
       }},
      {"DoubleArrayEmpty", R"({"Pose": []})", Outcome::Applied, "",
       [](const TestTable& t) { EXPECT_TRUE(t.pose.current.empty()); }},
      {"DoubleArrayFromNumber", R"({"Pose": 3})", Outcome::Applied, "", expectDefaults},
      {"DoubleArrayBadElement", R"({"Pose": [1, null]})", Outcome::Throws,
       kMismatch + "is<double>()", expectDefaults},
      {"StringArrayExact", R"({"Names": ["p", "q"]})", Outcome::Applied, "",
       [](const TestTable& t) {
         EXPECT_EQ(t.names.current, (std::vector<std::string>{"p", "q"}));
       }},
      {"StringArrayBadElement", R"({"Names": ["a", 1]})", Outcome::Throws,
       kMismatch + "is<std::string>()", expectDefaults},
      {"StringArrayFromObject", R"({"Names": {"a": "b"}})", Outcome::Applied, "", expectDefaults},
      // Parameters are visited in name order; those before the failing one keep
      // their new values.
      {"ThrowKeepsEarlierValues",
       R"({"Config.Enabled": false, "Label": 5, "Track.Enabled": false})", Outcome::Throws,
       kMismatch + "is<std::string>()",
       [](const TestTable& t) {
         // Label, whose number cannot be read as a string, lies between the two switches in name
         // order: Config.Enabled has already been set to false, while Track.Enabled is not
         // reached.
         EXPECT_FALSE(t.configEnabled.current);
         EXPECT_TRUE(t.trackEnabled.current);
       }},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new table for each case keeps loaded values from leaking into the next one, whose check
    // may expect the defaults.
    TestTable table;
    const fs::path path = file(c.content);
    switch (c.outcome) {
      case Outcome::Applied:
        EXPECT_TRUE(table.loadFromJsonFile(path));
        break;
      case Outcome::Refused:
        EXPECT_FALSE(table.loadFromJsonFile(path));
        break;
      case Outcome::Throws:
        // Caught by hand because the message is compared as well as the type, which EXPECT_THROW
        // alone cannot do.
        try {
          table.loadFromJsonFile(path);
          ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
          EXPECT_EQ(e.what(), c.error);
        }
        break;
    }
    c.check(table);
    // Declared values never change.
    EXPECT_EQ(table.count.defaultValue, 5);
    EXPECT_EQ(table.thresholds.defaultValue, (std::vector<int>{127, 177, 77}));
  }
}

TEST_F(ParameterTableTest, OverflowingNumberChangesNothing) {
  TestTable table;
  // 1e400 is beyond the largest double, about 1.8e308. Config.Enabled comes before Scale in name
  // order and yet stays true, so the exception must leave before any value is applied, unlike a
  // wrong type, which can leave earlier parameters changed.
  EXPECT_THROW(table.loadFromJsonFile(file(R"({"Config.Enabled": false, "Scale": 1e400})")),
               std::overflow_error);
  expectDefaults(table);
}

TEST_F(ParameterTableTest, FailuresAreLoggedWithThePath) {
  struct Case {
    fs::path path;
    std::string line;
  };
  const fs::path missing = dir_ / "missing.json";
  // The files need names of their own: with the default name the second call would overwrite the
  // first file.
  const fs::path broken = file("{", "broken.json");
  // The key a matches no parameter and occurs at two depths; that is enough to refuse the whole
  // file.
  const fs::path twice = file(R"({"a": 1, "b": {"a": 2}})", "twice.json");
  // The directory itself is one of the cases: a path that exists but is not a regular file gets
  // the same message as a missing one.
  const std::vector<Case> cases = {
      {missing, "[warning][ZEBVision][File does not exist " + missing.string() + "]\n"},
      {dir_, "[warning][ZEBVision][File does not exist " + dir_.string() + "]\n"},
      {broken, "[error][ZEBVision][Failed to parse json file from " + broken.string() + "]\n"},
      {twice, "[warning][ZEBVision][Found duplicated keys in JSON file " + twice.string() + "]\n"},
  };
  for (const Case& c : cases) {
    TestTable table;
    ::testing::internal::CaptureStdout();
    const bool loaded = table.loadFromJsonFile(c.path);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(loaded);
    EXPECT_EQ(out, c.line);
    expectDefaults(table);
  }
}

TEST_F(ParameterTableTest, SecondLoadStartsFromCurrentValues) {
  TestTable table;
  ASSERT_TRUE(table.loadFromJsonFile(file(R"({"Count": 8, "Label": "first"})", "one.json")));
  ASSERT_TRUE(table.loadFromJsonFile(file(R"({"Count": 9})", "two.json")));
  EXPECT_EQ(table.count.current, 9);
  // The second file leaves Label out, so the value of the first load survives instead of falling
  // back to "abc".
  EXPECT_EQ(table.label.current, "first");
  // The document holds the latest parse alone: one member, where the first file had two.
  EXPECT_EQ(table.document.root.get<JsonObject>().size(), 1u);
}

TEST(ParameterTablePrint, OneLinePerNameInNameOrder) {
  TestTable table;
  table.count.current = 7;
  // Emptied to show that nothing, not even a space, is printed between the parentheses for an
  // empty array.
  table.pose.current.clear();
  std::ostringstream out;
  EXPECT_EQ(&table.print(out), &out);
  EXPECT_EQ(out.str(),
            "Config.Enabled, TypeBool, default (1), current (1)\n"
            "Count, TypeInt, default (5), current (7)\n"
            "Label, TypeString, default (abc), current (abc)\n"
            "Map.Enabled, TypeBool, default (1), current (1)\n"
            "Names, TypeStringArray, default (x ), current (x )\n"
            "Pose, TypeFloatArray, default (0.1 0.2 ), current ()\n"
            "Scale, TypeFloat, default (0.5), current (0.5)\n"
            "Thresholds, TypeIntArray, default (127 177 77 ), current (127 177 77 )\n"
            "Track.Enabled, TypeBool, default (1), current (1)\n");

  struct Small : ParameterTable {
    BoolParameter enabled{*this, "Config.Enabled", true, ""};
    // A stream's default precision is six significant digits, which shortens this value to 0.61 in
    // the output.
    FloatParameter slope{*this, "Slope", 0.6100000143051147, ""};
  } small;
  std::ostringstream words;
  // print writes with the flags the caller has set, so boolalpha turns the 1 of the earlier output
  // into true.
  words << std::boolalpha;
  small.print(words);
  EXPECT_EQ(words.str(),
            "Config.Enabled, TypeBool, default (true), current (true)\n"
            "Slope, TypeFloat, default (0.61), current (0.61)\n");
}

TEST(ParameterTableRegistry, RepeatedNameReachesOnlyTheLatestParameter) {
  struct Twice : ParameterTable {
    // The two members share a name but differ in kind, so the kind of the map entry tells which of
    // them it points to.
    IntParameter first{*this, "Value", 1, "old"};
    FloatParameter second{*this, "Value", 2.5, "new"};
  } table;
  ASSERT_EQ(table.registry.size(), 1u);
  EXPECT_EQ(table.registry.at("Value").kind(), ParameterKind::Float);
  EXPECT_EQ(table.registry.at("Value").as<FloatParameter>(), &table.second);
  EXPECT_EQ(table.registry.at("Value").as<IntParameter>(), nullptr);
  ASSERT_EQ(table.declarations().size(), 2u);
  // The replaced parameter stays reachable through the declaration list, with its own kind.
  EXPECT_EQ(table.declarations()[0].as<IntParameter>(), &table.first);

  std::ostringstream out;
  table.print(out);
  EXPECT_EQ(out.str(), "Value, TypeFloat, default (2.5), current (2.5)\n");

  const fs::path dir = zebtest::freshTestDirectory("zeb_params_");
  const fs::path path = dir / "repeated.json";
  std::ofstream(path) << R"({"Value": 4.5})";
  EXPECT_TRUE(table.loadFromJsonFile(path));
  fs::remove_all(dir);
  // Loading goes through the map, so the newer parameter alone receives 4.5 and the older one
  // still holds 1.
  EXPECT_EQ(table.first.current, 1);
  EXPECT_EQ(table.second.current, 4.5);
}

TEST(ParameterTableCopy, CopyValuesKeepsOwnRegistry) {
  TestTable source;
  source.count.current = 11;
  source.names.current = {"a", "b"};
  // Both tables start with the same help text, so it is altered here to make the copy visible.
  source.label.help = "changed help";
  TestTable target;
  target.copyValuesFrom(source);
  EXPECT_EQ(target.count.current, 11);
  EXPECT_EQ(target.names.current, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(target.label.help, "changed help");
  // Values were copied, not pointers: the map entry still refers to the target's own member, and
  // writing 12 to it below leaves the source at 11.
  EXPECT_EQ(target.registry.at("Count").as<IntParameter>(), &target.count);
  target.count.current = 12;
  EXPECT_EQ(source.count.current, 11);

  struct Other : ParameterTable {
    // Same name and kind as a member of TestTable, but one declaration against nine, so the list
    // sizes differ. The copy is refused and the target keeps its 12.
    IntParameter count{*this, "Count", 5, ""};
  } other;
  EXPECT_THROW(target.copyValuesFrom(other), std::logic_error);
  EXPECT_EQ(target.count.current, 12);
}

}  // namespace
