// The fuzz seeds of the figure-image target: images the test writer makes of two small figures, kept in
// tests/fixtures/figure_image. Each must pass the relocator; the files must hold what the writer produces
// now (TRV_WRITE_FIXTURES=1 rewrites them).
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/gl/gl_enums.h"
#include "tests/support/figure_image_fixtures.h"
#include "tests/support/figure_image_writer.h"
#include "tests/support/stored_fixture.h"
#include "trvcore/figure/figure_image.h"

namespace tarvi {
namespace {

TEST(FigureImageSeeds, FixturesAreSoundWrittenImages) {
  const std::string folder = std::string(TRV_FIXTURES_DIR) + "/figure_image/";
  struct Seed {
    const char* file;
    bool quantised;
  };
  for (const Seed seed : {Seed{"tiny.trvf", false}, Seed{"quantised_strip.trvf", true}}) {
    auto figure = testing::TinyFigure();
    testing::FigureImageOptions options;
    if (seed.quantised) {
      figure->animations.push_back(testing::TurningClip(*figure, 12, 0.4f));
      figure->animationNames.emplace_back("wave");
      options.storedTypes[AttributePosition] = kGlHalfFloat;
      options.storedTypes[AttributeTexcoord0] = kGlShort;
      options.strips = true;
      testing::AppendMesh(*figure, "second", "matB", {AttributePosition, AttributeColor},
                          {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 0, 1, 0, 1, 0, 1, 1, 1, 1, 1, 1, 1, 0, 0.5f}, {},
                          {0, 1, 2, 2, 1, 0, 1, 2, 0});
      options.storedTypes[AttributeColor] = kGlUnsignedByte;
    }
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(testing::WriteFigureImage(figure.get(), options, &bytes, nullptr, &error)) << error;
    testing::AlignedImage image(bytes);
    FigureImage view;
    ASSERT_EQ(FigureImage::Relocate(image.Data(), image.Size(), &view, &error), ResourceErrorNone) << error;
    testing::MatchOrWriteFixture(folder + seed.file, bytes);
  }
}

}  // namespace
}  // namespace tarvi
