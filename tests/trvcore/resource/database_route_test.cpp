#include "trvcore/resource/database_route.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tarvi {
namespace {

using Route = std::vector<std::pair<std::string, std::size_t>>;

Route routeOf(const char* path) {
  Route route;
  for (const DatabaseRouteStep& step : DatabaseRoute(path))
    route.emplace_back(step.directory, step.prefix_length);
  return route;
}

TEST(DatabaseRoute, NearestDirectoryFirst) {
  struct Case {
    const char* path;
    Route route;
  };
  const Case cases[] = {
      {"D1/D2/F", {{"D1/D2", 6}, {"D1", 3}}},  // inside D1's database the name is "D2/F"
      {"F", {}},
      {"./D1/F", {}},  // a path starting with '.' never reaches a database
      {"D1/.cache/F", {{"D1/.cache", 10}, {"D1", 3}}},
      {"v1.2/x/F.trvi", {{"v1.2/x", 7}, {"v1.2", 5}}},
      {"/abs/dir/F", {{"/abs/dir", 9}, {"/abs", 5}}},
      {"a//b/F", {{"a//b", 5}, {"a", 2}}},
      {"dir\\sub\\F", {{"dir\\sub", 7}, {"dir", 3}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(routeOf(c.path), c.route);
  }
  EXPECT_TRUE(DatabaseRoute(nullptr).empty());
}

TEST(DatabaseRoute, LongDirectoriesAreWhole) {
  const std::string outer(200, 'o');
  const std::string inner(200, 'i');
  const std::string path = outer + "/" + inner + "/F";
  EXPECT_EQ(routeOf(path.c_str()), Route({{outer + "/" + inner, 402}, {outer, 201}}));
}

TEST(DatabaseRoute, DatabaseFileOfADirectory) {
  struct Case {
    const char* directory;
    const char* file;
  };
  const Case cases[] = {
      {"/w/assets", "/w/assets.trvd"},
      {"/w/v1.2/assets", "/w/v1.2/assets.trvd"},  // only the last part's '.' counts
      {"/w/pack.trvd", "/w/pack.trvd"},           // a dotted last part carries its own extension
      {"/w/v1.2", "/w/v1.2"},
      {"/w/pack.longer", "/w/pack.long"},  // up to four letters, as in a resource name
      {"pack", "pack.trvd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory);
    EXPECT_EQ(DatabaseFileOfDirectory(c.directory), c.file);
  }
}

}  // namespace
}  // namespace tarvi
