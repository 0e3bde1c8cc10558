// Every test of the pages parses its Markdown in the helper program as built.
#include <gtest/gtest.h>

#include "VeskCore/documents/markdown_tree.h"

namespace vesk {
namespace {

class MarkdownHelperSetup : public ::testing::Environment {
 public:
  void SetUp() override {
    MarkdownParseBound bound = MarkdownTree::bound();
    bound.helper = VESK_TEST_MARKDOWN_HELPER;
    MarkdownTree::setBound(bound);
  }
};

[[maybe_unused]] ::testing::Environment* const kSetup = ::testing::AddGlobalTestEnvironment(new MarkdownHelperSetup);

}  // namespace
}  // namespace vesk
