/*
 * Checks the JSON layer through its public calls. Parsed values are turned back into text by the
 * compact serializer and compared byte for byte, so a change in number format, escaping or member
 * order can break parser tests as well as serializer tests. A table drives the syntax cases, plain
 * tests cover depth, overflow, indexing, copying and editing, and a fixture gives the file helpers
 * a folder of their own. The last test switches the process-wide numeric locale and therefore
 * gathers its results before asserting on them.
 */
#include "config/Json.h"

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestDirectory.h"

namespace fs = std::filesystem;

namespace {

// One row of the syntax table. The text is a std::string rather than a C string so that a row can
// carry a NUL byte, and `compact` is not looked at when `ok` is false.
struct ParseCase {
  // Becomes the suffix of the generated test's name, so GoogleTest needs it to be unique in the
  // table and free of spaces and punctuation.
  const char* name;
  std::string text;
  bool ok;
  std::string compact;  // serialized result when ok
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failing row would be shown as a dump of its raw bytes.
std::ostream& operator<<(std::ostream& os, const ParseCase& c) { return os << c.name; }

class JsonParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(JsonParseTest, AcceptsOrRejects) {
  const ParseCase& c = GetParam();
  JsonValue value;
  // An ASSERT, because after a wrong result the comparison with `compact` would say nothing
  // useful. Rejected rows end here; the accepted ones go on to the indexing parser.
  ASSERT_EQ(parseJsonValue(c.text, value), c.ok);
  if (c.ok) {
    EXPECT_EQ(toCompactJson(value), c.compact);
    // The indexing parser accepts exactly the same texts.
    JsonDocument document;
    EXPECT_TRUE(parseJson(c.text, document));
    EXPECT_EQ(toCompactJson(document.root), c.compact);
  }
}

// Texts are escaped twice, once for C++ and once for JSON. The surrogate row works out as 0x10000
// + (0x3D << 10) + 0x200 = 0x1F600, which is F0 9F 98 80 in UTF-8. StopsAtNul passes the length 9
// (one digit, the NUL, seven letters), since a plain literal would be cut at the NUL before the
// parser saw it.
const ParseCase kParseCases[] = {
    {"EmptyObject", "{}", true, "{}"},
    {"EmptyObjectWithSpace", "{ \r\n\t }", true, "{}"},
    {"EmptyArray", "[]", true, "[]"},
    {"EmptyArrayWithSpace", "[ \n ]", true, "[]"},
    {"TrailingCommaInArray", "[1,2,]", false, ""},
    {"TrailingCommaInObject", "{\"a\":1,}", false, ""},
    {"MissingColon", "{\"a\" 1}", false, ""},
    {"NumberAsKey", "{1:2}", false, ""},
    {"MissingComma", "[1 2]", false, ""},
    {"UnclosedArray", "[1", false, ""},
    {"TrailingWordsIgnored", "{\"a\":1} and more words", true, "{\"a\":1}"},
    {"TopLevelTrue", "true", true, "true"},
    {"TopLevelNull", " null", true, ""},  // null has no compact text
    {"TopLevelNumber", "42", true, "42"},
    {"TopLevelString", "\"s\"", true, "\"s\""},
    {"Tru", "tru", false, ""},
    {"Nul", "nul", false, ""},
    {"UpperCaseLiteral", "True", false, ""},
    {"LeadingZeros", "007", true, "7"},
    {"TrailingPoint", "1.", true, "1"},
    {"LeadingPoint", "-.5", true, "-0.5"},
    {"Exponent", "2.5E+2", true, "250"},
    {"DanglingExponent", "1e", false, ""},
    {"InnerMinus", "1-2", false, ""},
    {"LoneMinus", "-", false, ""},
    {"Empty", "", false, ""},
    {"OnlySpace", "  \n", false, ""},
    {"StopsAtNul", std::string("1\0garbage", 9), true, "1"},
    {"EscapeE9", "\"\\u00e9\"", true, "\"\xC3\xA9\""},
    {"EscapeUpperHex", "\"\\u00E9\"", true, "\"\xC3\xA9\""},
    {"EscapeThreeBytes", "\"\\u20ac\"", true, "\"\xE2\x82\xAC\""},
    {"SurrogatePair", "\"\\ud83d\\ude00\"", true, "\"\xF0\x9F\x98\x80\""},
    {"LoneLowSurrogate", "\"\\udc00\"", false, ""},
    {"LoneHighSurrogate", "\"\\ud83d\"", false, ""},
    {"HighSurrogateThenText", "\"\\ud83dxx\"", false, ""},
    {"HighSurrogateThenBmp", "\"\\ud83d\\u0041\"", false, ""},
    {"ShortEscape", "\"\\u12\"", false, ""},
    {"NonHexEscape", "\"\\u00g0\"", false, ""},
    {"UnknownEscape", "\"\\x\"", false, ""},
    {"NamedEscapes", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", true, "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\""},
    {"EscapedNul", "\"a\\u0000b\"", true, "\"a\\u0000b\""},
    {"RawTab", "\"a\tb\"", false, ""},
    {"RawLineFeed", "\"a\nb\"", false, ""},
    {"HighBytesPassThrough", "\"\xFF\x80\"", true, "\"\xFF\x80\""},
    {"Unterminated", "\"abc", false, ""},
    {"Nested", "{\"a\":[{\"b\":[]},{}],\"c\":{\"d\":null}}", true,
     "{\"a\":[{\"b\":[]},{}],\"c\":{\"d\":null}}"},
};

INSTANTIATE_TEST_SUITE_P(Texts, JsonParseTest, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JsonParse, NestingDepthIsBounded) {
  // Builds balanced brackets: nested(3) is "[[[]]]". The two calls below thus differ in depth
  // alone, 512 against 513, and pin the bound as inclusive.
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  JsonValue value;
  EXPECT_TRUE(parseJsonValue(nested(kMaxJsonDepth), value));
  EXPECT_FALSE(parseJsonValue(nested(kMaxJsonDepth + 1), value));
  // Far past the bound: a syntax error, not a stack overflow.
  JsonDocument document;
  std::string objects;
  // Nothing is closed, so the text is invalid at whatever bound; the point is that the call
  // returns at all. Objects are used here because the bound has to count them as well as arrays.
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  EXPECT_FALSE(parseJson(objects, document));
}

TEST(JsonParse, OverflowingNumberThrowsWithEmptyMessage) {
  // The third text puts the number inside an object inside an array, so the exception must also
  // get out through nested levels and not be turned into a false result.
  for (const std::string text : {"1e400", "-1e400", "[1,{\"a\":1e400}]"}) {
    SCOPED_TRACE(text);
    JsonValue value;
    try {
      parseJsonValue(text, value);
      // Reached only if the parse returned. The try block stands in for EXPECT_THROW because the
      // message has to be examined too.
      ADD_FAILURE() << "no exception";
    } catch (const std::overflow_error& e) {
      EXPECT_STREQ(e.what(), "");
    }
    JsonDocument document;
    EXPECT_THROW(parseJson(text, document), std::overflow_error);
  }
  // Underflow is no error.
  JsonValue tiny;
  // 1e-400 lies below the smallest positive double (about 4.9e-324), so it rounds to zero, which
  // is finite and can be stored.
  ASSERT_TRUE(parseJsonValue("1e-400", tiny));
  EXPECT_EQ(tiny.get<double>(), 0.0);
}

TEST(JsonValue, NonFiniteNumbersAreRefused) {
  for (double bad :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    try {
      JsonValue value(bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const std::overflow_error& e) {
      EXPECT_STREQ(e.what(), "");
    }
  }
}

TEST(JsonParse, RepeatedKeyKeepsLastValueButIndexesBoth) {
  const std::string text = "{\"a\":1,\"a\":2}";
  JsonValue value;
  ASSERT_TRUE(parseJsonValue(text, value));
  ASSERT_EQ(value.get<JsonObject>().size(), 1u);
  EXPECT_EQ(value.get<JsonObject>().at("a").get<double>(), 2.0);

  JsonDocument document;
  ASSERT_TRUE(parseJson(text, document));
  ASSERT_EQ(document.index.count("a"), 2u);
  // A multimap keeps equal keys in insertion order, so the range runs in parse order: 1, then 2.
  // For a repeated key find() therefore gives 1 while the root object holds 2.
  auto range = document.index.equal_range("a");
  EXPECT_EQ(range.first->second.get<double>(), 1.0);
  EXPECT_EQ(std::next(range.first)->second.get<double>(), 2.0);
  EXPECT_EQ(document.find("a")->get<double>(), 1.0);
  EXPECT_EQ(document.find("b"), nullptr);
}

TEST(JsonParse, IndexHoldsObjectMembersAtAnyDepthButNotInsideArrays) {
  JsonDocument document;
  ASSERT_TRUE(parseJson("{\"g\":{\"x\":1},\"l\":[{\"y\":2}]}", document));
  std::vector<std::string> keys;
  // Iteration follows key order, not parse order, which is why "x" comes last although it was
  // parsed first. "y" is absent because its object sits in an array, while "l", which holds that
  // array, is indexed whole.
  for (const auto& entry : document.index) keys.push_back(entry.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"g", "l", "x"}));
  EXPECT_EQ(toCompactJson(*document.find("g")), "{\"x\":1}");
  EXPECT_EQ(toCompactJson(*document.find("l")), "[{\"y\":2}]");

