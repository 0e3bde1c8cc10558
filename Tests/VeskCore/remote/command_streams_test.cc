// A command's output streamed into a file: the cut at the marker, the digest
// taken on the way, a kept copy whose flush to the
// disk fails, and a file written over that held more than came.
#include "VeskCore/remote/command_streams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "VeskCore/remote/mirror_files.h"
#include "VeskCore/remote/remote_shell.h"
#include "support/failing_calls.h"
#include "support/forked.h"
#include "support/temp_dir.h"

namespace vesk {
namespace command_streams_test {
namespace {

struct Streamed {
  bool fileFailed = false;
  std::optional<std::string> digest;
};

// `bytes` after the marker through a pipe into `file`, as a command's output.
Streamed stream(UniqueFd file, const std::string& bytes, bool digest, bool flush) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return {true, std::nullopt};
  UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
  std::thread writer([&] {
    const std::string marked = std::string(RemoteShell::outputMarker) + bytes;
    (void)writeAll(writeEnd.get(), marked);
    writeEnd.reset();
  });
  CommandStreams streams(UniqueFd(), std::nullopt, std::move(readEnd), UniqueFd(), std::move(file), true,
                         std::nullopt, kRemoteAnswerLimit, digest, flush);
  const auto deadline = commandDeadline(CommandClock::now(), 120);
  while (!streams.readersDone() && CommandClock::now() < deadline) streams.pump(-1, deadline);
  writer.join();
  return {streams.fileFailed(), streams.outputDigest()};
}

// Whether a digest is of exactly these bytes.
bool holdsBytes(const std::string& digest, const std::string& bytes) {
  UniqueFd fd(::memfd_create("digested", MFD_CLOEXEC));
  return fd && writeAll(fd.get(), bytes) && MirrorFiles::holds(fd.get(), digest);
}

TEST(CommandStreamsTest, AKeptCopyEndsOnlyOnceItsBytesAreOnTheDisk) {
  test::TempDir dir;
  // Past the flusher's step, so that flushes run while the bytes come.
  std::string large(40 << 20, '\0');
  for (std::size_t i = 0; i < large.size(); i += 4096) large[i] = static_cast<char>(i / 4096);
  const std::string small = "a small file\n";
  // holdsMore: the file already holds more bytes than come, and is written over from its start.
  enum class Disk { flushes, failsFlushes, cannotFlush, holdsMore };
  struct Case {
    const char* name;
    Disk disk;
    const std::string& bytes;
    bool digest, flush;
    bool failed;
  };
  const Case cases[] = {
      {"a kept copy", Disk::flushes, large, true, true, false},
      {"a small kept copy", Disk::flushes, small, true, true, false},
      {"flushed, not digested", Disk::flushes, large, false, true, false},
      {"neither", Disk::flushes, small, false, false, false},
      {"a kept copy the disk fails to flush", Disk::failsFlushes, large, true, true, true},
      {"a small one the disk fails to flush", Disk::failsFlushes, small, true, true, true},
      {"spliced where flushes fail, not flushed", Disk::failsFlushes, large, false, false, false},
      // /dev/null takes every write and has nothing to flush.
      {"a kept copy where nothing can be flushed", Disk::cannotFlush, large, true, true, false},
      {"a kept copy written over a longer file", Disk::holdsMore, large, true, true, false},
      {"a small one written over a longer file", Disk::holdsMore, small, true, true, false},
      {"spliced over a longer file", Disk::holdsMore, large, false, false, false},
  };
  for (const auto& c : cases) {
    const std::string path = c.disk == Disk::cannotFlush ? "/dev/null" : (dir / "copy").string();
    if (c.disk != Disk::cannotFlush) ::unlink(path.c_str());
    if (c.disk == Disk::holdsMore) dir.write("copy", large + std::string(70000, 'x'));
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(file) << c.name;
    Streamed got;
    if (c.disk == Disk::failsFlushes) {
      // In a child whose every flush fails as a disk's would.
      auto filter = test::failingCallsFilter({{SYS_fdatasync, EIO}, {SYS_fsync, EIO}});
      const int code = test::inChild([&] {
        if (!test::installFailingCalls(filter)) return 2;
        return stream(std::move(file), c.bytes, c.digest, c.flush).fileFailed ? 1 : 0;
      });
      ASSERT_TRUE(code == 0 || code == 1) << c.name << ": " << code;
      got.fileFailed = code == 1;
    } else {
      got = stream(std::move(file), c.bytes, c.digest, c.flush);
      if (c.digest && !c.failed) {
        EXPECT_TRUE(got.digest && holdsBytes(*got.digest, c.bytes)) << c.name;
      }
    }
    EXPECT_EQ(got.fileFailed, c.failed) << c.name;
    if (c.disk != Disk::cannotFlush) {
      EXPECT_TRUE(test::readFile(path) == c.bytes) << c.name;
    }
  }
}

}  // namespace
}  // namespace command_streams_test
}  // namespace vesk
