// Filling a run command's placeholders. The template is read as a shell reads
// it (quotes, backslashes, command substitution, comments), so that each value
// is escaped for the quoting it stands in and no file or folder name, however
// odd, can end a quote early and run something.
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "VeskCore/core/platform/sha256.h"
#include "VeskCore/core/private_temp_file.h"
#include "VeskCore/core/safe_file.h"
#include "VeskCore/core/shell_quote.h"
#include "VeskCore/core/vesk_paths.h"
#include "VeskCore/languages/language_catalog.h"
#include "VeskCore/languages/run_commands.h"

namespace vesk::RunCommands {

namespace {

// The five placeholders' values for one file.
struct Values {
  std::string file, name, dir, path, out;

  const std::string* operator[](std::string_view key) const {
    if (key == "file") return &file;
    if (key == "name") return &name;
    if (key == "dir") return &dir;
    if (key == "path") return &path;
    if (key == "out") return &out;
    return nullptr;
  }
};

std::string_view nameWithoutExtension(std::string_view last) {
  std::string_view extension = LanguageCatalog::pathExtension(last);
  if (extension.empty()) return last;
  return last.substr(0, last.size() - extension.size() - 1);
}

// What the shell is reading at a point of the template.
enum class Context {
  plain,         // outside quotes
  single,        // '...'
  ansi,          // $'...'
  dquote,        // "..."
  backtick,      // `...`
  substitution,  // $(...)
};

struct Frame {
  Context context;
  int parens = 0;  // open "(" inside a $(...)
};

// A code point that ICU's \w counts (so "$file" ends before it only when it is none).
bool isWordCodePoint(UChar32 c) {
  if (c == 0x200C || c == 0x200D) return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  int8_t type = u_charType(c);
  return type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_COMBINING_SPACING_MARK ||
         type == U_DECIMAL_DIGIT_NUMBER || type == U_CONNECTOR_PUNCTUATION;
}

bool wordFollows(std::string_view text, std::size_t at) {
  if (at >= text.size()) return false;
  UChar32 c;
  std::int32_t i = static_cast<std::int32_t>(at);
  U8_NEXT(text.data(), i, static_cast<std::int32_t>(text.size()), c);
  return c >= 0 && isWordCodePoint(c);
}

constexpr std::string_view kKeys[] = {"file", "name", "dir", "path", "out"};

// The key at `at`, when one of the five starts there.
std::string_view keyAt(std::string_view text, std::size_t at) {
  for (std::string_view key : kKeys)
    if (text.substr(at, key.size()) == key) return key;
  return {};
}

// A placeholder found at a "$" or, for the quoted form, at a '"'.
struct Placeholder {
  std::string_view key;
  std::size_t length = 0;  // bytes of the template it takes
};

// "$key" or "${key}" (with its quotes) at a '"': each brace may be missing, as the pattern has it.
std::optional<Placeholder> quotedAt(std::string_view text, std::size_t at) {
  std::size_t i = at + 1;
  if (text.substr(i, 1) != "$") return std::nullopt;
  ++i;
  if (text.substr(i, 1) == "{") ++i;
  std::string_view key = keyAt(text, i);
  if (key.empty()) return std::nullopt;
  i += key.size();
  if (text.substr(i, 1) == "}") ++i;
  if (text.substr(i, 1) != "\"") return std::nullopt;
  return Placeholder{key, i + 1 - at};
}

// "${key}" or "$key" ending at a word boundary, at a "$".
std::optional<Placeholder> bareAt(std::string_view text, std::size_t at) {
  if (text.substr(at + 1, 1) == "{") {
    std::string_view key = keyAt(text, at + 2);
    if (!key.empty() && text.substr(at + 2 + key.size(), 1) == "}") return Placeholder{key, key.size() + 3};
    return std::nullopt;
  }
  std::string_view key = keyAt(text, at + 1);
  if (key.empty() || wordFollows(text, at + 1 + key.size())) return std::nullopt;
  return Placeholder{key, key.size() + 1};
}

bool isPlain(const std::string& value) { return ShellQuote::quote(value) == value; }

// The value written where the shell reads `context`.
std::string escaped(const std::string& value, Context context) {
  switch (context) {
    case Context::plain:
    case Context::substitution: return ShellQuote::quote(value);
    case Context::backtick: {
      // Inside `...` a backslash before \ ` $ is taken away before the inner
      // shell reads the text, and an unescaped ` would end it.
      std::string out;
      for (char c : ShellQuote::quote(value)) {
        if (c == '\\' || c == '`' || c == '$') out += '\\';
        out += c;
      }
      return out;
    }
    case Context::dquote: {
      // The exact value: \ " $ ` escaped, and "!" in single quotes, out of
      // reach of an interactive shell's history expansion.
      std::string out;
      for (char c : value) {
        if (c == '!') {
          out += "\"'!'\"";
          continue;
        }
        if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
        out += c;
      }
      return out;
    }
    case Context::single: {
      // One word for the shell the quoted text is handed to, its quotes
      // written so the outer quotes stay whole.
      if (isPlain(value)) return value;
      std::string out;
      for (char c : ShellQuote::quote(value)) {
        if (c == '\'') {
          out += "'\\''";
        } else {
          out += c;
        }
      }
      return out;
    }
    case Context::ansi: {
      if (isPlain(value)) return value;
      std::string out;
      for (char c : ShellQuote::quote(value)) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
      }
      return out;
    }
  }
  return ShellQuote::quote(value);
}

bool unquoted(Context context) {
  return context == Context::plain || context == Context::substitution || context == Context::backtick;
}

// Whether a "#" after this output starts a comment: at the start of a word.
bool startsWord(const std::string& out) {
  if (out.empty()) return true;
  char last = out.back();
  return last == ' ' || last == '\t' || last == '\n' || last == ';' || last == '&' || last == '|' || last == '(' ||
         last == ')';
}

// A real folder of this user that only the user may enter, made when missing.
bool privateFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return false;
  return true;
}

}  // namespace

