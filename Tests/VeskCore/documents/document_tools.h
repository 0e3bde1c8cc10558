// What the document tests ask of real tools: Python's notebook, JSON and CSV
// readers (Tests/fixtures/documents/document_tool.py) and Jupyter's executed
// notebooks, each run with Debian's Python and a clean PATH.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/program_run.h"

namespace vesk::test {

// document_tool.py with the arguments.
ProgramResult documentTool(const std::vector<std::string>& arguments);

// Runs a program from /usr/bin with PATH set to Debian's folders only.
ProgramResult debianProgram(const std::string& name, const std::vector<std::string>& arguments,
                            const std::filesystem::path& directory = {});

// A notebook of tables, images, coloured streams and a traceback, made by
// document_tool.py and executed by `jupyter nbconvert --execute` once per
// test run; its text. Fails the test when Jupyter cannot run it.
const std::string& executedNotebook();

}  // namespace vesk::test
