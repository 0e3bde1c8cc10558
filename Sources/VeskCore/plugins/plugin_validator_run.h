// One validation in progress: the manifest, its folder, the ids gathered so
// far, the findings, and the shared steps the sections use. Used only by the
// validator's own sources. One thread per validation.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "VeskCore/plugins/plugin_pass.h"
#include "VeskCore/plugins/plugin_summary.h"
#include "VeskCore/plugins/plugin_tree.h"
#include "VeskCore/plugins/plugin_validator.h"

namespace vesk::PluginValidator::detail {

// At least one byte, each an ASCII letter, digit, "-" or "_".
bool isPlainID(std::string_view id);

// The text between two double quotes.
std::string q(std::string_view text);

// Ends the finding for something that leads where the content hash doesn't look.
inline constexpr char kNotApproved[] = ", and that isn't part of what's approved";

// Whether a page (valid UTF-8) writes a script inside itself: an opening
// "<script" tag without a src attribute followed, after white space, by
// anything. The same answer as the ICU expression
// <script(?![^>]*\bsrc=)[^>]*>\s*\S, found in time linear in the page.
bool hasInlineScript(std::string_view page);

struct Run {
  const PluginManifest& manifest;
  std::filesystem::path folder;
  std::string veskVersion;
  Options options;
  std::vector<PluginIssue> issues;

  std::set<std::string> commandIDs;
  std::set<std::string> processIDs;
  std::set<std::string> panelIDs;
  std::set<std::string> settingKeys;
  std::set<std::string> grammarScopes;
  // The folder's entries: as the caller listed them, else listed once here.
  const PluginTree::Listing* givenListing = nullptr;
  std::optional<PluginTree::Listing> ownListing;

  const PluginTree::Listing& listing() {
    if (givenListing) return *givenListing;
    if (!ownListing) {
      PluginTree::Bounds bounds;
      bounds.mostEntries = options.mostEntries;
      bounds.mostNameBytes = options.mostNameBytes;
      ownListing = PluginTree::list(folder, bounds);
      // What lies past the bound is never judged, so the plugin can't pass.
      if (ownListing->cut) error(PluginPass::boundSentence(ownListing->cutBy, options.mostEntries, options.mostNameBytes));
    }
    return *ownListing;
  }
  // What the agent part runs and adds, read once.
  std::optional<PluginSummary::AgentPart> readAgentPart;
  const PluginSummary::AgentPart& agentPart() {
    if (!readAgentPart) readAgentPart = PluginSummary::agentPart(manifest, folder);
    return *readAgentPart;
  }

  void error(std::string message) { issues.push_back({PluginIssue::Severity::error, std::move(message)}); }
  // The error, unless the same sentence was already told.
  void errorOnce(std::string message) {
    for (const PluginIssue& issue : issues) {
      if (issue.message == message) return;
    }
    error(std::move(message));
  }
  void warning(std::string message) { issues.push_back({PluginIssue::Severity::warning, std::move(message)}); }

