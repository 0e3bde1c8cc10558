#include "VeskCore/plugins/plugin_template.h"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "VeskCore/core/utf8_text.h"
#include "VeskCore/languages/language_catalog.h"

namespace vesk::PluginTemplate {

namespace {

constexpr std::string_view kArgs = "args.";

// Letters, digits and _-./:=+,@: a word of these means the same unquoted in every shell here.
constexpr std::array<bool, 256> makeBare() {
  std::array<bool, 256> bare{};
  for (char c : std::string_view("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./:=+,@")) {
    bare[static_cast<unsigned char>(c)] = true;
  }
  return bare;
}
constexpr std::array<bool, 256> kBare = makeBare();

// zsh replaces a word that begins with "=" by a program's path, and first on
// a line NAME=value sets a variable (a name never holds "/"): such words are quoted.
bool isBare(std::string_view word) {
  if (word.empty() || word.substr(0, word.find('/')).find('=') != std::string_view::npos) return false;
  for (unsigned char c : word) {
    if (!kBare[c]) return false;
  }
  return true;
}

// POSIX shells: nothing is special inside single quotes; a "'" is closed, escaped and reopened.
std::string posixQuoted(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// fish: inside single quotes only \\ and \' are escapes.
std::string fishQuoted(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// csh and tcsh expand history ("!") even inside single quotes, so each "!"
// stands outside them, escaped; a "'" is closed, escaped and reopened.
std::string cShellQuoted(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else if (c == '!') {
      out += "'\\!'";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Control characters of the terminal line: those plain() drops, and tab and line feed.
std::string withoutLineBreaks(std::string_view text) {
  std::string out = plain(text);
  std::erase_if(out, [](char c) { return c == '\t' || c == '\n'; });
  return out;
}

}  // namespace

std::string text(const JSONValue& value) {
  switch (value.kind()) {
    case JSONValue::Kind::null: return {};
    case JSONValue::Kind::boolean: return *value.boolValue() ? "true" : "false";
    case JSONValue::Kind::integer: return std::to_string(*value.intValue());
    case JSONValue::Kind::real: {
      const double d = *value.numberValue();
      if (std::isfinite(d) && d == std::trunc(d)) return fmt::format("{:.0f}", d);
      std::string out;
      if (!appendJSONDouble(out, d)) return fmt::format("{}", d);
      return out;
    }
    case JSONValue::Kind::string: return *value.stringValue();
    case JSONValue::Kind::array:
    case JSONValue::Kind::object: {
      auto encoded = value.encode();
      return encoded ? *encoded : std::string("null");
    }
  }
  return {};
}

std::optional<std::string> value(std::string_view name, const PluginContext& context) {
  if (name == "file") return context.file;
  if (name == "folder") return context.folder;
  if (name == "plugin") return context.plugin;
  if (name == "selection") return context.selection;
  if (name == "line") {
    if (!context.line) return std::nullopt;
    return std::to_string(*context.line);
  }
  if (name.starts_with(kArgs)) {
    auto found = context.args.find(name.substr(kArgs.size()));
    if (found == context.args.end()) return std::nullopt;
    return text(found->second);
  }
  return std::nullopt;
}

std::string fill(std::string_view templateText, const PluginContext& context, const Quoting& quoting) {
  std::string out;
  std::string_view rest = templateText;
  for (;;) {
    const std::size_t open = rest.find("${");
    if (open == std::string_view::npos) break;
    out.append(rest.substr(0, open));
    const std::size_t close = rest.find('}', open + 2);
    if (close == std::string_view::npos) {
      rest = rest.substr(open);
      break;
    }
    const std::string_view name = rest.substr(open + 2, close - open - 2);
    out += quoting(value(name, context).value_or(std::string()));
    rest = rest.substr(close + 1);
  }
  out.append(rest);
  return out;
}

std::string plain(std::string_view text) {
  const std::string valid = utf8::repaired(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const auto byte = static_cast<unsigned char>(valid[i]);
    const std::size_t length = std::max<std::size_t>(1, utf8::sequenceLength(std::string_view(valid).substr(i)));
    bool control = false;
    if (byte < 0x20) {
      control = byte != '\t' && byte != '\n';
    } else if (byte == 0x7f) {
      control = true;
    } else if (byte == 0xc2 && length == 2) {  // U+0080 to U+009F
      control = static_cast<unsigned char>(valid[i + 1]) <= 0x9f;
    }
    if (!control) out.append(valid, i, length);
    i += length;
  }
  return out;
}

namespace {

// How one kind of shell reads quotes: whether "$'" opens a quote in which a
// backslash escapes, and whether a backslash escapes a quote inside single quotes.
struct QuoteRules {
  bool dollarSingle;
  bool escapesInSingle;
};

bool hasQuotedValue(std::string_view text, QuoteRules rules) {
  enum class In { nothing, single, dollarSingle, doubled } in = In::nothing;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool placeholder = c == '$' && i + 1 < text.size() && text[i + 1] == '{';
    switch (in) {
      case In::nothing:
        if (c == '\\') {
          ++i;  // the next character stands for itself
        } else if (rules.dollarSingle && c == '$' && i + 1 < text.size() && text[i + 1] == '\'') {
          in = In::dollarSingle;
          ++i;
        } else if (c == '\'') {
          in = In::single;
        } else if (c == '"') {
          in = In::doubled;
        }
        break;
      case In::single:
        if (placeholder) return true;
        if (rules.escapesInSingle && c == '\\' && i + 1 < text.size() && (text[i + 1] == '\'' || text[i + 1] == '\\')) {
          ++i;
        } else if (c == '\'') {
          in = In::nothing;
        }
        break;
      case In::dollarSingle:
      case In::doubled:
        if (placeholder) return true;
        if (c == '\\') {
          ++i;
        } else if (c == (in == In::doubled ? '"' : '\'')) {
          in = In::nothing;
        }
        break;
    }
  }
  return false;
}

}  // namespace

bool hasQuotedValue(std::string_view templateText) {
  // The line may go to any of the shells: quoted for one of them is quoted.
  return hasQuotedValue(templateText, {.dollarSingle = true, .escapesInSingle = false}) ||
         hasQuotedValue(templateText, {.dollarSingle = false, .escapesInSingle = false}) ||
         hasQuotedValue(templateText, {.dollarSingle = false, .escapesInSingle = true});
}

Shell shellFor(std::string_view shellPath) {
  const std::string_view name = LanguageCatalog::lastPathComponent(shellPath);
  if (name == "fish") return Shell::fish;
  if (name == "csh" || name == "tcsh") return Shell::csh;
  return Shell::posix;
}

std::string shellWord(std::string_view value, Shell shell) {
  const std::string word = withoutLineBreaks(value);
  if (isBare(word)) return word;
  switch (shell) {
    case Shell::posix: return posixQuoted(word);
    case Shell::fish: return fishQuoted(word);
    case Shell::csh: return cShellQuoted(word);
  }
  return posixQuoted(word);
}

std::string terminalLine(std::string_view templateText, const PluginContext& context, Shell shell) {
  return fill(templateText, context, [shell](std::string_view value) { return shellWord(value, shell); });
}

std::vector<std::string> arguments(const std::vector<std::string>& exec, const PluginContext& context) {
  std::vector<std::string> out;
  out.reserve(exec.size());
  for (const std::string& word : exec) {
    out.push_back(fill(word, context, [](std::string_view value) { return plain(value); }));
  }
  return out;
}

}  // namespace vesk::PluginTemplate
