/*
 * Signs a bundle by listing its files, links and folders in a JSON manifest and putting an Ed25519
 * signature over the manifest's exact bytes beside it. Verifying reads both files, checks the
 * signature with the key the manifest itself names, then lists the bundle anew and compares the
 * two listings entry by entry. Signing and verifying share one listing routine, so a mode, link or
 * file kind refused by one is refused by the other. A passed verification tells which key signed
 * the bundle; whether that key is to be relied on is a separate question, put to Trust with the
 * returned key.
 */
#include "VeskCore/copies/bundle_signature.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "VeskCore/copies/json_fields.h"
#include "VeskCore/core/json_value.h"
#include "VeskCore/core/unique_fd.h"
#include "VeskCore/core/utf8_text.h"
#include "VeskCore/plugins/plugin_archive.h"

#ifndef VESK_RELEASE_SIGNING_KEY
#define VESK_RELEASE_SIGNING_KEY ""
#endif

namespace vesk::BundleSignature {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxManifestBytes = 64 * 1024 * 1024;
// Links and folders count too: with 1,000,000 entries listed, the next one makes the listing fail.
constexpr std::size_t kMaxFiles = 1000000;

// The manifest's form: folders are named and modes checked since format 2.
constexpr std::int64_t kFormat = 2;

// One entry of a bundle: a file's digest and flag, a link's destination, or a folder.
struct Entry {
  // Lowercase hex for a file; left empty for links and folders.
  std::string sha256;
  bool executable = false;  // its owner may run it
  // Who may run it, "u", "g" and "o" in that order ("" for no one); absent
  // in a manifest signed before it was written, which vouches for the owner only.
  std::optional<std::string> execute;
  std::optional<std::string> link;
  bool folder = false;
  bool operator==(const Entry&) const = default;

  // The same entry: a manifest's that names no execute bits agrees with the
  // bundle's whatever they are beyond the owner's.
  bool matches(const Entry& onDisk) const {
    // Fills the gap in a copy, then compares all fields. A manifest entry with executable set and
    // no execute agrees with "u" or "ugo" on disk; one that says "u" doesn't agree with "ugo".
    Entry mine = *this;
    if (!mine.execute) mine.execute = onDisk.execute;
    return mine == onDisk;
  }
};
using Listing = std::map<std::string, Entry>;

// For Kind::failed the path holds a whole message, which description() returns as it stands.
Problem problem(Problem::Kind kind, std::string path = {}) { return Problem{kind, std::move(path)}; }

// The high half of each byte comes first, so the byte 0xAF becomes "af".
std::string hex(const unsigned char* bytes, std::size_t count) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xF]);
  }
  return out;
}

// Takes text of exactly two digits per byte, lowercase only, so a given key or signature has one
// accepted spelling and can be compared as text. For example "1f" gives 1 * 16 + 15 = 31.
std::optional<std::string> unhex(std::string_view text, std::size_t bytes) {
  if (text.size() != bytes * 2) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int high = digit(text[i]), low = digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
  }
  return out;
}

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

std::optional<std::string> fileDigest(const fs::path& path) {
  // O_NOFOLLOW makes the open fail if a link has taken the file's place since the listing looked
  // at it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  MdPtr context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::array<char, 65536> buffer;
  while (true) {
    ssize_t count = ::read(fd.get(), buffer.data(), buffer.size());
    // A signal cut the read short before any data came; nothing is lost by trying again.
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) break;
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(count));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return std::nullopt;
  return hex(digest, length);
}

// Modes no signed entry may have: setuid, setgid, sticky, and writable by
// anyone but the owner (its group or everyone).
bool hasRiskyMode(fs::perms perms) {
  // 0755 passes, while 0775 is refused for its group write bit and 4755 for setuid.
  constexpr fs::perms risky = fs::perms::set_uid | fs::perms::set_gid | fs::perms::sticky_bit |
                              fs::perms::group_write | fs::perms::others_write;
  return (perms & risky) != fs::perms::none;
}

