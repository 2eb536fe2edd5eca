#pragma once
// Helpers shared by the target-file readers and writers.

#include <exception>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include <cereal/archives/json.hpp>
#include <cereal/details/helpers.hpp>
#include <fmt/format.h>

#include "config/BinaryFiles.h"

namespace ZEBVision {
class StagedFiles;
}

namespace ZEBSDK::detail {

// The text of a JSON metadata file. Throws cereal::Exception when the file
// cannot be read, is larger than 16 MiB, nests deeper than 32 levels (the
// JSON parser recurses once per level) or holds a number text longer than 64
// characters (the parser's exact conversion fails on hundreds of digits),
// or is not JSON with an object or array at the top.
std::string readMetadataText(const std::filesystem::path& path);

// The kind of JSON value a reader takes for a member, as the JSON reader
// loads it: a string, any number, a 32-bit signed whole number, a 64-bit
// unsigned whole number, or an atomic counter ({"atomic_data": unsigned}).
enum class JsonKind { Text, Number, WholeNumber, Count, AtomicCount };
struct JsonMember {
  const char* key;
  JsonKind kind;
};
// How a reader finds its members in the record: by key in any order, or the
// n-th member for the n-th field whatever its key.
enum class MemberOrder { ByName, ByPosition };

// Checks the record under the root's first member of `text` (the JSON text
// of `path`, as readMetadataText returns it) before the JSON reader takes
// it, which would otherwise fail an internal assertion that names nothing.
// Throws cereal::Exception "<path>: <reason>" when the root holds no object
// under its first member, a member is missing, a member stands at another
// member's position (ByPosition; a key no member has is taken where it
// stands), or a value is not of its member's kind; the reason names the
// key, the value as written and the kind expected.
void checkJsonMembers(const std::string& text, const std::filesystem::path& path,
                      std::span<const JsonMember> members, MemberOrder order);

// Throws cereal::Exception unless `name`, read from `path`, is a name that
// may stand in a target folder's name.
void requireSafeStoredName(const std::string& name, const std::filesystem::path& path);

// Runs `read`; an exception from it is thrown again as a cereal::Exception
// whose message starts with the file name (the JSON reader's own messages
// do not name the file); a value of the wrong kind, which the JSON reader
// reports as a failed internal assertion, is said to be one.
template <typename Read>
void readNamedFile(const std::filesystem::path& path, Read&& read);

// A value that no working target holds: throws cereal::Exception
// "<path>: <text>", the text naming the field, its value and the rule.
template <typename... Args>
[[noreturn]] void refuseValue(const std::filesystem::path& path, fmt::format_string<Args...> text,
                              Args&&... args) {
  throw cereal::Exception(path.string() + ": " + fmt::format(text, std::forward<Args>(args)...));
}

// Where a feature of a width x height image may lie (pixel centres at
// integers): positions found on a smaller pyramid level and scaled up reach
// up to a pixel past the last centre. Written as an "inside" test, so NaN
// fails it.
inline constexpr double kFeatureMargin = 1.0;
inline bool featureInsideImage(double x, double y, double width, double height) {
  return x >= -kFeatureMargin && x <= width && y >= -kFeatureMargin && y <= height;
}

// Creates `folder` with its parents; true when it exists afterwards.
// `created` tells whether this call made it; `error` why it failed (no error
// when something else than a folder is in the way). Nothing throws.
bool prepareFolder(const std::filesystem::path& folder, bool& created, std::error_code& error);

// Removes `folder` when this save created it and it is still empty.
void removeFolderIfCreated(const std::filesystem::path& folder, bool created);

// Writes a target's set of files into `folder`, created with its parents
// when missing: `write` stages each file (files.stage(final path)) and writes
// it, returning false or throwing on failure. True only when `write`
// succeeded and every file was renamed into place; otherwise no file of the
// set is left, nor the folder when this call created it, and the reason is
// logged (level 4; an exception's text when `write` threw) and, with
// `failure`, put there (the folder or file and the system's reason).
// Nothing throws.
bool saveStagedFiles(const std::filesystem::path& folder,
                     const std::function<bool(ZEBVision::StagedFiles&)>& write,
                     std::string* failure = nullptr);

// Writes a JSON metadata file as cereal does: `write(archive)` fills the
// unnamed top-level object ("value0"). Throws cereal::Exception naming the
// file and the system's reason when it cannot be created or written.
template <typename Write>
void writeJsonMetadata(const std::filesystem::path& path, Write&& write) {
  std::ofstream stream = ZEBVision::openOutputFile(path);
  {
    cereal::JSONOutputArchive archive(stream);
    archive.startNode();
    write(archive);
    archive.finishNode();
  }  // the archive closes the root object here
  ZEBVision::closeOutputFile(stream, path);
}

template <typename Read>
void readNamedFile(const std::filesystem::path& path, Read&& read) {
  try {
    read();
  } catch (const cereal::RapidJSONException& e) {
    throw cereal::Exception(path.filename().string() +
                            ": a value is not of the kind expected there (" + e.what() + ")");
  } catch (const std::exception& e) {
    const std::string name = path.filename().string();
    const std::string what = e.what();
    if (what.find(name) != std::string::npos) throw;
    throw cereal::Exception(name + ": " + what);
  }
}

}  // namespace ZEBSDK::detail
