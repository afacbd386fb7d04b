// Plug-in lookup: the first plug-in with the method serves it, and one whose
// lookup fails counts as one without it.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "bryndal/dispatch.h"

namespace bryndal {
namespace {

using Method = int();

// Serves `method_name` with a method returning `result`; a plug-in made
// with `throws` fails every lookup instead.
class FakePlugin : public UserOps<Method> {
 public:
  FakePlugin(std::string method_name, int result, bool throws = false)
      : method_name_(std::move(method_name)), result_(result), throws_(throws) {}
  // Counts the call before anything can throw or return, so asked() includes lookups that fail or
  // find nothing.
  std::function<Method> find_method(std::string_view name) const override {
    ++asked_;
    if (throws_) throw std::runtime_error("lookup failed");
    // An empty function is how a plug-in says it lacks the method; the tests read it as false.
    if (name != method_name_) return {};
    // The result is copied into the closure, so the returned method does not refer back to the
    // plug-in and stays callable without it.
    return [result = result_] { return result; };
  }
  int asked() const { return asked_; }

 private:
  std::string method_name_;
  int result_;
  bool throws_;
  // Mutable because find_method is const and the tests hold their plug-ins through pointers to
  // const.
  mutable int asked_ = 0;
};

std::shared_ptr<const FakePlugin> plugin(std::string name, int result, bool throws = false) {
  return std::make_shared<const FakePlugin>(std::move(name), result, throws);
}

TEST(FindUserMethod, FirstPluginWithTheMethodServesPastEmptyMissingAndFailingOnes) {
  const auto failing = plugin("import_X", 1, /*throws=*/true);
  const auto other = plugin("import_Y", 2);
  const auto first = plugin("import_X", 3);
  const auto second = plugin("import_X", 4);
  // The order matters: the null entry, the throwing lookup and the plug-in with another method all
  // come before the first match, so the search has to pass each of them to reach it.
  const UserOpsList<Method> plugins = {nullptr, failing, other, first, second};

  const std::function<Method> method = find_user_method(plugins, "import_X");
  ASSERT_TRUE(method);
  // 3 is the result given to `first`; 1 would mean the failing plug-in had served, 4 the later
  // match.
  EXPECT_EQ(method(), 3);
  // Shows that the failing plug-in was really consulted and its exception swallowed, rather than
  // the entry being skipped.
  EXPECT_EQ(failing->asked(), 1);
  EXPECT_EQ(second->asked(), 0) << "the search stops at the first plug-in that serves";
}

TEST(FindUserMethod, NothingFoundGivesAnEmptyFunction) {
  const struct Case {
    const char* label;
    UserOpsList<Method> plugins;
  } cases[] = {
      {"no plug-ins", {}},
      {"only an empty entry", {nullptr}},
      {"only a failing lookup", {plugin("import_X", 1, /*throws=*/true)}},
      {"only other methods", {plugin("import_Y", 2)}},
  };
  // The label tells which list failed, since all four cases share this one expectation.
  for (const Case& c : cases) EXPECT_FALSE(find_user_method(c.plugins, "import_X")) << c.label;
}

TEST(FindPluginMethod, OnePluginsLookupFailingCountsAsNotFound) {
  EXPECT_FALSE(find_plugin_method(plugin("import_X", 1, /*throws=*/true), "import_X"));
  // The null pointer is typed, unlike the bare nullptr in the lists above, and yields an empty
  // function too.
  EXPECT_FALSE(find_plugin_method(std::shared_ptr<const FakePlugin>(), "import_X"));
  const std::function<Method> method = find_plugin_method(plugin("import_X", 5), "import_X");
  ASSERT_TRUE(method);
  EXPECT_EQ(method(), 5);
}

}  // namespace
}  // namespace bryndal
