#include "bundle_fixture.h"

#include <plist/plist.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "VeskCore/copies/tool.h"

namespace vesk::test {
namespace {

void writeText(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("can't write " + path.string());
}

}  // namespace

void writeInfoPlist(const std::filesystem::path& bundle, const std::map<std::string, std::string>& values) {
  plist_t dict = plist_new_dict();
  for (const auto& [key, value] : values) plist_dict_set_item(dict, key.c_str(), plist_new_string(value.c_str()));
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(dict, &xml, &length);
  std::string text(xml, length);
  plist_to_xml_free(xml);
  plist_free(dict);
  writeText(bundle / "Contents" / "Info.plist", text);
}

void makeBundle(const std::filesystem::path& bundle, const BundleSpec& spec) {
  std::map<std::string, std::string> info{{"CFBundleName", "Vesk"}, {"VeskSourceCommit", spec.sourceCommit}};
  if (spec.identifier) info["CFBundleIdentifier"] = *spec.identifier;
  if (spec.version) info["CFBundleShortVersionString"] = *spec.version;
  writeInfoPlist(bundle, info);

  auto executable = bundle / "Contents" / "MacOS" / "Vesk";
  writeText(executable, "#!/bin/sh\necho Vesk " + spec.version.value_or("") + "\n");
  if (spec.executable) {
    std::filesystem::permissions(executable, std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec |
                                                 std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
  }

  auto resources = bundle / "Contents" / "Resources";
  writeText(resources / "release-notes.txt", spec.notes);
  auto tree = bundle.parent_path() / (".source-" + bundle.filename().string());
  writeText(tree / "README.md", "# Vesk\n");
  writeText(tree / "Sources" / "main.cc", "int main() { return 0; }\n");
  auto made = Tool::run("/bin/tar", {"-czf", (resources / "source.tar.gz").string(), "-C", tree.string(), "."});
  std::filesystem::remove_all(tree);
  if (!made.ok()) throw std::runtime_error("tar failed: " + made.output);
}

}  // namespace vesk::test