// The execute bits as written when well formed ("u", "g", "o" each at most
// once, in that order); anything else comes back changed.
std::string executeBitsOf(const std::string& text) {
  // Rebuilds the text in fixed order: "gu" comes back as "ug", and "uu" shrinks to "u", whose
  // length differs, and so gives "?". The caller compares the result with what it passed in.
  std::string bits;
  for (char c : std::string_view("ugo")) {
    if (text.find(c) != std::string::npos) bits += c;
  }
  return bits.size() == text.size() ? bits : std::string("?");
}

// Mode 0755 gives "ugo", 0744 gives "u" and 0644 gives an empty text.
std::string executeBits(fs::perms perms) {
  std::string bits;
  if ((perms & fs::perms::owner_exec) != fs::perms::none) bits += 'u';
  if ((perms & fs::perms::group_exec) != fs::perms::none) bits += 'g';
  if ((perms & fs::perms::others_exec) != fs::perms::none) bits += 'o';
  return bits;
}

// The signature's own folder and its files are no entries of the manifest,
// but they are held to the same rules: a real folder inside the bundle, no
// link anywhere (so its manifest is read from the bundle and nowhere else),
// and no risky mode. Anything else in the folder is listed like any file.
std::optional<Problem> signatureFolderProblem(const fs::path& bundle, const std::string& folderName,
                                              const std::vector<std::string>& fileNames) {
  std::error_code error;
  // Contents is checked before the folder inside it, because symlink_status looks at the last part
  // of a path without following it but does follow links in the parts before.
  for (const fs::path& part : {fs::path("Contents"), fs::path(folderName)}) {
    auto status = fs::symlink_status(bundle / part, error);
    if (error || status.type() == fs::file_type::not_found) return std::nullopt;  // not signed yet
    if (status.type() != fs::file_type::directory || hasRiskyMode(status.permissions())) {
      return problem(Problem::Kind::unsupportedFile, part.generic_string());
    }
  }
  for (const auto& name : fileNames) {
    auto status = fs::symlink_status(bundle / name, error);
    // Either file may be absent, as before a first signing or after one that stopped between its
    // two writes.
    if (error || status.type() == fs::file_type::not_found) continue;
    if (status.type() != fs::file_type::regular || hasRiskyMode(status.permissions())) {
      return problem(Problem::Kind::unsupportedFile, name);
    }
  }
  return std::nullopt;
}