  // A nested member enters the index before the member that holds it.
  ASSERT_TRUE(parseJson("{\"k\":{\"k\":5}}", document));
  ASSERT_EQ(document.index.count("k"), 2u);
  EXPECT_EQ(document.find("k")->get<double>(), 5.0);

  // Top-level arrays and scalars index nothing; each parse starts afresh.
  for (const char* text : {"[{\"a\":1}]", "3", "{}"}) {
    // The document is reused on purpose: it still holds the two "k" entries on the first round, so
    // the index is empty only if parseJson clears it.
    ASSERT_TRUE(parseJson(text, document)) << text;
    EXPECT_TRUE(document.index.empty()) << text;
  }
  EXPECT_FALSE(parseJson("", document));
  EXPECT_TRUE(document.index.empty());
}

TEST(JsonParse, FailureKeepsWhatWasBuilt) {
  JsonDocument document;
  // The literal of "b" is cut short, yet "b" is counted in the index below. Finding a key there is
  // no proof that its value was read completely; the returned bool has to be checked first.
  EXPECT_FALSE(parseJson("{\"a\":1,\"b\":tru}", document));
  EXPECT_EQ(document.root.get<JsonObject>().at("a").get<double>(), 1.0);
  EXPECT_EQ(document.index.count("a"), 1u);
  EXPECT_EQ(document.index.count("b"), 1u);
}

TEST(JsonSerialize, MembersInByteOrderAndSlashEscaped) {
  JsonValue value;
  ASSERT_TRUE(parseJsonValue("{\"b\":1,\"a\":[true,null,\"q/\"]}", value));
  const std::string expected = "{\"a\":[true,null,\"q\\/\"],\"b\":1}";
  EXPECT_EQ(toCompactJson(value), expected);
  // The string sink is appended to, not cleared, so a caller can build a larger text around the
  // JSON.
  std::string sink = "prefix:";
  serializeJson(value, sink);
  EXPECT_EQ(sink, "prefix:" + expected);
  std::ostringstream stream;
  serializeJson(value, stream);
  EXPECT_EQ(stream.str(), expected);

  // Keys compare as unsigned bytes, a prefix first.
  JsonObject object;
  // 0xC3 is 195 as an unsigned byte and sorts after the letters; as a signed char it would be
  // negative and come first. Upper-case "B" (66) precedes "a" (97).
  for (const char* key : {"\xC3", "ab", "a", "B"}) object.emplace(key, JsonValue(true));
  EXPECT_EQ(toCompactJson(JsonValue(object)), "{\"B\":true,\"a\":true,\"ab\":true,\"\xC3\":true}");
}

TEST(JsonSerialize, NumberAndStringBytes) {
  // The expected texts carry up to 17 significant digits with trailing zeros dropped, enough to
  // read back the same double. That is why 0.1 shows a final 1 while 0.5 stays short. Negative
  // zero keeps its sign, and 2^53 is still written without an exponent.
  const std::vector<std::pair<double, std::string>> numbers = {
      {3, "3"},
      {0.5, "0.5"},
      {0.1, "0.10000000000000001"},
      {1e300, "1.0000000000000001e+300"},
      {-0.0, "-0"},
      {-42, "-42"},
      {9007199254740991.0, "9007199254740991"},
      {9007199254740992.0, "9007199254740992"},
      {-2.5, "-2.5"},
  };
  for (const auto& [number, text] : numbers) {
    EXPECT_EQ(toCompactJson(JsonValue(number)), text);
    EXPECT_EQ(JsonValue(number).toString(), text);
  }
  // 0x7F is escaped although JSON allows it raw. A lone 0xC3, an incomplete UTF-8 sequence, passes
  // through unchanged: the serializer does not validate encoding.
  const std::vector<std::pair<std::string, std::string>> strings = {
      {"\x01", "\"\\u0001\""},
      {"\x7F", "\"\\u007f\""},
      {"\x1F", "\"\\u001f\""},
      {"\xC3", "\"\xC3\""},
      {std::string("\0", 1), "\"\\u0000\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {"a\"b\\c/", "\"a\\\"b\\\\c\\/\""},
  };
  for (const auto& [bytes, text] : strings) EXPECT_EQ(toCompactJson(JsonValue(bytes)), text);
}

TEST(JsonValue, ToStringAndEmptyCompactText) {
  EXPECT_EQ(JsonValue().toString(), "null");
  EXPECT_EQ(JsonValue(true).toString(), "true");
  EXPECT_EQ(JsonValue(false).toString(), "false");
  EXPECT_EQ(JsonValue("a\"b").toString(), "a\"b");
  EXPECT_EQ(JsonValue(JsonArray{}).toString(), "array");
  EXPECT_EQ(JsonValue(JsonObject{}).toString(), "object");
  // Only a null at the top gives empty text; inside a container it is written out, as the next
  // line shows.
  EXPECT_EQ(toCompactJson(JsonValue()), "");
  EXPECT_EQ(toCompactJson(JsonValue(JsonArray{JsonValue()})), "[null]");
}

TEST(JsonValue, GetOfWrongKindThrowsFixedMessage) {
  const std::string prefix = "\"type mismatch! call is<type>() before get<type>()\" && ";
  const JsonValue value("text");
  // Turns the outcome into a string, so a call that fails to throw shows up as an ordinary
  // mismatch against "no exception".
  const auto message = [](auto&& call) -> std::string {
    try {
      call();
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "no exception";
  };
  EXPECT_EQ(message([&] { value.get<bool>(); }), prefix + "is<bool>()");
  EXPECT_EQ(message([&] { value.get<double>(); }), prefix + "is<double>()");
  EXPECT_EQ(message([&] { JsonValue(1).get<std::string>(); }), prefix + "is<std::string>()");
  EXPECT_EQ(message([&] { value.get<JsonArray>(); }), prefix + "is<array>()");
  EXPECT_EQ(message([&] { value.get<JsonObject>(); }), prefix + "is<object>()");
  EXPECT_EQ(value.get<std::string>(), "text");
  EXPECT_TRUE(value.is<std::string>());
  EXPECT_FALSE(value.is<double>());
}

TEST(JsonValue, CopiesAreDeepAndSelfAssignmentIsSafe) {
  JsonValue original;
  ASSERT_TRUE(parseJsonValue("{\"a\":{\"b\":[1,\"x\"]},\"c\":2}", original));
  JsonValue copy = original;
  // The edit goes three levels down, because a copy that shared any nested payload would change
  // the original as well.
  copy.get<JsonObject>().at("a").get<JsonObject>().at("b").get<JsonArray>()[1] = JsonValue("y");
  EXPECT_EQ(toCompactJson(original), "{\"a\":{\"b\":[1,\"x\"]},\"c\":2}");

  // Source and target are the same object here, so an assignment that released the old payload
  // before copying would read freed memory.
  const JsonValue& self = copy;
  copy = self;
  EXPECT_EQ(toCompactJson(copy), "{\"a\":{\"b\":[1,\"y\"]},\"c\":2}");
  // Assigning a value its own member replaces it by that member.
  copy = copy.get<JsonObject>().at("a");
  EXPECT_EQ(toCompactJson(copy), "{\"b\":[1,\"y\"]}");
  // The source lives inside the payload being replaced. Its array must be taken out before the old
  // object is destroyed, or it would be destroyed along with it.
  copy = std::move(copy.get<JsonObject>().at("b"));
  EXPECT_EQ(toCompactJson(copy), "[1,\"y\"]");
}

TEST(JsonEdit, EraseAndArrayHelpers) {
  JsonValue nullValue;
  // Erasing from null must leave it null, not turn it into an empty object.
  eraseJsonKey(nullValue, "a");
  EXPECT_TRUE(nullValue.isNull());
  EXPECT_FALSE(setJsonArrayElement(nullValue, 0, "a", JsonValue(1)));
  EXPECT_FALSE(setJsonArray(nullValue, "a", {JsonValue(1)}));
  JsonValue number(1);
  EXPECT_THROW(eraseJsonKey(number, "a"), std::runtime_error);

  JsonValue doc;
  ASSERT_TRUE(parseJsonValue("{\"arr\":[1,2],\"n\":null,\"s\":\"t\"}", doc));
  eraseJsonKey(doc, "s");
  eraseJsonKey(doc, "missing");
  EXPECT_EQ(toCompactJson(doc), "{\"arr\":[1,2],\"n\":null}");

  EXPECT_TRUE(setJsonArrayElement(doc, 1, "arr", JsonValue("z")));
  EXPECT_EQ(toCompactJson(doc), "{\"arr\":[1,\"z\"],\"n\":null}");
  try {
    // Index 2 equals the size, the first position past the end: the helper replaces elements and
    // does not append.
    setJsonArrayElement(doc, 2, "arr", JsonValue(0));
    ADD_FAILURE() << "no exception";
  } catch (const std::out_of_range& e) {
    // This is libstdc++'s wording for a failed vector range check, so the comparison is tied to
    // that standard library.
    EXPECT_STREQ(e.what(), "vector::_M_range_check: __n (which is 2) >= this->size() (which is 2)");
  }
  EXPECT_FALSE(setJsonArrayElement(doc, 0, "n", JsonValue(0)));
  // A missing member is created as null on the way.
  EXPECT_FALSE(setJsonArrayElement(doc, 0, "new", JsonValue(0)));
  EXPECT_TRUE(doc.get<JsonObject>().at("new").isNull());
  // The call above returned false but still changed the object. Without this erase the full-text
  // comparisons below would see an extra "new":null.
  doc.erase("new");

  EXPECT_FALSE(setJsonArray(doc, "n", {JsonValue(1)}));
  EXPECT_TRUE(setJsonArray(doc, "arr", {JsonValue(true), JsonValue("q")}));
  EXPECT_EQ(toCompactJson(doc), "{\"arr\":[true,\"q\"],\"n\":null}");
  // Elements taken from the member being replaced.
  EXPECT_TRUE(setJsonArray(doc, "arr", doc.get<JsonObject>().at("arr").get<JsonArray>()));
  // The argument was a reference to the very array held by `doc`, so its elements have to be
  // copied before the old member is let go; otherwise this text would not come back unchanged.
  EXPECT_EQ(toCompactJson(doc), "{\"arr\":[true,\"q\"],\"n\":null}");
  // An empty list removes the member instead of storing "[]".
  EXPECT_TRUE(setJsonArray(doc, "arr", {}));
  EXPECT_EQ(toCompactJson(doc), "{\"n\":null}");

  JsonValue notArray;
  ASSERT_TRUE(parseJsonValue("{\"a\":1}", notArray));
  // A member that is present but neither null nor an array throws, unlike a missing or null one,
  // which gives false.
  EXPECT_THROW(setJsonArrayElement(notArray, 0, "a", JsonValue(0)), std::runtime_error);
}

// GoogleTest builds a new fixture object for each test and calls TearDown even when an ASSERT
// ended the body early, so the folder does not outlive its test.
class JsonFileTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = zebtest::freshTestDirectory("zeb_json_"); }
  void TearDown() override { fs::remove_all(dir_); }