std::string expand(std::string_view commandTemplate, std::string_view path, std::string_view outputFolder) {
  Values values;
  std::string_view last = LanguageCatalog::lastPathComponent(path);
  values.file = last.starts_with("-") ? "./" + std::string(last) : std::string(last);
  values.name = std::string(nameWithoutExtension(last));
  values.dir = std::string(LanguageCatalog::deletingLastPathComponent(path));
  values.path = std::string(path);
  values.out = outputPath(outputFolder, path);

  const std::string_view t = commandTemplate;
  std::string out;
  out.reserve(t.size() + 64);
  std::vector<Frame> stack{{Context::plain}};
  bool hereDocument = false;
  std::size_t i = 0;
  auto copy = [&](std::size_t n) {
    n = std::min(n, t.size() - i);
    out.append(t.substr(i, n));
    i += n;
  };

  while (i < t.size()) {
    Frame& top = stack.back();
    const char c = t[i];

    if (unquoted(top.context)) {
      if (c == '\\') {
        copy(2);
      } else if (t.substr(i, 3) == "<<<") {
        copy(3);
      } else if (t.substr(i, 2) == "<<") {
        // A here-document's lines are read by rules of their own: from the
        // line after its operator on, nothing more is filled.
        hereDocument = true;
        copy(2);
      } else if (c == '\n' && hereDocument) {
        copy(t.size() - i);
      } else if (c == '#' && startsWord(out)) {
        // A comment runs nothing; its text is kept as written.
        std::size_t end = t.find('\n', i);
        copy(end == std::string_view::npos ? t.size() - i : end - i);
      } else if (c == '\'') {
        stack.push_back({Context::single});
        copy(1);
      } else if (c == '"') {
        if (auto p = quotedAt(t, i)) {
          out += escaped(*values[p->key], top.context);
          i += p->length;
        } else {
          stack.push_back({Context::dquote});
          copy(1);
        }
      } else if (c == '`') {
        if (top.context == Context::backtick) {
          stack.pop_back();
        } else {
          stack.push_back({Context::backtick});
        }
        copy(1);
      } else if (c == '$' && t.substr(i + 1, 1) == "'") {
        stack.push_back({Context::ansi});
        copy(2);
      } else if (c == '$' && t.substr(i + 1, 1) == "(") {
        stack.push_back({Context::substitution});
        copy(2);
      } else if (c == '$') {
        if (auto p = bareAt(t, i)) {
          out += escaped(*values[p->key], top.context);
          i += p->length;
        } else {
          copy(1);
        }
      } else if (c == '(' && top.context == Context::substitution) {
        ++top.parens;
        copy(1);
      } else if (c == ')' && top.context == Context::substitution) {
        if (top.parens == 0) {
          stack.pop_back();
        } else {
          --top.parens;
        }
        copy(1);
      } else {
        copy(1);
      }
      continue;
    }

    switch (top.context) {
      case Context::single:
      case Context::ansi:
        if (c == '\\' && top.context == Context::ansi) {
          copy(2);
        } else if (c == '\'') {
          stack.pop_back();
          copy(1);
        } else if (c == '"' && quotedAt(t, i)) {
          auto p = quotedAt(t, i);
          out += escaped(*values[p->key], top.context);
          i += p->length;
        } else if (c == '$' && bareAt(t, i)) {
          auto p = bareAt(t, i);
          out += escaped(*values[p->key], top.context);
          i += p->length;
        } else {
          copy(1);
        }
        break;
      case Context::dquote:
        if (c == '\\') {
          copy(2);
        } else if (c == '"') {
          stack.pop_back();
          copy(1);
        } else if (c == '`') {
          stack.push_back({Context::backtick});
          copy(1);
        } else if (c == '$' && t.substr(i + 1, 1) == "(") {
          stack.push_back({Context::substitution});
          copy(2);
        } else if (c == '$' && bareAt(t, i)) {
          auto p = bareAt(t, i);
          out += escaped(*values[p->key], Context::dquote);
          i += p->length;
        } else {
          copy(1);
        }
        break;
      default: copy(1); break;
    }
  }
  return out;
}

std::string outputPath(std::string_view folder, std::string_view path) {
  std::string name(nameWithoutExtension(LanguageCatalog::lastPathComponent(path)));
  if (name.size() > 64) {
    std::size_t cut = 64;
    // Cut at a character boundary.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  std::string digest = platform::hexDigest(platform::sha256(path), 8);
  std::string joined(folder);
  if (!joined.empty() && joined.back() != '/') joined += '/';
  return joined + name + "-" + digest;
}

tl::expected<std::string, SystemError> outputFolder() {
  std::string shared = (temporaryFolder() / ("vesk-run-" + std::to_string(::geteuid()))).string();
  if (privateFolder(shared)) return shared;
  // Someone else holds that name: the support folder is the user's own.
  std::filesystem::path support = VeskPaths::supportDirectory();
  auto parent = SafeFile::makePrivateDirectory(support);
  std::string own = (support / "Run").string();
  if (parent && privateFolder(own)) return own;
  return tl::unexpected(SystemError{"mkdir", own, errno != 0 ? errno : EACCES});
}

}  // namespace vesk::RunCommands