// Every file, link and folder of the bundle but the signature's own.
tl::expected<Listing, Problem> list(const fs::path& bundle) {
  std::error_code error;
  // Asks about the path itself, so a link that points to a bundle is refused as well.
  if (!fs::is_directory(fs::symlink_status(bundle, error))) {
    return tl::unexpected(problem(Problem::Kind::failed, bundle.string() + " is no bundle folder"));
  }
  // Links are followed through the bundle's own links, from its real place.
  const fs::path root = fs::canonical(bundle, error);
  if (error) return tl::unexpected(problem(Problem::Kind::failed, error.message()));
  // The walk below starts with the folder's contents and doesn't visit the folder itself, so its
  // mode is checked here and reported as ".".
  if (hasRiskyMode(fs::symlink_status(bundle, error).permissions())) {
    return tl::unexpected(problem(Problem::Kind::unsupportedFile, "."));
  }
  Listing listing;
  // The signature's folder (made when signing) and its two files; anything
  // else in it is listed like any file.
  const std::string signatureFolder = "Contents/_CodeSignature";
  const std::string manifestName = signatureFolder + "/manifest.json";
  const std::string signatureName = signatureFolder + "/signature";
  if (auto wrong = signatureFolderProblem(bundle, signatureFolder, {manifestName, signatureName})) {
    return tl::unexpected(*wrong);
  }
  // The iterator doesn't descend through links to folders by default, so such a link becomes one
  // entry and nothing behind it is listed.
  fs::recursive_directory_iterator it(bundle, error), end;
  if (error) return tl::unexpected(problem(Problem::Kind::failed, error.message()));
  for (; it != end; it.increment(error)) {
    if (error) return tl::unexpected(problem(Problem::Kind::failed, error.message()));
    fs::path relative = it->path().lexically_relative(bundle);
    std::string name = relative.generic_string();
    // Names become keys of the JSON manifest, which has to be UTF-8. The reported name is repaired
    // so that it can be shown.
    if (!utf8::isValid(name)) return tl::unexpected(problem(Problem::Kind::unsupportedFile, utf8::repaired(name)));
    auto status = it->symlink_status(error);
    if (error) return tl::unexpected(problem(Problem::Kind::failed, error.message()));
    if (name == manifestName || name == signatureName || name == signatureFolder) continue;
    if (listing.size() >= kMaxFiles) return tl::unexpected(problem(Problem::Kind::unsupportedFile, name));
    // A link's own mode is passed over: it doesn't govern access to what the link points at, and
    // Linux reports 0777 for links, which would be refused here.
    if (!fs::is_symlink(status) && hasRiskyMode(status.permissions())) {
      return tl::unexpected(problem(Problem::Kind::unsupportedFile, name));
    }
    Entry entry;
    if (fs::is_directory(status)) {
      entry.folder = true;
    } else if (fs::is_symlink(status)) {
      std::string destination = fs::read_symlink(it->path(), error).string();
      if (error) return tl::unexpected(problem(Problem::Kind::failed, error.message()));
      // A chain of links may step out where each link alone stays in: each
      // link is followed through the bundle's own links, as the system would.
      if (destination.empty() || destination.front() == '/' || PluginArchive::leadsOutside(root, name)) {
        return tl::unexpected(problem(Problem::Kind::unsupportedFile, name));
      }
      // The destination is kept as written, not resolved, so rewriting a link to reach the same
      // file another way counts as a change.
      entry.link = destination;
    } else if (fs::is_regular_file(status)) {
      auto digest = fileDigest(it->path());
      if (!digest) return tl::unexpected(problem(Problem::Kind::failed, "Can't read " + name));
      entry.sha256 = *digest;
      // Says the same as a "u" in execute, but has to be set on its own: it is what a manifest
      // entry without execute is compared by.
      entry.executable = (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
      entry.execute = executeBits(status.permissions());
    } else {
      // Sockets, pipes and devices have no content a digest could vouch for.
      return tl::unexpected(problem(Problem::Kind::unsupportedFile, name));
    }
    listing.emplace(std::move(name), std::move(entry));
  }
  return listing;
}

// The signer's key is part of the text and so is covered by the signature, as is the newline at
// the end. A file has its digest and flags written, a link just its destination, and folders go
// into an array of their own, in the listing's path order.
std::string manifestText(const std::string& signerKey, const Listing& listing) {
  JSONValue::Object files;
  JSONValue::Array folders;
  for (const auto& [name, entry] : listing) {
    if (entry.folder) {
      folders.emplace_back(name);
      continue;
    }
    JSONValue::Object described;
    if (entry.link) {
      described.emplace("link", JSONValue(*entry.link));
    } else {
      described.emplace("sha256", JSONValue(entry.sha256));
      described.emplace("executable", JSONValue(entry.executable));
      if (entry.execute) described.emplace("execute", JSONValue(*entry.execute));
    }
    files.emplace(name, JSONValue(std::move(described)));
  }
  JSONValue::Object manifest{{"format", JSONValue(kFormat)},
                             {"signer", JSONValue(signerKey)},
                             {"files", JSONValue(std::move(files))},
                             {"folders", JSONValue(std::move(folders))}};
  return JSONValue(std::move(manifest)).encode(JSONWriteOptions{true, false}).value_or("{}") + "\n";
}

// What a manifest says of itself. The signer is only a claim until holds() has agreed with it.
struct Manifest {
  std::int64_t format = 0;
  std::string signer;
  Listing listing;
};

// Whether any object of the JSON text names a member twice (a decoded
// value would keep only the last, so a path could be named twice).
bool namesAMemberTwice(std::string_view text) {
  // Keeps a stack with one set of names for each object that is still open, so the same name in an
  // outer and an inner object is no repeat.
  struct Members : nlohmann::json_sax<nlohmann::json> {
    std::vector<std::set<std::string>> objects;
    bool twice = false;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
      objects.emplace_back();
      return true;
    }
    bool key(string_t& name) override {
      // In {"a":1,"b":{"a":2}} the second "a" goes into the inner set and passes; in {"a":1,"a":2}
      // the insert fails. Returning false then ends the parse early.
      if (!objects.empty() && !objects.back().insert(name).second) twice = true;
      return !twice;
    }
    bool end_object() override {
      if (!objects.empty()) objects.pop_back();
      return true;
    }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    // Malformed text just ends the scan here; the decoding that follows in readManifest() is what
    // rejects it.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
  } members;
  (void)nlohmann::json::sax_parse(text.begin(), text.end(), &members);
  return members.twice;
}