  void writeRaw(const fs::path& path, const std::string& bytes) {
    // Binary mode keeps CR LF as given. The temporary stream is closed at the end of the
    // statement, so the bytes are on file before a test reads them back.
    std::ofstream(path, std::ios::binary) << bytes;
  }
  std::string readRaw(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
};

TEST_F(JsonFileTest, ReadJoinsLinesAndDropsBreaksAndTabs) {
  // Joining happens before any parsing: "12\n34" becomes the single number text 1234, and a raw
  // tab inside a string, which the parser would reject, is gone by the time it looks.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"a\":\r\n\"b\"}\r\n", "{\"a\":\"b\"}"},
      {"{\"a\":\"x\ty\"}", "{\"a\":\"xy\"}"},
      {"12\n34", "1234"},
      {"last line without break", "last line without break"},
      {"\n\r\n\t\n", ""},
      {"a\rb", "ab"},
      // A leading byte order mark (Windows editors save UTF-8 with one) is
      // no part of the text; one further on is kept.
      {"\xEF\xBB\xBF{\"a\":1}\r\n", "{\"a\":1}"},
      {"\xEF\xBB\xBF", ""},
      {"{\"a\":\"\xEF\xBB\xBF\"}", "{\"a\":\"\xEF\xBB\xBF\"}"},
  };
  const fs::path file = dir_ / "in.json";
  for (const auto& [bytes, expected] : cases) {
    writeRaw(file, bytes);
    EXPECT_EQ(readTextFile(file), expected);
  }
  writeRaw(file, "{\"a\":\r\n1}\r\n");
  JsonDocument document;
  EXPECT_TRUE(parseJson(readTextFile(file), document));

