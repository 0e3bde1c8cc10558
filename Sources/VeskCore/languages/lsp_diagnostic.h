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
