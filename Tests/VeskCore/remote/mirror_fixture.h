// Connections whose mirror follows folders of the loopback server: the
// server's files are this machine's files under the server's home, so tests
// change them directly and look at the mirror beside them.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "VeskCore/remote/mirror_files.h"
#include "remote_printers.h"
#include "server_fixture.h"

namespace vesk::test {

namespace fs = std::filesystem;
using Outcome = tl::expected<void, RemoteFailure>;

// What a connection told the app about its mirror, in order.
struct MirrorReports {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::pair<std::string, std::string>> collisions;
  std::vector<std::string> conflicts;
  std::vector<std::int64_t> pendingCounts;
  int repositoryMoves = 0;
  std::set<std::string> open;  // mirror paths the "editor" has open

  void attach(RemoteConnection& connection) {
    connection.setOnCaseCollision([this](const std::string& refused, const std::string& owner) {
      std::lock_guard guard(lock);
      collisions.emplace_back(refused, owner);
      changed.notify_all();
    });
    connection.setOnSaveConflict([this](const std::string& local) {
      std::lock_guard guard(lock);
      conflicts.push_back(local);
      changed.notify_all();
    });
    connection.setOnPendingSaves([this](std::int64_t count) {
      std::lock_guard guard(lock);
      pendingCounts.push_back(count);
      changed.notify_all();
    });
    connection.setOnRepositoryMoved([this] {
      std::lock_guard guard(lock);
      ++repositoryMoves;
      changed.notify_all();
    });
    connection.setOpenFiles([this] {
      std::lock_guard guard(lock);
      return open;
    });
  }

  template <typename Test>
  bool waitFor(Test test, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock held(lock);
    return changed.wait_for(held, limit, [&] { return test(*this); });
  }
};

class MirrorTest : public RemoteServerTest {
 protected:
  // Polling only where a test asks for it, so that what is seen came by the watch.
  static RemoteTimings mirrorTimings() {
    RemoteTimings timings = quickTimings();
    timings.pollInterval = 3600;
    timings.watchRestart.first = 0.1;
    timings.watchRestart.cap = 0.4;
    return timings;
  }

  // Only a hung run waits this long: a loaded machine is slow, never this slow.
  static constexpr std::chrono::seconds kHung{150};

  // mirrorTimings with limits on commands, listings, fetches and reads that a
  // loaded machine never reaches on a sound run, so that a test using them
  // waits for what it checks.
  static RemoteTimings patientTimings() {
    RemoteTimings timings = mirrorTimings();
    for (double* limit : {&timings.prepareTimeout, &timings.probeTimeout, &timings.checkTimeout,
                          &timings.installCheckTimeout, &timings.listingTimeout, &timings.learnTimeout,
                          &timings.folderTimeout, &timings.entryTimeout, &timings.refreshTimeout,
                          &timings.performTimeout, &timings.slotWaitMinimum, &timings.process.readerWait,
                          &timings.process.fileReaderWait}) {
      *limit = static_cast<double>(kHung.count());
    }
    return timings;
  }

  // A ready connection whose work after becoming ready (listing, watch,
  // pending saves) has been started and done.
  std::shared_ptr<RemoteConnection> readyMirror(RemoteTimings timings = mirrorTimings()) {
    auto made = connection(timings);
    made->setOnReady([readied = readied_] { ++*readied; });
    reports_.attach(*made);
    reconnect(*made);
    return made;
  }

  // Connects and waits until the work after becoming ready is done.
  void reconnect(RemoteConnection& connection) {
    const int before = *readied_;
    connection.connect(false);
    EXPECT_TRUE(eventually([&] { return *readied_ > before; }, kHung))
        << connection.state().label() << ": " << connection.state().message();
    settle(connection);
  }

  // A ready connection mirroring the roots, its first listing done.
  std::shared_ptr<RemoteConnection> mirrored(const std::vector<std::string>& roots,
                                             RemoteTimings timings = mirrorTimings()) {
    auto made = readyMirror(timings);
    made->setRoots(roots, {});
    settle(*made);
    return made;
  }

  // Waits until the mirror queue did what was asked of it so far.
  static void settle(RemoteConnection& connection) {
    if (connection.binDirectory()) {
      connection.refresh({});
    } else {
      listed(connection);
    }
  }

  // Waits until the mirror queue listed every root once more.
  static void listed(RemoteConnection& connection) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    connection.rescan([done] { done->set_value(); });
    EXPECT_EQ(future.wait_for(kHung), std::future_status::ready);
  }

  // Each operation's outcome, waited for.
  template <typename Start>
  static Outcome waitFor(Start start) {
    auto done = std::make_shared<std::promise<Outcome>>();
    auto future = done->get_future();
    start([done](const Outcome& outcome) { done->set_value(outcome); });
    if (future.wait_for(kHung) != std::future_status::ready) {
      return tl::unexpected(RemoteFailure("no answer in time"));
    }
    return future.get();
  }
  static Outcome fetched(RemoteConnection& connection, const std::string& local) {
    return waitFor([&](RemoteCompletion completion) { connection.fetch(local, std::move(completion)); });
  }
  static Outcome pushed(RemoteConnection& connection, const std::string& local) {
    return waitFor([&](RemoteCompletion completion) { connection.push(local, std::move(completion)); });
  }

  // Waits until the watch of a root carries changes: a probe written before
  // the watch covered its folder never arrives, so probes are written until
  // one does, each waited for longer than the one before.
  bool watchCarries(const std::shared_ptr<RemoteConnection>& connection, const std::string& rootRelative) {
    auto probe = [&](int n) { return rootRelative + "/.probe" + std::to_string(n); };
    const auto giveUp = std::chrono::steady_clock::now() + kHung;
    for (int n = 0; std::chrono::steady_clock::now() < giveUp; ++n) {
      write(probe(n), "p");
      const bool arrived = eventually(
          [&] {
            for (int i = 0; i <= n; ++i) {
              if (fs::exists(local(connection, probe(i)))) return true;
            }
            return false;
          },
          std::chrono::milliseconds(300) * std::min(n + 1, 20));
      if (arrived) return true;
    }
    return false;
  }

  // A server path under the server's home, and its file there.
  std::string onServerPath(const std::string& relative) const { return (home() / relative).string(); }
  fs::path write(const std::string& relative, const std::string& contents) const {
    fs::path path = home() / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }
  static void setTime(const fs::path& path, std::int64_t ms) { MirrorFiles::setModified(path.string(), ms); }
  static std::int64_t timeOf(const fs::path& path) {
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0) return -1;
    return MirrorFiles::modifiedOf(status);
  }
  static int modeOf(const fs::path& path) {
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0) return -1;
    return static_cast<int>(status.st_mode & 07777);
  }
  // The mirror path of a file under the server's home.
  std::string local(const std::shared_ptr<RemoteConnection>& connection, const std::string& relative) const {
    return connection->map().local(onServerPath(relative));
  }

  MirrorReports reports_;
  std::shared_ptr<std::atomic<int>> readied_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace vesk::test