  EXPECT_EQ(readTextFile(dir_ / "missing.json"), "");
  EXPECT_EQ(readTextFile(""), "");
  EXPECT_EQ(readTextFile(dir_), "");
  // A missing file reads as empty text, and empty text is a syntax error, so callers that chain
  // the two calls see a plain false.
  EXPECT_FALSE(parseJson(readTextFile(dir_ / "missing.json"), document));
}

TEST_F(JsonFileTest, WritersReportEveryFailure) {
  const fs::path file = dir_ / "out.json";
  EXPECT_TRUE(writeTextFile("hello", file));
  EXPECT_EQ(readRaw(file), "hello\n");
  // The second text is shorter than the first, so leftover bytes would show if the file were not
  // truncated.
  EXPECT_TRUE(writeTextFile("hi", file));
  EXPECT_EQ(readRaw(file), "hi\n");
  EXPECT_FALSE(writeTextFile("", file));
  EXPECT_FALSE(writeTextFile("x", ""));
  // Parent folders are not created; the caller has to make them first.
  EXPECT_FALSE(writeTextFile("x", dir_ / "no" / "such" / "folder.txt"));
  EXPECT_FALSE(writeTextFile("x", dir_));

  JsonValue value;
  ASSERT_TRUE(parseJsonValue("{\"b\":[1, 2],\"a\":\"s\"}", value));
  EXPECT_TRUE(writeJsonFile(value, file));
  EXPECT_EQ(readRaw(file), "{\"a\":\"s\",\"b\":[1,2]}\n");
  const fs::path none = dir_ / "null.json";
  EXPECT_FALSE(writeJsonFile(JsonValue(), none));
  // The null value has to be refused before the file is opened, or an empty file would be left
  // behind.
  EXPECT_FALSE(fs::exists(none));
  EXPECT_FALSE(writeJsonFile(value, ""));
  EXPECT_FALSE(writeJsonFile(value, dir_ / "no" / "x.json"));
}

