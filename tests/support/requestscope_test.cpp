#include "support/requestscope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> gDestroyed;

struct Noted {
  std::string name = "unnamed";
  ~Noted() { gDestroyed.push_back(name); }
};

const kiv::RequestLocal<int> gCounter;
const kiv::RequestLocal<Noted> gFirst;
const kiv::RequestLocal<Noted> gSecond;
const kiv::RequestLocal<std::string> gGreeting([] { return std::string("hello"); });

TEST(RequestScope, EveryScopeStartsFromTheValuesANewProcessHas) {
  *gCounter = 7;  // outside any request: the process's own scope
  for (int request = 0; request < 3; ++request) {
    kiv::RequestScope scope;
    EXPECT_EQ(*gCounter, 0);
    EXPECT_EQ(*gGreeting, "hello");
    ++*gCounter;
    *gGreeting += " again";
    {
      kiv::RequestScope inner;  // a nested scope sees its own values
      EXPECT_EQ(*gCounter, 0);
    }
    EXPECT_EQ(*gCounter, 1);
  }
  EXPECT_EQ(*gCounter, 7);
}

TEST(RequestScope, DestroysItsValuesNewestFirstAndPeekMakesNone) {
  gDestroyed.clear();
  {
    kiv::RequestScope scope;
    EXPECT_EQ(gSecond.Peek(), nullptr);
    gSecond->name = "second";
    gFirst->name = "first";
    ASSERT_NE(gSecond.Peek(), nullptr);
  }
  EXPECT_EQ(gDestroyed, (std::vector<std::string>{"first", "second"}));
}

TEST(RequestScope, VariablesComeFromTheRequestsOwnEnvironmentBeforeTheProcesses) {
  ::setenv("KIVWEB_SCOPE_TEST", "process", 1);
  EXPECT_STREQ(kiv::RequestVariable("KIVWEB_SCOPE_TEST"), "process");
  {
    kiv::RequestScope scope;
    scope.SetEnvironment({"QUERY_STRING=a=1", "KIVWEB_SCOPE_TEST_LONGER=x", "EMPTY="});
    EXPECT_STREQ(kiv::RequestVariable("QUERY_STRING"), "a=1");
    EXPECT_STREQ(kiv::RequestVariable("EMPTY"), "");
    EXPECT_STREQ(kiv::RequestVariable("KIVWEB_SCOPE_TEST"), "process");  // not the longer name
    scope.SetEnvironment({"KIVWEB_SCOPE_TEST=request"});
    EXPECT_STREQ(kiv::RequestVariable("KIVWEB_SCOPE_TEST"), "request");
    size_t named = 0;
    for (std::string_view entry : kiv::RequestVariables())
      named += entry.rfind("KIVWEB_SCOPE_TEST=", 0) == 0;
    EXPECT_EQ(named, 1u);
  }
  EXPECT_STREQ(kiv::RequestVariable("KIVWEB_SCOPE_TEST"), "process");
  ::unsetenv("KIVWEB_SCOPE_TEST");
}

}  // namespace
