// mirror list DESTINATION CONTROL MIRROR HELPERS SERVER_TEMP ROOT RUNS -- PEER...
// mirror transfer DESTINATION CONTROL MIRROR HELPERS SERVER_TEMP FILE RUNS -- DOWN -- UP ORIGINAL DOWN_COPY UP_COPY
//
// Opens one server connection (configuration from VESK_SSH_CONFIG; the server
// is this machine) that installs the remote program from HELPERS. `list`
// times the first listing of ROOT applied to an empty mirror and the peer
// command, in turn, RUNS times. `transfer` times fetching FILE into the
// mirror and saving it back, and the peer's download and upload commands, in
// turn; after the first round the mirror's copy, FILE, and the peer's copies
// DOWN_COPY and UP_COPY must all hold the bytes of ORIGINAL.
// Peer commands run under /bin/sh with VESK_BENCH_CONTROL naming the
// master's control socket, so that both sides ride the same connection.
// Prints "ours SECONDS" and "peer SECONDS" lines (the best run) and, for
// transfers, the peak memory of each side in KiB; transfers tell each
// round's fetch and peer download on standard error, with the processor
// time of this process and of the peer's command (ssh's master is neither's).
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "VeskCore/remote/remote_connection.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// This process's processor time so far, every thread's, in seconds.
double ownProcessorSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long ownPeakKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Runs a shell command line; its wall time, or -1 when it failed. `peak`
// gets its peak memory in KiB, `processor` its processor time in seconds.
double timed(const std::string& command, const std::string& control, long* peak = nullptr,
             double* processor = nullptr) {
  setenv("VESK_BENCH_CONTROL", control.c_str(), 1);
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
  }
  const double took = since(start);
  if (peak) *peak = std::max(*peak, usage.ru_maxrss);
  if (processor) {
    *processor = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took : -1;
}

struct Options {
  std::string destination, control, mirror, helpers, serverTemp;
};

std::shared_ptr<vesk::RemoteConnection> connect(const Options& given, const std::string& mirror) {
  vesk::RemoteConnectionOptions options;
  options.destination = given.destination;
  options.controlPath = given.control;
  options.localRoot = mirror;
  options.helperDirectory = given.helpers;
  options.serverTemp = given.serverTemp;
  options.machineTag = "bench";
  options.timings.refreshTimeout = 3600;
  options.timings.pollInterval = 3600;
  auto connection = vesk::RemoteConnection::create(options);
  connection->connect(true);
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (!connection->state().isReady() && connection->state().kind() != vesk::RemoteState::Kind::failed &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!connection->state().isReady() || !connection->hasHelper()) {
    std::fprintf(stderr, "mirror: not connected with the remote program\n");
    connection->endForQuit();
    return nullptr;
  }
  return connection;
}

std::size_t filesBelow(const fs::path& folder) {
  std::size_t count = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) count += entry.is_regular_file() ? 1 : 0;
  return count;
}

int list(const Options& options, const std::string& root, int runs, const std::string& peer) {
  double ours = -1, best = -1;
  const std::size_t onServer = filesBelow(root);
  for (int run = 0; run < runs; ++run) {
    const std::string mirror = options.mirror + "-" + std::to_string(run);
    fs::remove_all(mirror);
    auto connection = connect(options, mirror);
    if (!connection) return 1;
    const auto start = Clock::now();
    connection->setRoots({root}, {});
    connection->refresh({});  // waits until the mirror queue applied the listing
    const double took = since(start);
    const std::size_t placed = filesBelow(connection->map().local(root));
    // The peer's turn, over the same master.
    const double theirs = timed(peer, options.control);
    connection->endForQuit();
    fs::remove_all(mirror);
    if (placed != onServer) {
      std::fprintf(stderr, "mirror: %zu placeholders for %zu files\n", placed, onServer);
      return 1;
    }
    if (theirs < 0) {
      std::fprintf(stderr, "mirror: the peer failed\n");
      return 1;
    }
    if (ours < 0 || took < ours) ours = took;
    if (best < 0 || theirs < best) best = theirs;
  }
  std::printf("ours %.4f\npeer %.4f\n", ours, best);
  return 0;
}

// Whether two files hold the same bytes.
bool sameBytes(const std::string& a, const std::string& b) {
  std::FILE* x = std::fopen(a.c_str(), "rb");
  std::FILE* y = std::fopen(b.c_str(), "rb");
  bool same = x && y;
  std::vector<char> p(1 << 20), q(1 << 20);
  while (same) {
    const std::size_t n = std::fread(p.data(), 1, p.size(), x), m = std::fread(q.data(), 1, q.size(), y);
    same = n == m && std::equal(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(n), q.begin());
    if (n < p.size()) break;
  }
  if (x) std::fclose(x);
  if (y) std::fclose(y);
  return same;
}

