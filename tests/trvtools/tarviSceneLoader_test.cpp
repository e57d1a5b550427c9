#include "trvtools/tarviSceneLoader.h"

#include <gtest/gtest.h>

namespace tarvi {
namespace {

TEST(SceneFileExtension, WindowsStyleNames) {
  const struct {
    const char* path;
    const char* extension;
  } cases[] = {
      {"models/hero/hero.fbx", ".fbx"},
      {"HERO.FBX", ".FBX"},
      {"a\\b\\walk.dae", ".dae"},
      {"C:walk.DAE", ".DAE"},
      {"pack.fbx/readme", ""},
      {"dir/.fbx", ""},
      {".", ""},
      {"..", ""},
      {"a/..", ""},
      {"scene.dae.bak", ".bak"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_STREQ(SceneFileExtension(c.path), c.extension) << c.path;
}

TEST(tarviSceneLoader, RoutesOnlyTheFourExactExtensions) {
  tarviSceneLoader loader;
  // The FBX animation road loads nothing and reports success; every other extension is refused.
  EXPECT_TRUE(loader.LoadAnimation("anims/walk.fbx", nullptr));
  EXPECT_TRUE(loader.LoadAnimation("WALK.FBX", nullptr));
  EXPECT_FALSE(loader.LoadAnimation("walk.Fbx", nullptr));
  EXPECT_FALSE(loader.LoadAnimation("walk.fbxx", nullptr));
  EXPECT_FALSE(loader.LoadAnimation("dir.fbx/walk", nullptr));
  EXPECT_FALSE(loader.LoadModel("walk.obj", nullptr));
  EXPECT_FALSE(loader.LoadModel("walk", nullptr));
}

}  // namespace
}  // namespace tarvi
