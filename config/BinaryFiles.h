#pragma once
// Reading and writing cereal portable binary files whose counts are checked
// against the file before anything is allocated for them.
//
// BinaryFileReader opens a file, reads the archive's byte-order flag and
// keeps the file size, so that every count can be tested against the bytes
// left: a count whose items (at their smallest encoding) cannot fit, or a
// dense block whose dimensions are not the field's, throws cereal::Exception
// with a message naming the file and the value. Short reads throw cereal's
// own exception. BinaryFileWriter writes the flag on construction and throws
// cereal::Exception when the file cannot be opened or a value cannot be
// written (close() reports a failed flush the same way); the message names
// the file and the system's reason ("No space left on device").
// Dense blocks are int32 rows, int32 columns, then the values in storage
// order. One object per thread.

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <istream>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <cereal/archives/portable_binary.hpp>
#include <cereal/cereal.hpp>
#include <fmt/format.h>

namespace ZEBVision {

// What the system said about the file operation that just failed; read
// errno right after the failing call.
inline std::string systemReason(int error) {
  return error != 0 ? std::strerror(error) : "the data did not reach the file";
}

// Opens `path` for writing, truncated; throws cereal::Exception naming the
// file and the reason when it cannot be created.
inline std::ofstream openOutputFile(const std::filesystem::path& path,
                                    std::ios::openmode mode = std::ios::openmode{}) {
  errno = 0;
  std::ofstream stream(path, mode | std::ios::out | std::ios::trunc);
  if (!stream)
    throw cereal::Exception(
        fmt::format("Cannot create {}: {}", path.string(), systemReason(errno)));
  return stream;
}

// Flushes and closes a written file; throws cereal::Exception naming the
// file and the reason when the data did not reach it (a full disk shows here
// for files smaller than the stream's buffer).
inline void closeOutputFile(std::ofstream& stream, const std::filesystem::path& path) {
  errno = 0;
  stream.close();
  if (stream.fail())
    throw cereal::Exception(
        fmt::format("Failed to write {}: {}", path.string(), systemReason(errno)));
}

// A read-only file buffer that keeps its own position: std::filebuf asks the
// system on every tellg, and a reader checks a count before each list, which
// made hundreds of thousands of system calls for one map file.
class PositionedFileBuffer : public std::streambuf {
 public:
  PositionedFileBuffer() = default;
  ~PositionedFileBuffer() override;
  PositionedFileBuffer(const PositionedFileBuffer&) = delete;
  PositionedFileBuffer& operator=(const PositionedFileBuffer&) = delete;

  // Opens a regular file; throws cereal::Exception "Cannot open <path>" or,
  // for anything but a regular file, "Cannot read <path>".
  void open(const std::filesystem::path& path);
  std::uint64_t size() const { return mSize; }
  // Bytes handed out so far.
  std::uint64_t position() const {
    return mBufferStart + static_cast<std::uint64_t>(gptr() - eback());
  }

 protected:
  int_type underflow() override;
  std::streamsize xsgetn(char* data, std::streamsize count) override;
  // Tells the position (offset 0 from the current one); no other seeks.
  pos_type seekoff(off_type offset, std::ios_base::seekdir dir,
                   std::ios_base::openmode which) override;

 private:
  // Reads up to `count` bytes at the file's position; fewer only at the end
  // or on a read error.
  std::size_t readFile(char* data, std::size_t count);
  // Counts what the buffer held as handed out and leaves it empty.
  void emptyBuffer();

  int mFile = -1;
  std::uint64_t mSize = 0;
  std::uint64_t mBufferStart = 0;  // file offset of eback()
  std::unique_ptr<char[]> mBuffer;
};

// Facts a reader found in a file it still accepts (bytes after the end of
// its data), for the caller to pass on. A scope collects the notes added on
// its thread while it lives (the innermost scope, when nested); notes added
// with no scope open are dropped. Not shared between threads.
class ReadNotes {
 public:
  ReadNotes();
  ~ReadNotes();
  ReadNotes(const ReadNotes&) = delete;
  ReadNotes& operator=(const ReadNotes&) = delete;

  const std::vector<std::string>& notes() const { return mNotes; }
  static void add(std::string note);

 private:
  ReadNotes* mOuter;
  std::vector<std::string> mNotes;
};

class BinaryFileReader {
 public:
  explicit BinaryFileReader(const std::filesystem::path& path)
      : mPath(path), mStream(openBuffer(path, mBuffer)), mArchive(mStream) {}

  cereal::PortableBinaryInputArchive& archive() { return mArchive; }
  const std::filesystem::path& path() const { return mPath; }

  std::uint64_t remaining() const {
    const std::uint64_t at = mBuffer.position();
    return at > mBuffer.size() ? 0 : mBuffer.size() - at;
  }

