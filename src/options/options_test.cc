#include "options/options.h"

#include <gtest/gtest.h>

namespace brindlefetch {
namespace {

TEST(OptionsParse, Placeholder) {
  Options o;
  o.parse({"bf", "--host=x"});
  EXPECT_EQ("x", *o.host);
}

}  // namespace
}  // namespace brindlefetch
