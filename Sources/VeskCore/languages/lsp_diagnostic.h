// One diagnostic of a language server, as a plain value: where it is (in the
// server's own counting, passed through unchanged), how bad and what it says.
// Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

struct LSPDiagnostic {
  enum class Severity { error, warning, information, hint };

  std::int64_t line = 0;
  std::int64_t character = 0;
  std::int64_t endLine = 0;
  std::int64_t endCharacter = 0;
  Severity severity = Severity::error;
  std::string message;
  std::optional<std::string> source;

  // The severity of the protocol's number 1 to 4; absent for any other.
  static std::optional<Severity> severityFromRaw(std::int64_t raw);
  // "error", "warning", "info" or "hint".
  static std::string_view word(Severity severity);
  // One line: path:line:character (both from 1): word: the message with its
  // line breaks and the blanks round them made single spaces.
  std::string printed(std::string_view path) const;

  bool operator==(const LSPDiagnostic&) const = default;
};

// "Error", "Warning", "Information" or "Hint".
constexpr std::string_view displayName(LSPDiagnostic::Severity severity) {
  switch (severity) {
    case LSPDiagnostic::Severity::error: return "Error";
    case LSPDiagnostic::Severity::warning: return "Warning";
    case LSPDiagnostic::Severity::information: return "Information";
    case LSPDiagnostic::Severity::hint: return "Hint";
  }
  return "Error";
}

}  // namespace vesk
