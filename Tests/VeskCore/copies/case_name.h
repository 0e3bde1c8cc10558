// The name of a table case in test output: the case's own `name`.
#pragma once

#include <string>

#include <gtest/gtest.h>

namespace vesk::test {

template <class Case>
std::string caseName(const testing::TestParamInfo<Case>& c) {
  return c.param.name;
}

}  // namespace vesk::test
