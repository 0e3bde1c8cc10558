/*
 * Turns a validation finding into a line of text or a JSON object and reads the object back; the
 * writers share one severity word, which the reader must match exactly.
 */
#include "VeskCore/plugins/plugin_issue.h"

#include "VeskCore/core/json_object_reader.h"

namespace vesk {

namespace {

const char* word(PluginIssue::Severity severity) {
  // A severity added to the enum would come out as "warning" until it gets a word here.
  return severity == PluginIssue::Severity::error ? "error" : "warning";
}

}  // namespace

std::string PluginIssue::text() const { return std::string(word(severity)) + ": " + message; }

JSONValue PluginIssue::json() const {
  return JSONValue(JSONValue::Object{{"severity", JSONValue(word(severity))}, {"message", JSONValue(message)}});
}

tl::expected<PluginIssue, JSONError> PluginIssue::fromJSON(const JSONValue& value) {
  JSONObjectReader reader(value);
  PluginIssue issue;
  const std::string severity = reader.string("severity");
  issue.message = reader.string("message");
  // Judged only while both keys have read well, so an earlier failure isn't followed by one about
  // the severity.
  if (reader.ok()) {
    if (severity == "error") {
      issue.severity = Severity::error;
    } else if (severity == "warning") {
      issue.severity = Severity::warning;
    } else {
      reader.fail(JSONError{JSONError::Kind::dataCorrupted, "Cannot read a plugin issue's severity \"" + severity + "\""});
    }
  }
  return reader.finish(std::move(issue));
}

}  // namespace vesk
