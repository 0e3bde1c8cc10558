/*
 * Fetches in two ways: a feed document is read into memory with libcurl inside this process, and
 * an archive is streamed from a child process, hashed and written to a file as it arrives. Both
 * begin with the same address test and allow redirects to https only. Once the archive's file is
 * open, it stays on disk only if the child succeeded and the digest was completed; every other way
 * out removes it.
 */
#include "VeskCore/copies/release_download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <vector>

#include "VeskCore/copies/release_feed.h"
#include "VeskCore/core/child_process.h"
#include "VeskCore/core/platform/sha256.h"
#include "VeskCore/core/system_error.h"
#include "VeskCore/core/unique_fd.h"

namespace vesk::ReleaseDownload {
namespace {

namespace fs = std::filesystem;

// Only https; plain http only for the development address isFeedAddress lets through.
bool isPlain(const std::string& address) { return address.starts_with("http://"); }

struct EasyHandle {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// The flag tells a transfer that collect stopped for its size from one that failed by itself, as
// libcurl reports an error for both.
struct Collected {
  std::string text;
  bool tooLarge = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* collected = static_cast<Collected*>(user);
  std::size_t bytes = size * count;
  // Tested before appending, so the text never grows past the limit; a chunk that ends exactly on
  // it is still taken.
  if (collected->text.size() + bytes > ReleaseEntry::kMaxBytes) {
    collected->tooLarge = true;
    return 0;  // ends the transfer
  }
  collected->text.append(data, bytes);
  return bytes;
}

void initializeOnce() {
  static std::once_flag once;
  // Feeds may be read from several threads at once; call_once makes the others wait until the
  // global setup is finished.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct DigestContext {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Removes the file unless it was kept.
class PartialFile {
 public:
  explicit PartialFile(fs::path path) : path_(std::move(path)) {}
  ~PartialFile() {
    if (!kept_) ::unlink(path_.c_str());
  }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  void keep() { kept_ = true; }

 private:
  fs::path path_;
  bool kept_ = false;
};

// No output file is named, so the archive goes to standard output, where download reads it. No
// total time limit is set either: a transfer is given up when it stays below 1 byte a second for
// stallSeconds, so a slow one that keeps moving may finish.
std::vector<std::string> curlArguments(const std::string& url, const Options& options) {
  std::vector<std::string> arguments{
      // First, so that no .curlrc of the person's weakens the download.
      "-q",
      "-fsSL", "--retry", "2",
      // https only, redirects included; the development address alone may start plain.
      "--proto", isPlain(url) ? "=http,https" : "=https", "--proto-redir", "=https",
      "--max-redirs", std::to_string(kMaxRedirects),
      "--max-filesize", std::to_string(options.maxArchiveBytes),
      "--connect-timeout", "30",
      "--speed-limit", "1", "--speed-time", std::to_string(options.stallSeconds)};
  if (options.caFile) {
    arguments.push_back("--cacert");
    arguments.push_back(*options.caFile);
  }
  arguments.push_back(url);
  return arguments;
}

}  // namespace

std::optional<FeedDocument> readFeed(const std::string& address, const Options& options) {
  if (!UpdateTools::isFeedAddress(address, options.loopbackAllowed)) return std::nullopt;
  initializeOnce();
  std::unique_ptr<CURL, EasyHandle> curl(curl_easy_init());
  if (!curl) return std::nullopt;
  CURL* handle = curl.get();
  Collected collected;

  curl_easy_setopt(handle, CURLOPT_URL, address.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, isPlain(address) ? "http,https" : "https");
  // Holds even when the first address is plain http, so a redirect can't lead to another
  // unencrypted address.
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.caFile) curl_easy_setopt(handle, CURLOPT_CAINFO, options.caFile->c_str());
  // Makes an HTTP status of 400 or above a failure, so an error page isn't taken for the feed.
  curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
  // Keeps libcurl from using signals for its timeouts, which would be unsafe with several threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(options.feedTimeout.count()));
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &collected);

  CURLcode result = curl_easy_perform(handle);
  // Must come before the result test, because stopping the transfer also makes the result an
  // error. The text gathered so far is handed over with the flag set.
  if (collected.tooLarge) return FeedDocument{std::move(collected.text), true};
  if (result != CURLE_OK) return std::nullopt;
  return FeedDocument{std::move(collected.text), false};
}

tl::expected<Downloaded, Failure> download(const std::string& url, const fs::path& to, const Options& options) {
  if (!UpdateTools::isFeedAddress(url, options.loopbackAllowed)) return tl::unexpected(Failure{Failure::Kind::refused, {}});
  ::unlink(to.c_str());
  // O_EXCL makes the open fail if something has appeared at the path since the unlink, so the
  // bytes go only into a file created here.
  UniqueFd file(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return tl::unexpected(Failure{Failure::Kind::unwritable, lastSystemError("open", to).description()});
  // Set up only after the open succeeded, so a file that this call didn't create isn't removed.
  PartialFile partial(to);

  std::unique_ptr<EVP_MD_CTX, DigestContext> digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    return tl::unexpected(Failure{Failure::Kind::failed, {}});
  }

  ProcessCommand command;
  command.executable = options.curl;
  command.arguments = curlArguments(url, options);
  auto child = ChildProcess::spawnToWaitHere(command, ChildStreams{.output = ChildStream::pipe()});
  if (!child) return tl::unexpected(Failure{Failure::Kind::failed, {}});
  UniqueFd output = child->takeOutput();
  // A larger pipe means fewer wake-ups for a large archive; the default works too.
  (void)::fcntl(output.get(), F_SETPIPE_SZ, 1 << 20);

  std::vector<char> buffer(1 << 20);
  Downloaded done;
  std::optional<Failure> failure;
  while (!failure) {
    ssize_t count = ::read(output.get(), buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      failure = Failure{Failure::Kind::failed, {}};
      break;
    }
    if (count == 0) break;
    done.bytes += static_cast<std::uint64_t>(count);
    // Counted here too, since a server need not announce the size beforehand. An archive of
    // exactly the limit passes.
    if (done.bytes > options.maxArchiveBytes) {
      failure = Failure{Failure::Kind::tooLarge, {}};
      break;
    }
    // The same buffer is hashed and then written, so the digest needs no second pass over the
    // file.
    EVP_DigestUpdate(digest.get(), buffer.data(), static_cast<std::size_t>(count));
    if (auto written = writeAll(file.get(), std::string_view(buffer.data(), static_cast<std::size_t>(count)),
                                to.string());
        !written) {
      failure = Failure{Failure::Kind::unwritable, written.error().description()};
    }
  }
  // The order matters: a child blocked on a full pipe would not end by itself once reading has
  // stopped, so it is killed before the wait. The wait runs on success and failure alike, so the
  // child is collected either way.
  if (failure) child->signal(SIGKILL);
  output.reset();
  ProcessExit exit = child->wait();
  // Comes before the exit test, because a killed child also counts as unsuccessful and would hide
  // the real reason.
  if (failure) return tl::unexpected(*failure);
  // The end of the output doesn't prove a whole archive, as the pipe also closes when the transfer
  // breaks off; only the exit status tells the two apart.
  if (!exit.succeeded()) return tl::unexpected(Failure{Failure::Kind::failed, {}});
  platform::SHA256Digest sum{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(digest.get(), sum.data(), &length) != 1 || length != sum.size()) {
    return tl::unexpected(Failure{Failure::Kind::failed, {}});
  }
  done.sha256 = platform::hexDigest(sum);
  // The last step that matters for the file: any return before this one deletes it.
  partial.keep();
  return done;
}

}  // namespace vesk::ReleaseDownload
