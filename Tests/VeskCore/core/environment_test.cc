#include "VeskCore/core/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vesk {
namespace environment_test {
namespace {

// Values keep every byte after the first "=", an empty value included.
TEST(Environment, ListsTheProcessEnvironment) {
  ASSERT_EQ(::setenv("VESK_TEST_PAIR", "a=b=c", 1), 0);
  ASSERT_EQ(::setenv("VESK_TEST_EMPTY", "", 1), 0);
  auto environment = processEnvironment();
  ::unsetenv("VESK_TEST_PAIR");
  ::unsetenv("VESK_TEST_EMPTY");
  EXPECT_EQ(environment["VESK_TEST_PAIR"], "a=b=c");
  ASSERT_TRUE(environment.contains("VESK_TEST_EMPTY"));
  EXPECT_EQ(environment["VESK_TEST_EMPTY"], "");
  EXPECT_EQ(environment["HOME"], std::getenv("HOME"));
  EXPECT_FALSE(processEnvironment().contains("VESK_TEST_PAIR"));
}

}  // namespace
}  // namespace environment_test
}  // namespace vesk
