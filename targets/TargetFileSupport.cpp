/*
 * Guards the reading and writing of target files. On reading, readMetadataText loads a JSON file
 * and refuses what the parser cannot take; checkJsonMembers then compares the record in such a
 * text with the members a reader expects and names the first that does not fit. Failures there
 * come out as cereal::Exception with the path in front. On writing, saveStagedFiles creates the
 * folder, lets a callback stage the files, commits them together and undoes its work on failure,
 * reporting by return value and log.
 */
#include "targets/TargetFileSupport.h"

#include <fstream>
#include <iterator>
#include <system_error>

// cereal's archive first: it sets the parse flags and assertions of its
// rapidjson, which the check below must share.
#include <cereal/archives/json.hpp>
#include <fmt/format.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "config/Json.h"
#include "config/Logger.h"
#include "config/StagedFiles.h"
#include "targets/TargetFileNames.h"

namespace ZEBSDK::detail {
namespace {

constexpr std::uintmax_t kMaxMetadataBytes = 16u << 20;
constexpr int kMaxJsonDepth = 32;
// Longer number texts (hundreds of digits) make the JSON parser's exact
// number conversion read outside its power table; the writer never needs
// more than 25 characters.
constexpr std::size_t kMaxNumberLength = 64;

bool isNumberCharacter(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E';
}

// Throws when the text nests too deeply or holds an overlong number.
void checkStructure(const std::string& text, const std::filesystem::path& path) {
  // One pass over the characters with no parsing, so deep nesting costs no stack here. The depth
  // may fall below 0 on stray closing brackets; the parser reports those later.
  int depth = 0;
  std::size_t numberLength = 0;
  bool inString = false, escaped = false;
  for (const char c : text) {
    // Brackets and digits inside a string are text and must not count. The character after a
    // backslash is skipped, so \" does not end the string.
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    // Counts a run of number characters and falls back to 0 at the first other one: 64 in a row
    // pass, the 65th throws.
    numberLength = isNumberCharacter(c) ? numberLength + 1 : 0;
    if (numberLength > kMaxNumberLength)
      throw cereal::Exception(
          fmt::format("{}: a number of more than {} characters", path.string(), kMaxNumberLength));
    if (c == '"')
      inString = true;
    else if (c == '{' || c == '[')
      ++depth;
    else if (c == '}' || c == ']')
      --depth;
    if (depth > kMaxJsonDepth)
      throw cereal::Exception(fmt::format("{}: JSON nested too deeply", path.string()));
  }
}

// A value as the file writes it, cut short when long.
std::string valueText(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  // Without the NaN and Inf flag the writer would stop at such a value and leave the message
  // without it.
  rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>,
                    rapidjson::CrtAllocator, rapidjson::kWriteNanAndInfFlag>
      writer(buffer);
  value.Accept(writer);
  std::string text(buffer.GetString(), buffer.GetSize());
  constexpr std::size_t kLongest = 40;
  if (text.size() > kLongest) text = text.substr(0, kLongest) + "...";
  return text;
}

// What a member of `kind` must hold, said for `value` (a whole number out of
// range is told the range).
const char* kindProblem(const rapidjson::Value& value, JsonKind kind) {
  // Separates a whole number out of range from a value that is not whole: for WholeNumber,
  // 3000000000 is told the range, while 2.5 is told that a whole number is wanted. 5.0 is parsed
  // as a floating-point value and counts as not whole.
  const bool whole = value.IsInt64() || value.IsUint64();
  switch (kind) {
    case JsonKind::Text:
      return value.IsString() ? nullptr : "text (a JSON string)";
    case JsonKind::Number:
      return value.IsNumber() ? nullptr : "a number";
    case JsonKind::WholeNumber:
      if (value.IsInt()) return nullptr;
      return whole ? "a whole number from -2147483648 to 2147483647" : "a whole number";
    case JsonKind::Count:
      if (value.IsUint64()) return nullptr;
      return whole ? "a whole number of 0 or more" : "a whole number";
    case JsonKind::AtomicCount:
      if (value.IsObject()) {
        const auto it = value.FindMember("atomic_data");
        if (it != value.MemberEnd() && it->value.IsUint64()) return nullptr;
      }
      return "an object {\"atomic_data\": a whole number of 0 or more}";
  }
  return nullptr;
}

std::string ordinal(std::size_t n) {
  // The last two digits are looked at first, because 11 to 13 take "th": 1st, 11th, 22nd, 113th.
  const std::size_t tens = n % 100, ones = n % 10;
  const char* suffix = (tens >= 11 && tens <= 13) ? "th"
                       : ones == 1                ? "st"
                       : ones == 2                ? "nd"
                       : ones == 3                ? "rd"
                                                  : "th";
  return fmt::format("{}{}", n, suffix);
}

}  // namespace

void checkJsonMembers(const std::string& text, const std::filesystem::path& path,
                      std::span<const JsonMember> members, MemberOrder order) {
  const auto refuse = [&](const std::string& reason) {
    throw cereal::Exception(fmt::format("{}: {}", path.string(), reason));
  };
  rapidjson::Document document;
  document.Parse<rapidjson::kParseFullPrecisionFlag | rapidjson::kParseNanAndInfFlag>(text.c_str(),
                                                                                      text.size());
  if (document.HasParseError()) refuse("not valid JSON");
  // The order matters: the first member may be looked at only when the root is an object with at
  // least one.
  if (!document.IsObject() || document.MemberCount() == 0 ||
      !document.MemberBegin()->value.IsObject())
    refuse("the root holds no record (an object under its first member)");
  // The key of that first member is not looked at. The reference points into document, which lives
  // to the end of the function.
  const rapidjson::Value& record = document.MemberBegin()->value;
  const auto wrongKind = [&](const std::string& who, const rapidjson::Value& value, JsonKind kind) {
    if (const char* expected = kindProblem(value, kind))
      refuse(fmt::format("{} holds {} where {} is expected", who, valueText(value), expected));
  };
  if (order == MemberOrder::ByName) {
    // Follows the order of the list, so its first misfit is the one reported; further members of
    // the record are ignored.
    for (const JsonMember& member : members) {
      const auto it = record.FindMember(member.key);
      if (it == record.MemberEnd()) refuse(fmt::format("\"{}\" is missing", member.key));
      wrongKind(fmt::format("\"{}\"", member.key), it->value, member.kind);
    }
    return;
  }
  const auto known = [&](const std::string& key) {
    for (const JsonMember& member : members)
      if (key == member.key) return true;
    return false;
  };
  auto it = record.MemberBegin();
  // For the expected members A, B the record {B, A} is refused at the 1st, since B belongs
  // elsewhere; {X, B} passes with X read as A, provided its value has A's kind. Members after the
  // last expected one are ignored.
  for (std::size_t i = 0; i < members.size(); ++i, ++it) {
    const JsonMember& member = members[i];
    if (it == record.MemberEnd())
      refuse(fmt::format(
          "members are read by position: it holds {}, where \"{}\" is the {} of {} members",
          record.MemberCount(), member.key, ordinal(i + 1), members.size()));
    const std::string key(it->name.GetString(), it->name.GetStringLength());
    if (key != member.key && known(key))
      refuse(
          fmt::format("members are read by position: the {} member is \"{}\" where \"{}\" "
                      "belongs",
                      ordinal(i + 1), key, member.key));
    wrongKind(key == member.key ? fmt::format("\"{}\"", key)
                                : fmt::format("the {} member \"{}\" (read as \"{}\")",
                                              ordinal(i + 1), key, member.key),
              it->value, member.kind);
  }
}

std::string readMetadataText(const std::filesystem::path& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  // The error is looked at first, as the size then means nothing; the limit is applied before the
  // text is loaded into memory.
  if (error || size > kMaxMetadataBytes)
    throw cereal::Exception(fmt::format("{}: cannot be read or is too large", path.string()));
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw cereal::Exception(fmt::format("{}: cannot be read", path.string()));
  // cereal's reader stops at a byte order mark (a file edited and saved on Windows).
  dropByteOrderMark(text);
  // Comes before the parse below because it keeps from the parser the nesting and the numbers it
  // cannot take.
  checkStructure(text, path);
  // cereal reads on from a document that failed to parse and reports only
  // a failed internal assertion; say what is wrong and where.
  rapidjson::Document document;
  document.Parse(text.c_str(), text.size());
  if (document.HasParseError())
    throw cereal::Exception(fmt::format("{}: not valid JSON: {} (at byte {})", path.string(),
                                        rapidjson::GetParseError_En(document.GetParseError()),
                                        document.GetErrorOffset()));
  if (!document.IsObject() && !document.IsArray())
    throw cereal::Exception(fmt::format("{}: holds no JSON object", path.string()));
  return text;
}

void requireSafeStoredName(const std::string& name, const std::filesystem::path& path) {
  if (!isSafeTargetName(name))
    throw cereal::Exception(
        fmt::format("{}: the stored target name \"{}\" is not a valid name", path.string(), name));
}

bool prepareFolder(const std::filesystem::path& folder, bool& created, std::error_code& error) {
  // create_directories returns false without an error when the folder was already there, so
  // created stays false and a later cleanup leaves that folder alone.
  created = std::filesystem::create_directories(folder, error);
  if (error) return false;
  return std::filesystem::is_directory(folder, error);
}

void removeFolderIfCreated(const std::filesystem::path& folder, bool created) {
  std::error_code ignored;
  if (created) std::filesystem::remove(folder, ignored);  // only an empty folder goes
}

bool saveStagedFiles(const std::filesystem::path& folder,
                     const std::function<bool(ZEBVision::StagedFiles&)>& write,
                     std::string* failure) {
  std::string reason;
  bool created = false;
  std::error_code folderError;
  if (!prepareFolder(folder, created, folderError)) {
    reason = fmt::format("cannot create the folder {}: {}", folder.string(),
                         folderError ? folderError.message() : "a file is in the way");
  } else {
    ZEBVision::StagedFiles files;
    try {
      if (!write(files))
        reason = fmt::format("a file in {} could not be written", folder.string());
      else if (files.commit(&reason))
        return true;
    } catch (const std::exception& e) {
      reason = e.what();
    }
    // Reached when write fails or throws and when commit fails. The staged files must go first:
    // the folder can be removed only once it is empty.
    files.discard();
    removeFolderIfCreated(folder, created);
  }
  ZEBVision::log(4, "Saving the target files in {} failed: {}", folder.string(), reason);
  if (failure != nullptr) *failure = reason;
  return false;
}

}  // namespace ZEBSDK::detail
