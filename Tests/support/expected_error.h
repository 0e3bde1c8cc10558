// Reading the error of a tl::expected in a test. The packaged tl::expected
// checks nothing and hands out garbage for a result that holds a value, so a
// test reads errors only through errorOf, which fails the test first.
#pragma once

#include <source_location>
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>
#include <tl/expected.hpp>

namespace vesk::test {

// Thrown after the failure is recorded, so the test stops where it is.
struct ResultHeldAValue : std::logic_error {
  ResultHeldAValue() : std::logic_error("the result holds a value, not an error") {}
};

// The error of a result that must have failed; a result holding a value
// fails the test at the caller's line.
template <class T, class E>
const E& errorOf(const tl::expected<T, E>& result,
                 std::source_location where = std::source_location::current()) {
  if (result.has_value()) {
    ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
        << "expected a failure, but the result holds a value";
    throw ResultHeldAValue();
  }
  return result.error();
}

// The same for a result that is a temporary: the error is moved out.
template <class T, class E>
E errorOf(tl::expected<T, E>&& result,
          std::source_location where = std::source_location::current()) {
  if (result.has_value()) {
    ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
        << "expected a failure, but the result holds a value";
    throw ResultHeldAValue();
  }
  return std::move(result).error();
}

}  // namespace vesk::test