// A process whose numeric locale writes a decimal comma still reads and
// writes JSON numbers with a point. The locale is built into a per-test
// folder (localedef needs no root with an output path; LOCPATH finds it).
TEST(JsonNumbers, DecimalCommaLocaleKeepsThePoint) {
  const std::filesystem::path dir = zebtest::freshTestDirectory("zeb_json_locale_");
  const std::string command =
      "localedef -i de_DE -f UTF-8 '" + (dir / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
  // A system without localedef or the de_DE sources skips the test instead of failing it.
  // GTEST_SKIP returns at once, so the folder is removed first.
  if (std::system(command.c_str()) != 0) {
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << "localedef could not build de_DE.UTF-8";
  }
  ::setenv("LOCPATH", dir.c_str(), 1);
  // LOCPATH matters only while setlocale loads the data, so it is unset right after. LC_NUMERIC
  // alone is switched, leaving the other categories as they were.
  const bool switched = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  ::unsetenv("LOCPATH");
  if (!switched) {
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << "the built locale could not be used";
  }
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");
  JsonValue value;
  const bool parsed = parseJsonValue("[2.25, -0.5e1]", value);
  // Parsing and writing both run under the comma locale, but their results are only stored. The
  // locale and the folder are dealt with before the assertions, since a failing ASSERT would leave
  // the function.
  const std::string written = parsed ? toCompactJson(value) : std::string();
  std::setlocale(LC_NUMERIC, "C");
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(parsed);
  // With a decimal comma the first number would come out as 2,25, which JSON reads as two
  // elements. -0.5e1 is -5, so the exponent is covered too.
  EXPECT_EQ(written, "[2.25,-5]");
}

}  // namespace