// Format 1 named no folders; it is read for its signer only.
std::optional<Manifest> readManifest(std::string_view text) {
  if (namesAMemberTwice(text)) return std::nullopt;
  auto value = JSONValue::decode(text);
  if (!value) return std::nullopt;
  FieldReader r(*value);
  Manifest manifest;
  manifest.format = r.integer("format");
  if (manifest.format != 1 && manifest.format != kFormat) return std::nullopt;
  manifest.signer = r.text("signer");
  const JSONValue* files = r.optionalObject("files");
  const JSONValue::Array* folders = r.optionalArray("folders");
  // The signer has to be 64 lowercase hex digits, the 32 bytes of an Ed25519 public key. The
  // decoded bytes aren't needed here, only that they decode.
  if (!r.ok() || !files || !unhex(manifest.signer, 32)) return std::nullopt;
  if (manifest.format == kFormat) {
    // Format 2 has to carry the array even when it is empty; in format 1 the array plays no part.
    if (!folders) return std::nullopt;
    for (const auto& folder : *folders) {
      if (!folder.stringValue()) return std::nullopt;
      Entry entry;
      entry.folder = true;
      // The insert fails when the array names the same folder twice.
      if (!manifest.listing.emplace(*folder.stringValue(), std::move(entry)).second) return std::nullopt;
    }
  }
  for (const auto& [name, described] : files->objectValue()) {
    FieldReader e(described);
    Entry entry;
    entry.link = e.optionalText("link");
    // A link's other fields aren't read, so its entry keeps the defaults that list() leaves in a
    // link's entry, and the two can compare equal.
    if (!entry.link) {
      entry.sha256 = e.text("sha256");
      entry.executable = e.flag("executable");
      entry.execute = e.optionalText("execute");
      // Bits out of order or repeated, such as "gu", make the whole manifest unreadable here,
      // before any file is compared.
      if (entry.execute && *entry.execute != executeBitsOf(*entry.execute)) return std::nullopt;
    }
    if (!e.ok()) return std::nullopt;
    // A name both a file and a folder is no manifest of a bundle.
    if (!manifest.listing.emplace(name, std::move(entry)).second) return std::nullopt;
  }
  return manifest;
}

struct Signed {
  std::string manifestBytes;
  std::string signature;
  Manifest manifest;
};

// Reads and parses both files but doesn't check the signature. The manifest's raw bytes are kept
// beside the parsed form, because the signature covers those bytes and not a re-encoding of them.
tl::expected<Signed, Problem> readSigned(const fs::path& bundle) {
  auto bytes = readSmallFile(manifestFile(bundle), kMaxManifestBytes);
  // A signature takes 128 hex digits and a newline, 129 bytes, so the limit leaves ample room.
  auto signature = readSmallFile(signatureFile(bundle), 4096);
  // One file without the other counts as not signed; a file that is there but can't be read, or is
  // too large, counts as unreadable.
  if ((!bytes && bytes.error().code == ENOENT) || (!signature && signature.error().code == ENOENT)) {
    return tl::unexpected(problem(Problem::Kind::notSigned));
  }
  if (!bytes || !signature) return tl::unexpected(problem(Problem::Kind::unreadable));
  auto manifest = readManifest(*bytes);
  if (!manifest) return tl::unexpected(problem(Problem::Kind::unreadable));
  std::string trimmed = *signature;
  // Drops the newline that sign() adds, as holds() accepts nothing but the 128 digits.
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r' || trimmed.back() == ' ')) {
    trimmed.pop_back();
  }
  return Signed{std::move(*bytes), std::move(trimmed), std::move(*manifest)};
}

