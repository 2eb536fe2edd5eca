/*
 * Reads a regular file through one 64 KiB buffer and counts the offset itself, so telling the
 * position needs no system call. open() comes first; underflow() and xsgetn() then move
 * mBufferStart along with the data they fetch. A separate per-thread chain of note scopes, linked
 * through mOuter, sends each note to the innermost one.
 */
#include "config/BinaryFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace ZEBVision {
namespace {

constexpr std::size_t kBufferBytes = 1 << 16;

thread_local ReadNotes* currentNotes = nullptr;

}  // namespace

ReadNotes::ReadNotes() : mOuter(currentNotes) { currentNotes = this; }

// Scopes must end in reverse order of creation on their own thread, because the outer pointer is
// restored unchecked.
ReadNotes::~ReadNotes() { currentNotes = mOuter; }

void ReadNotes::add(std::string note) {
  if (currentNotes != nullptr) currentNotes->mNotes.push_back(std::move(note));
}

PositionedFileBuffer::~PositionedFileBuffer() {
  if (mFile >= 0) ::close(mFile);
}

void PositionedFileBuffer::open(const std::filesystem::path& path) {
  mFile = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (mFile < 0) throw cereal::Exception(fmt::format("Cannot open {}", path.string()));
  struct stat status {};
  // On this throw the descriptor stays in mFile, and the destructor closes it.
  if (::fstat(mFile, &status) != 0 || !S_ISREG(status.st_mode))
    throw cereal::Exception(fmt::format("Cannot read {}", path.string()));
  mSize = static_cast<std::uint64_t>(status.st_size);
  mBuffer = std::make_unique<char[]>(kBufferBytes);
  setg(mBuffer.get(), mBuffer.get(), mBuffer.get());
}

std::size_t PositionedFileBuffer::readFile(char* data, std::size_t count) {
  std::size_t done = 0;
  while (done < count && mFile >= 0) {
    const ssize_t n = ::read(mFile, data + done, count - done);
    // A signal that arrives before any data is no error, so the read is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void PositionedFileBuffer::emptyBuffer() {
  // Add the length before setg() resets the pointers. Callers come here with everything consumed,
  // so position() stays the same.
  mBufferStart += static_cast<std::uint64_t>(egptr() - eback());
  setg(mBuffer.get(), mBuffer.get(), mBuffer.get());
}

PositionedFileBuffer::int_type PositionedFileBuffer::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  if (!mBuffer) return traits_type::eof();
  emptyBuffer();
  const std::size_t n = readFile(mBuffer.get(), kBufferBytes);
  setg(mBuffer.get(), mBuffer.get(), mBuffer.get() + n);
  return n == 0 ? traits_type::eof() : traits_type::to_int_type(*gptr());
}

std::streamsize PositionedFileBuffer::xsgetn(char* data, std::streamsize count) {
  std::streamsize done = 0;
  while (done < count) {
    const std::streamsize buffered = egptr() - gptr();
    if (buffered > 0) {
      const std::streamsize n = std::min(buffered, count - done);
      std::memcpy(data + done, gptr(), static_cast<std::size_t>(n));
      gbump(static_cast<int>(n));
      done += n;
      continue;
    }
    if (count - done >= static_cast<std::streamsize>(kBufferBytes)) {
      // A large block goes straight from the file into place.
      emptyBuffer();
      // With 1000 bytes buffered, a request for 70000 copies those, then reads 69000 directly.
      // readFile() stops short only at the end or on an error, so no retry follows.
      const std::size_t n = readFile(data + done, static_cast<std::size_t>(count - done));
      mBufferStart += n;
      done += static_cast<std::streamsize>(n);
      break;
    }
    // underflow() refills without consuming; the next pass copies the bytes.
    if (traits_type::eq_int_type(underflow(), traits_type::eof())) break;
  }
  return done;
}

PositionedFileBuffer::pos_type PositionedFileBuffer::seekoff(off_type offset,
                                                             std::ios_base::seekdir dir,
                                                             std::ios_base::openmode which) {
  // tellg() asks for offset 0 from the current position; other requests get -1, the stream's
  // failure value.
  if (offset != 0 || dir != std::ios_base::cur || !(which & std::ios_base::in))
    return pos_type(off_type(-1));
  return pos_type(static_cast<off_type>(position()));
}

}  // namespace ZEBVision