  // Throws unless `count` items of at least `itemBytes` bytes fit in the rest.
  void requireFits(std::uint64_t count, std::uint64_t itemBytes, const char* what) {
    const std::uint64_t left = remaining();
    if (itemBytes != 0 && count > left / itemBytes)
      throw cereal::Exception(fmt::format("{}: {} {} cannot fit in the {} bytes left",
                                          mPath.string(), count, what, left));
  }

  template <typename T>
  T read() {
    T value{};
    mArchive(value);
    return value;
  }

  // Where the counts read so far say the data ends. Bytes after it are
  // refused with `refusal` when it is given (the caller knows that such bytes
  // show a wrong count), and otherwise noted (ReadNotes) as not read.
  void finish(const char* refusal = nullptr) {
    const std::uint64_t left = remaining();
    if (left == 0) return;
    if (refusal != nullptr)
      throw cereal::Exception(fmt::format("{}: {} bytes follow the end of its data: {}",
                                          mPath.string(), left, refusal));
    ReadNotes::add(
        fmt::format("{}: the {} bytes after the end of its data (at byte {} of {}) "
                    "are not read",
                    mPath.string(), left, mBuffer.position(), mBuffer.size()));
  }

  // A uint64 count, checked against the rest of the file.
  std::uint64_t readCount(std::uint64_t minItemBytes, const char* what) {
    std::uint64_t count = 0;
    mArchive(cereal::make_size_tag(count));
    requireFits(count, minItemBytes, what);
    return count;
  }

  void readBytes(void* data, std::uint64_t size) {
    mArchive(cereal::binary_data(static_cast<std::uint8_t*>(data), static_cast<std::size_t>(size)));
  }

  std::string readString(const char* what) {
    std::string text(readCount(1, what), '\0');
    if (!text.empty()) readBytes(text.data(), text.size());
    return text;
  }

  // A dense block; throws when its dimensions are not Rows x Cols.
  template <typename T, int Rows, int Cols>
  void readBlock(Eigen::Matrix<T, Rows, Cols>& block, const char* what) {
    const auto rows = read<std::int32_t>();
    const auto cols = read<std::int32_t>();
    if (rows != Rows || cols != Cols)
      throw cereal::Exception(fmt::format("{}: {} is a {} x {} block, expected {} x {}",
                                          mPath.string(), what, rows, cols, Rows, Cols));
    // One read of all values, as cereal reads a dense matrix: a short file
    // reports the block's size.
    mArchive(cereal::binary_data(block.data(), sizeof(T) * Rows * Cols));
  }

 private:
  static PositionedFileBuffer* openBuffer(const std::filesystem::path& path,
                                          PositionedFileBuffer& buffer) {
    buffer.open(path);
    return &buffer;
  }

  std::filesystem::path mPath;
  PositionedFileBuffer mBuffer;  // before the stream that reads it
  std::istream mStream;
  cereal::PortableBinaryInputArchive mArchive;
};

class BinaryFileWriter {
 public:
  explicit BinaryFileWriter(const std::filesystem::path& path)
      : mPath(path), mStream(openOutputFile(path, std::ios::binary)), mArchive(mStream) {}

  template <typename T>
  void write(const T& value) {
    guarded([&] { mArchive(value); });
  }
  void writeCount(std::uint64_t count) {
    guarded([&] { mArchive(cereal::make_size_tag(count)); });
  }
  void writeBytes(const void* data, std::uint64_t size) {
    guarded([&] {
      mArchive(cereal::binary_data(static_cast<const std::uint8_t*>(data),
                                   static_cast<std::size_t>(size)));
    });
  }
  void writeString(const std::string& text) {
    writeCount(text.size());
    if (!text.empty()) writeBytes(text.data(), text.size());
  }
  template <typename T, int Rows, int Cols>
  void writeBlock(const Eigen::Matrix<T, Rows, Cols>& block) {
    guarded([&] {
      mArchive(static_cast<std::int32_t>(Rows), static_cast<std::int32_t>(Cols));
      mArchive(cereal::binary_data(block.data(), sizeof(T) * Rows * Cols));
    });
  }
  // Flushes and closes; throws when the data did not reach the file.
  void close() { closeOutputFile(mStream, mPath); }

 private:
  // The archive throws when the stream takes fewer bytes than given: a
  // failed write of a full buffer, whose errno tells why.
  template <typename Write>
  void guarded(Write&& write) {
    errno = 0;
    try {
      write();
    } catch (const cereal::Exception&) {
      throw cereal::Exception(
          fmt::format("Failed to write {}: {}", mPath.string(), systemReason(errno)));
    }
  }

  std::filesystem::path mPath;
  std::ofstream mStream;
  cereal::PortableBinaryOutputArchive mArchive;
};

}  // namespace ZEBVision