tl::expected<void, Problem> writeFile(const fs::path& path, std::string_view bytes) {
  // Overwrites in place, and fails if the path's last part is a link. The mode applies only when
  // the file is created, less what the umask takes away; an existing file keeps its own.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return tl::unexpected(problem(Problem::Kind::failed, lastSystemError("open", path.string()).description()));
  if (auto written = writeAll(fd.get(), bytes, path.string()); !written) {
    return tl::unexpected(problem(Problem::Kind::failed, written.error().description()));
  }
  return {};
}

}  // namespace

// list() spells out this path and the signature's as text to leave them out of the listing, so a
// change here has to be made there too.
fs::path manifestFile(const fs::path& bundle) { return bundle / "Contents" / "_CodeSignature" / "manifest.json"; }
fs::path signatureFile(const fs::path& bundle) { return bundle / "Contents" / "_CodeSignature" / "signature"; }

std::string Problem::description() const {
  switch (kind) {
    case Kind::notSigned: return "The bundle isn't signed.";
    case Kind::unreadable: return "The bundle's signature can't be read.";
    case Kind::badSignature: return "The bundle's signature doesn't match its manifest.";
    case Kind::changedFile: return path + " was changed after signing.";
    case Kind::missingFile: return path + " is missing.";
    case Kind::extraFile: return path + " was added after signing.";
    case Kind::unsupportedFile: return path + " can't be signed.";
    case Kind::failed: return path;
  }
  return path;
}

tl::expected<SigningKey, Problem> SigningKey::generate() {
  EVP_PKEY* key = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                      EVP_PKEY_CTX_free);
  if (!context || EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_keygen(context.get(), &key) != 1) {
    return tl::unexpected(problem(Problem::Kind::failed, "Can't make a signing key."));
  }
  // The pointer is held as void, so the deleter has to cast it back. Copies of the shared pointer
  // refer to one key, which is freed with the last of them.
  return SigningKey(std::shared_ptr<void>(key, [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); }));
}

tl::expected<SigningKey, Problem> SigningKey::fromPEM(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  // Key types other than Ed25519 are turned away here, since the rest of the code counts on
  // 32-byte keys and 64-byte signatures. Freeing a null key does nothing.
  if (!key || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(key);
    return tl::unexpected(problem(Problem::Kind::unreadable, "That isn't an Ed25519 signing key."));
  }
  return SigningKey(std::shared_ptr<void>(key, [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); }));
}

// With no cipher given, the private key is written unencrypted, so the caller has to keep the text
// secret. A failure gives an empty text.
std::string SigningKey::pem() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  auto* key = static_cast<EVP_PKEY*>(key_.get());
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return {};
  }
  char* data = nullptr;
  // The data still belongs to the BIO, so it is copied out before the BIO is freed on return.
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// Gives 64 lowercase hex digits, the form that holds() and trusts() take, or an empty text on
// failure.
std::string SigningKey::publicKey() const {
  unsigned char raw[32];
  std::size_t length = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(key_.get()), raw, &length) != 1) return {};
  return hex(raw, length);
}

// No digest is named because Ed25519 does its own hashing and takes the whole message in one call.
// The result is 128 hex digits, or empty on failure, which the bundle's sign() tests for.
std::string SigningKey::sign(std::string_view bytes) const {
  MdPtr context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char signature[64];
  std::size_t length = sizeof signature;
  auto* key = static_cast<EVP_PKEY*>(key_.get());
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(context.get(), signature, &length, reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size()) != 1) {
    return {};
  }
  return hex(signature, length);
}

// A malformed key or signature gives false just as a mismatch does, so callers can't tell them
// apart.
bool holds(const std::string& publicKey, std::string_view bytes, const std::string& signature) {
  auto raw = unhex(publicKey, 32);
  auto rawSignature = unhex(signature, 64);
  if (!raw || !rawSignature) return false;
  KeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw->data()),
                                         raw->size()),
             EVP_PKEY_free);
  MdPtr context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!key || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Only 1 means the signature matches; 0 and negative results are a mismatch or an error, so the
  // result can't be used as a plain truth value.
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(rawSignature->data()),
                          rawSignature->size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                          bytes.size()) == 1;
}

