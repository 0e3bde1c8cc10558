// Archives for the package and import tests: made by the real zip program,
// or crafted by a small Python helper where no zip program would make them.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VeskCore/core/json_value.h"
#include "support/program_run.h"
#include "support/temp_dir.h"

namespace vesk::test {

// Writes the zip at `out` from a layout (see Tests/fixtures/plugins/make_zip.py).
inline void craftZip(const std::filesystem::path& out, const JSONValue& layout) {
  TempDir scratch;
  const auto layoutFile = scratch.write("layout.json", *layout.encode());
  ProgramOptions options;
  options.timeout = std::chrono::milliseconds(120000);
  const auto result =
      runProgram("/usr/bin/python3", {VESK_TEST_FIXTURES "/plugins/make_zip.py", out.string(), layoutFile.string()}, options);
  ASSERT_EQ(result.exitCode, 0) << result.err;
}

// One entry of a crafted zip.
inline JSONValue fileEntry(std::string name, std::string data) {
  return JSONValue(JSONValue::Object{{"name", JSONValue(std::move(name))}, {"data", JSONValue(std::move(data))}});
}
inline JSONValue linkEntry(std::string name, std::string destination) {
  return JSONValue(JSONValue::Object{{"name", JSONValue(std::move(name))}, {"link", JSONValue(std::move(destination))}});
}
inline JSONValue crafted(std::vector<JSONValue> entries, std::int64_t files = 0) {
  return JSONValue(JSONValue::Object{{"entries", JSONValue(std::move(entries))}, {"files", JSONValue(files)}});
}

// Runs /usr/bin/zip -q -r -y in `directory` on the names given.
inline void zipFolder(const std::filesystem::path& out, const std::filesystem::path& directory,
                      const std::vector<std::string>& names) {
  std::vector<std::string> args{"-q", "-r", "-y", out.string()};
  args.insert(args.end(), names.begin(), names.end());
  ProgramOptions options;
  options.directory = directory;
  const auto result = runProgram("/usr/bin/zip", args, options);
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
}

// The entry names `unzip -Z1` lists.
inline std::vector<std::string> zipListing(const std::filesystem::path& archive) {
  const auto result = runProgram("/usr/bin/unzip", {"-Z1", archive.string()});
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < result.out.size()) {
    std::size_t end = result.out.find('\n', start);
    if (end == std::string::npos) end = result.out.size();
    if (end > start) names.push_back(result.out.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

// Everything below a folder, as relative paths, sorted; empty when the folder is empty or gone.
inline std::vector<std::string> everythingIn(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().lexically_relative(folder).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A minimal valid manifest for a plugin of that name.
inline std::string manifestText(const std::string& name, const std::string& version = "1.2.0",
                                const std::string& extra = "") {
  return "{\"name\": \"" + name + "\", \"version\": \"" + version + "\", \"apiVersion\": 1" + extra + "}";
}

}  // namespace vesk::test
