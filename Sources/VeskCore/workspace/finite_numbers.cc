/*
 * Replaces numbers that JSON cannot express before they reach a writer. Carried values are
 * searched first and repaired in a copy, split shares are replaced as a set, and review notes are
 * repaired field by field and then turned into JSON. The caller's data is never changed.
 */
#include "VeskCore/workspace/finite_numbers.h"

#include <cmath>
#include <optional>

namespace vesk::finite_numbers {

namespace {

bool allFinite(const JSONValue& value) {
  switch (value.kind()) {
    case JSONValue::Kind::real:
      return std::isfinite(*value.numberValue());
    case JSONValue::Kind::array:
      for (const JSONValue& element : *value.arrayValue()) {
        if (!allFinite(element)) return false;
      }
      return true;
    case JSONValue::Kind::object:
      for (const auto& [key, member] : value.objectValue()) {
        if (!allFinite(member)) return false;
      }
      return true;
    default:
      return true;
  }
}

// Works in place and from the top, so a bare NaN becomes null itself, while containers keep their
// size and keys.
void makeFinite(JSONValue& value) {
  if (value.kind() == JSONValue::Kind::real && !std::isfinite(*value.numberValue())) {
    value = JSONValue();
  } else if (JSONValue::Array* array = value.mutableArray()) {
    for (JSONValue& element : *array) makeFinite(element);
  } else if (JSONValue::Object* object = value.mutableObject()) {
    for (auto& [key, member] : *object) makeFinite(member);
  }
}

void dropUnlessFinite(std::optional<double>& coordinate) {
  if (coordinate && !std::isfinite(*coordinate)) coordinate.reset();
}

void zeroUnlessFinite(SecondsSince2001& time) {
  if (!std::isfinite(time.value)) time.value = 0;
}

}  // namespace

JSONValue opaque(const JSONValue& value) {
  if (allFinite(value)) return value;
  JSONValue finite = value;
  makeFinite(finite);
  return finite;
}

// {0.5, NaN, 0.2} becomes three shares of 1/3. An empty list never enters the loop, so the
// division by its size is not reached.
std::vector<double> shares(const std::vector<double>& ratios) {
  for (double r : ratios) {
    if (!std::isfinite(r)) return std::vector<double>(ratios.size(), 1.0 / static_cast<double>(ratios.size()));
  }
  return ratios;
}

JSONValue notes(const std::vector<ReviewComment>& notes) {
  JSONValue::Array out;
  out.reserve(notes.size());
  // Taken by value on purpose: the repairs below must not reach the caller's notes.
  for (ReviewComment note : notes) {
    if (note.spot) {
      for (std::optional<double>* coordinate : {&note.spot->x, &note.spot->y, &note.spot->width, &note.spot->height,
                                                &note.spot->fullWidth, &note.spot->fullHeight}) {
        dropUnlessFinite(*coordinate);
      }
    }
    zeroUnlessFinite(note.created);
    if (note.sent) zeroUnlessFinite(*note.sent);
    out.push_back(note.jsonValue());
  }
  return JSONValue(std::move(out));
}

}  // namespace vesk::finite_numbers
