/*
 * Checks that SceneFileExtension returns the suffix after the last dot of the final path
 * component, treating both slash kinds as separators, and that tarviSceneLoader matches extensions
 * by exact case, printing a notice only for the FBX animation road.
 */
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
  // A leading-dot name such as "dir/.fbx" gives no extension, and "scene.dae.bak" gives only the
  // last suffix.
  for (const auto& c : cases) EXPECT_STREQ(SceneFileExtension(c.path), c.extension) << c.path;
}

TEST(tarviSceneLoader, RoutesOnlyTheFourExactExtensions) {
  tarviSceneLoader loader;
  // The FBX animation road reads no clip and says so; every other extension is refused without a word.
  const struct {
    const char* path;
    const char* printed;
  } cases[] = {
      {"anims/walk.fbx", "No animation is read from FBX files: anims/walk.fbx\n"},
      {"WALK.FBX", "No animation is read from FBX files: WALK.FBX\n"},
      {"walk.Fbx", ""},
      {"walk.fbxx", ""},
      {"dir.fbx/walk", ""},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(loader.LoadAnimation(c.path, nullptr)) << c.path;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed) << c.path;
  }
  // Unrouted extensions and extensionless paths are refused here too.
  EXPECT_FALSE(loader.LoadModel("walk.obj", nullptr));
  EXPECT_FALSE(loader.LoadModel("walk", nullptr));
}

}  // namespace
}  // namespace tarvi