std::string releaseKey() { return VESK_RELEASE_SIGNING_KEY; }

Trust Trust::release() {
  Trust trust;
  // An empty key is left out of the list, and with no keys trusts() refuses every signer.
  if (auto built = releaseKey(); !built.empty()) trust.keys.push_back(built);
  return trust;
}

bool Trust::trusts(const std::string& publicKey) const {
  // Malformed keys are refused before the list is searched, so a malformed entry in the list can't
  // match one. Plain text comparison is enough, because unhex() accepts just one spelling of a
  // key.
  if (!unhex(publicKey, 32)) return false;
  for (const auto& key : keys) {
    if (key == publicKey) return true;
  }
  return false;
}

// The listing leaves out the signature's folder and its two files, so signing an unchanged bundle
// again describes the same entries.
tl::expected<void, Problem> sign(const fs::path& bundle, const SigningKey& key) {
  auto listing = list(bundle);
  if (!listing) return tl::unexpected(listing.error());
  std::string manifest = manifestText(key.publicKey(), *listing);
  std::string signature = key.sign(manifest);
  if (signature.empty()) return tl::unexpected(problem(Problem::Kind::failed, "Can't sign the bundle."));
  // Made with no write for the group whatever the umask: it is checked as any folder.
  const fs::path folder = manifestFile(bundle).parent_path();
  // An existing folder is fine: list() has already refused one that is a link or has a risky mode.
  // Only the last level is made here, so Contents must exist.
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    return tl::unexpected(problem(Problem::Kind::failed, lastSystemError("mkdir", folder.string()).description()));
  }
  // The manifest is written before the signature. If signing stops in between, a changed manifest
  // stands beside the old signature, and verify() reports a bad signature.
  if (auto written = writeFile(manifestFile(bundle), manifest); !written) return written;
  return writeFile(signatureFile(bundle), signature + "\n");
}

// Returns the key the manifest names without checking the signature; verify() is the call that
// proves it.
tl::expected<std::string, Problem> signer(const fs::path& bundle) {
  auto found = readSigned(bundle);
  if (!found) return tl::unexpected(found.error());
  return found->manifest.signer;
}

// Returns the signer's key on success. The signature is checked before the listing, so no file of
// the bundle is hashed for a manifest that its signature doesn't cover.
tl::expected<std::string, Problem> verify(const fs::path& bundle) {
  auto found = readSigned(bundle);
  if (!found) return tl::unexpected(found.error());
  if (!holds(found->manifest.signer, found->manifestBytes, found->signature)) {
    return tl::unexpected(problem(Problem::Kind::badSignature));
  }
  // An older manifest vouches for no folder and no mode: not enough to take a bundle on.
  if (found->manifest.format != kFormat) return tl::unexpected(problem(Problem::Kind::unreadable));
  auto listing = list(bundle);
  if (!listing) return tl::unexpected(listing.error());
  const Listing& expected = found->manifest.listing;
  // Both listings are in path order: the first difference is reported.
  auto want = expected.begin();
  auto have = listing->begin();
  // Walks both listings side by side. With a and c expected and a, b and c present, a matches,
  // then b sorts before the expected c and is reported as extra; were b expected but absent, it
  // would be reported as missing.
  while (want != expected.end() || have != listing->end()) {
    if (have == listing->end() || (want != expected.end() && want->first < have->first)) {
      return tl::unexpected(problem(Problem::Kind::missingFile, want->first));
    }
    if (want == expected.end() || have->first < want->first) {
      return tl::unexpected(problem(Problem::Kind::extraFile, have->first));
    }
    // Both sides name the same path here, so what can still differ is the kind, digest, execute
    // bits or link destination.
    if (!want->second.matches(have->second)) return tl::unexpected(problem(Problem::Kind::changedFile, have->first));
    ++want;
    ++have;
  }
  return found->manifest.signer;
}

}  // namespace vesk::BundleSignature