  // Repeated ids, then ids that aren't plain.
  void checkUnique(const std::vector<std::string>& ids, std::string_view kind);
  // The program of an argument list: something to run, and when it is a path
  // in the plugin, inside it, present and executable.
  // `wholeLine`: the arguments are all the line is, and checkCommand judges them.
  void checkProgram(const std::vector<std::string>& arguments, const std::string& label, bool wholeLine = true);
  // Every mention in a program text of the plugin's folder (${plugin},
  // $VESK_PLUGIN_DIR) or, with `agentPart`, of the agent part's folder
  // ($CLAUDE_PLUGIN_ROOT, a path of the plugin): only at the start of a word
  // (or after "=" or, in a shell line, a quote or an operator), followed by
  // nothing or by "/" and a plain path that leads, links followed, inside the
  // plugin to a place the content hash covers. A shell line's path ends at
  // white space, an operator or its closing quote, and may hold no character
  // the shell would expand; a word's path is the rest of the word.
  void checkPlaces(std::string_view text, bool shellLine, const std::string& label,
                   const std::optional<std::string>& agentPart = std::nullopt);
  // What a word of a program text is to the agent or program that reads it.
  enum class Word {
    program,      // the program itself: checkProgram looks for a relative one inside the plugin
    word,         // an argument, or a shell line's words
    environment,  // a server's environment value: may pass on one of the person's own variables whole
  };
  // A program text judged by the forms it may take. A variable or a
  // substitution ($NAME, ${NAME}, $(...), `...`) is refused unless it is the
  // plugin's folder (${plugin}, $VESK_PLUGIN_DIR; ${CLAUDE_PLUGIN_ROOT} in
  // the agent part, `agentPart`), whose place checkPlaces judges, or in
  // Vesk's own lines a value it fills in (${file}, ${folder}, ${line},
  // ${selection}, ${args.NAME}). A home folder other than "~" and "~/..." is
  // refused; so is a word that changes the folder the line runs in (cd,
  // pushd, popd, chdir, an option -C…, --…dir or a shortening of --chdir,
  // --cwd, --directory or --workdir), a path the shell would
  // expand (*, ?, [, {, \), a relative path that climbs out of the folder it
  // runs in, a full path with "..", one into /proc, and a full or home path
  // that leads into the plugin, among the plugins or into the support
  // folder. In the agent part, which runs in the session's folder, any
  // relative path is refused; elsewhere one may not lie, as written, where
  // the content hash doesn't look. Pieces are split as a shell splits a
  // line, at quotes too, and at "=" and ":". Whether it found nothing.
  bool checkWords(std::string_view text, bool shellLine, const std::string& label,
                  const std::optional<std::string>& agentPart = std::nullopt, Word word = Word::word);
  // A shell line judged by the grammar it may take: simple commands joined
  // by ";", "&&", "||", "|" or line breaks, each word plain bytes or quoted
  // plain text, redirections ">", ">>", "<" (a file descriptor before them,
  // ">&N" after) into a plain file; each command as checkCommand judges it.
  // Anything else (a subshell, "&", a here document, a backslash outside
  // quotes, a comment, a quote left open) is refused by the word it stops at.
  // `depth` counts the shells around it, at most kDeepestShell.
  // `optionText`: the text is a program's option value that holds a
  // shell's syntax (another program may run it, as git runs an alias's
  // "!…"): its commands' first words need not be programs' names.
  void checkLine(std::string_view text, const std::string& label, const std::optional<std::string>& agentPart,
                 int depth, bool optionText = false);
  // A command's words as the program receives them. The program is a bare
  // name, a full or ~/ path, or a path under the part's folder; no word is a
  // relative path (one holding "/", or "." or ".."), which names a file from a
  // folder no check can know. A word that changes the folder (cd, pushd,
  // popd, chdir) or begins a compound command is refused; so is code another
  // language reads: a program of another language must name its script
  // (a path under the part's folder, a full path or, in Vesk's lines, a value
  // Vesk fills in) right after its name (awk and sed after -f, and no option
  // after it), and a shell with no script reads code from its input. A
  // shell's options are letters, and its -c text is judged again by
  // checkLine. env may only set or unset variables before its program. A
  // command built as it runs (xargs, eval, find -exec, env -S, ...) is
  // refused. Every word is looked at, so a program run by another (env,
  // nohup, timeout ...) is judged the same.
  // A word that holds a shell's syntax (a space, a tab, a line break, ; & |
  // ( ) < > or a backquote), or its value after the first "=", could be a
  // line another program runs (a git alias's "!…", a pager, --to-command=…):
  // each is judged by checkLine as an option text, a leading "!" taken off,
  // whatever program reads it, for no table of such programs is whole.
  void checkCommand(const std::vector<std::string>& words, const std::string& label,
                    const std::optional<std::string>& agentPart, int depth, bool optionText = false);
  // The refusal of a relative path word.
  static std::string relativeSentence(std::string_view word, const std::string& label,
                                      const std::optional<std::string>& agentPart);
  // Every word of an argument list after the program, as above.
  void checkArguments(const std::vector<std::string>& arguments, const std::string& label);
  // The folders of the workspace where a language server's program is looked
  // for first: plain relative paths that stay inside the workspace.
  void checkLocalBins(const std::vector<std::string>& folders, const std::string& label);
  // A file of the plugin: inside it, outside the skipped folders, present.
  void checkFile(std::string_view path, const std::string& label);
  // Where a path resolve() gave lies relative to the plugin folder, when that
  // is a place the content hash leaves out (PluginTree::isUnhashedPlace).
  std::optional<std::string> unhashedPlaceOf(const std::filesystem::path& resolved) const;
  // Either a program or a declared process with a method.
  void checkProvider(const PluginManifest::Provider& provider, const std::string& label);
  // A refresh no more often than every 30 seconds.
  void checkRefresh(const std::optional<PluginManifest::Refresh>& refresh, const std::string& label);
  // Whether a command reference names one of the plugin's own commands, with
  // or without the plugin's name and "." in front.
  bool isOwnCommand(std::string_view reference) const;

  // The checks, in the order validate() makes them.
  void wholeManifest();
  void uniqueIDs();
  void commands();
  void settings();
  void grammars();
  void languages();
  void panels();
  void viewers();
  void sidebar();
  void statusBar();
  void fileButtons();
  void sidebarMenus();
  void highlights();
  void fileMarks();
  void commandQuestions();
  void processes();
  void test();
  void agent();
  void dependencies();
  void links();
  void specialFiles();
  void unreadableFiles();
  void reportLength();
  void shownTexts();
};

}  // namespace vesk::PluginValidator::detail
