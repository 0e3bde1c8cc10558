/*
 * Launches installed programs with a set PATH and a two-minute limit, and keeps one executed
 * notebook for the callers that need it. The notebook takes two runs in order: a script writes it,
 * then Jupyter executes that copy.
 */
#include "document_tools.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace vesk::test {

ProgramResult debianProgram(const std::string& name, const std::vector<std::string>& arguments,
                            const std::filesystem::path& directory) {
  ProgramOptions options;
  options.env["PATH"] = "/usr/bin:/bin";
  options.env["PYDEVD_DISABLE_FILE_VALIDATION"] = "1";
  options.directory = directory;
  options.timeout = std::chrono::seconds(120);
  return runProgram("/usr/bin/" + name, arguments, options);
}

ProgramResult documentTool(const std::vector<std::string>& arguments) {
  std::vector<std::string> all{VESK_TEST_FIXTURES "/documents/document_tool.py"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  return debianProgram("python3", all);
}

const std::string& executedNotebook() {
  // The initialiser runs once. A failure is kept as an empty string, so later calls fail their own
  // test without running Jupyter again.
  static const std::string text = [] {
    TempDir folder;
    auto made = documentTool({"notebook", (folder / "made.ipynb").string()});
    if (made.exitCode != 0) return std::string();
    // The names are bare because the run starts inside the temporary folder.
    auto run = debianProgram("jupyter", {"nbconvert", "--to", "notebook", "--execute", "--allow-errors",
                                         "--output", "executed.ipynb", "made.ipynb"},
                             folder.path());
    if (run.exitCode != 0) {
      ADD_FAILURE() << "jupyter nbconvert --execute failed: " << run.err;
      return std::string();
    }
    return readFile(folder / "executed.ipynb");
  }();
  if (text.empty()) ADD_FAILURE() << "no executed notebook (scripts/bootstrap installs Jupyter)";
  return text;
}

}  // namespace vesk::test