using Completion = tl::expected<void, vesk::RemoteFailure>;

template <typename Start>
bool finished(Start start) {
  auto done = std::make_shared<std::promise<Completion>>();
  auto future = done->get_future();
  start([done](const Completion& outcome) { done->set_value(outcome); });
  auto outcome = future.get();
  if (!outcome) std::fprintf(stderr, "mirror: %s\n", outcome.error().description.c_str());
  return static_cast<bool>(outcome);
}

int transfer(const Options& options, const std::string& file, int runs, const std::string& down,
             const std::string& up, const std::string& original, const std::string& downCopy,
             const std::string& upCopy) {
  fs::remove_all(options.mirror);
  auto connection = connect(options, options.mirror);
  if (!connection) return 1;
  auto fail = [&](const char* what) {
    std::fprintf(stderr, "mirror: %s\n", what);
    connection->endForQuit();
    return 1;
  };
  if (!connection->learnRecord(file)) return fail("no record of the file");
  const std::string local = connection->map().local(file);
  const long before = ownPeakKiB();
  long fetchPeak = before, downPeak = 0, upPeak = 0;
  double fetch = -1, save = -1, download = -1, upload = -1;
  // In turn: our fetch, the peer's download, our save, the peer's upload.
  // After the first round, every copy must hold the file's bytes.
  for (int run = 0; run < runs; ++run) {
    auto start = Clock::now();
    const double processorBefore = ownProcessorSeconds();
    if (!finished([&](vesk::RemoteCompletion done) { connection->fetch(local, std::move(done)); })) {
      return fail("fetch failed");
    }
    double took = since(start);
    if (fs::file_size(local) != fs::file_size(file)) return fail("the fetched copy differs");
    if (fetch < 0 || took < fetch) fetch = took;
    if (run == 0) fetchPeak = ownPeakKiB();  // before any save
    const double fetched = took, fetchProcessor = ownProcessorSeconds() - processorBefore;
    double downProcessor = 0;
    took = timed(down, options.control, &downPeak, &downProcessor);
    if (took < 0) return fail("the peer's download failed");
    if (download < 0 || took < download) download = took;
    // Each round on standard error: the best of each side hides which rounds they were.
    std::fprintf(stderr, "mirror: round %d: fetch %.2f s (processor %.2f s), the peer's %.2f s (%.2f s)\n", run + 1,
                 fetched, fetchProcessor, took, downProcessor);

    start = Clock::now();
    if (!finished([&](vesk::RemoteCompletion done) { connection->push(local, std::move(done)); })) {
      return fail("save failed");
    }
    took = since(start);
    if (connection->isSaving(local)) return fail("the save is still pending");
    if (save < 0 || took < save) save = took;
    took = timed(up, options.control, &upPeak);
    if (took < 0) return fail("the peer's upload failed");
    if (upload < 0 || took < upload) upload = took;
    if (run == 0) {
      for (const std::string& copy : {local, file, downCopy, upCopy}) {
        if (!sameBytes(copy, original)) return fail(("a copy differs from the file: " + copy).c_str());
      }
    }
  }
  const long savePeak = ownPeakKiB();
  connection->endForQuit();
  fs::remove_all(options.mirror);
  std::printf("fetch %.4f %.4f\nsave %.4f %.4f\n", fetch, download, save, upload);
  std::printf("memory %ld %ld %ld %ld %ld\n", before, fetchPeak, savePeak, downPeak, upPeak);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 10 || std::strcmp(argv[9], "--") != 0) {
    std::fprintf(stderr, "usage: mirror list|transfer DESTINATION CONTROL MIRROR HELPERS SERVER_TEMP PATH RUNS -- ...\n");
    return 2;
  }
  const std::string mode = argv[1];
  Options options{argv[2], argv[3], argv[4], argv[5], argv[6]};
  const std::string path = argv[7];
  const int runs = std::atoi(argv[8]);
  if (mode == "list" && argc == 11) return list(options, path, runs, argv[10]);
  if (mode == "transfer" && argc == 16 && std::strcmp(argv[11], "--") == 0) {
    return transfer(options, path, runs, argv[10], argv[12], argv[13], argv[14], argv[15]);
  }
  std::fprintf(stderr, "mirror: unknown mode or arguments\n");
  return 2;
}
