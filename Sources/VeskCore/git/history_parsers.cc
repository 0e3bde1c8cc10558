/*
 * Turns git's NUL-separated history output into lists of commits and changed files. Both parsers
 * pull pieces from a GitOutput::Records reader until it runs out and report no errors. A log
 * record stands alone, so a bad one is skipped; a name-status entry spans two or three tokens, so
 * a missing path ends the parse with the files read so far.
 */
#include "VeskCore/git/history_parsers.h"

#include <charconv>
#include <cstdint>

#include "VeskCore/core/utf8_text.h"
#include "VeskCore/git/git_output.h"

namespace vesk {

std::vector<CommitSummary> CommitLogParser::parse(std::string_view output, const std::string& root) {
  std::vector<CommitSummary> commits;
  GitOutput::Records records(output);
  while (auto record = records.next()) {
    std::vector<std::string_view> fields;
    std::string_view rest = *record;
    // Neighbouring separators give an empty field, so later fields keep their positions.
    while (true) {
      std::size_t end = rest.find('\x1f');
      fields.push_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    if (fields.size() < 6) continue;
    std::int64_t seconds = 0;
    auto [end, error] = std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), seconds);
    // The end check rejects trailing text: "12x" parses as 12 but stops at the x.
    if (fields[2].empty() || error != std::errc() || end != fields[2].data() + fields[2].size()) continue;

    CommitSummary commit;
    commit.root = root;
    commit.oid = fields[0];
    commit.shortOID = fields[1];
    commit.date = std::chrono::sys_seconds(std::chrono::seconds(seconds));
    std::string_view parents = fields[3];
    while (!parents.empty()) {
      std::size_t space = parents.find(' ');
      // Empty pieces are dropped; a root commit's empty field leaves no parents.
      if (space != 0) commit.parents.emplace_back(parents.substr(0, space));
      if (space == std::string_view::npos) break;
      parents.remove_prefix(space + 1);
    }
    commit.author = utf8::repaired(fields[4]);
    std::string subject(fields[5]);
    for (std::size_t i = 6; i < fields.size(); ++i) {
      subject.push_back(' ');
      subject.append(fields[i]);
    }
    commit.subject = utf8::repaired(subject);
    commits.push_back(std::move(commit));
  }
  return commits;
}

std::vector<ChangedFile> GitNameStatusParser::parse(std::string_view output, const std::string& root) {
  std::vector<ChangedFile> files;
  GitOutput::Records tokens(output);
  while (auto token = tokens.next()) {
    // The first letter is enough: renames and copies carry a score, as in "R100".
    const char code = token->front();
    std::optional<std::string_view> old;
    if (code == 'R' || code == 'C') {
      // The old path precedes the new one and must be consumed for copies too, or the next path
      // would be read as a status.
      old = tokens.next();
      if (!old) break;
    }
    auto path = tokens.next();
    if (!path) break;
    ChangedFile file;
    file.relative.assign(*path);
    file.path = root + "/" + file.relative;
    file.root = root;
    switch (code) {
      case 'A':
      case 'C':
        file.status = ChangeStatus::added;
        break;
      case 'D':
        file.status = ChangeStatus::deleted;
        break;
      case 'R':
        file.status = ChangeStatus::renamed;
        file.oldRelative.emplace(*old);
        break;
      case 'U':
        file.status = ChangeStatus::conflicted;
        break;
      default:
        file.status = ChangeStatus::modified;
        break;
    }
    files.push_back(std::move(file));
  }
  return files;
}

}  // namespace vesk
