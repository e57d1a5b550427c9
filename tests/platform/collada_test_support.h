// Helpers shared by the COLLADA document model tests: fixture loading and matrix comparison.
#pragma once

#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/collada/fcollada.h"

namespace tarvi::testing {

inline std::string ColladaFixture(const char* name) {
  return std::string(TRV_FIXTURES_DIR) + "/collada/" + name;
}

// Loads a fixture; fails the test (and returns null) when it does not load.
inline std::unique_ptr<FCDocument> LoadColladaFixture(const char* name) {
  auto doc = std::make_unique<FCDocument>();
  if (!doc->LoadFromFile(ColladaFixture(name).c_str())) {
    ADD_FAILURE() << name << ": " << doc->GetLoadError();
    return nullptr;
  }
  return doc;
}

inline std::string MatrixText(const float* m) {
  std::ostringstream out;
  for (int i = 0; i < 16; ++i) out << m[i] << (i % 4 == 3 ? " | " : " ");
  return out.str();
}

// Compares 16 floats in storage order (column-major for FMMatrix44).
inline ::testing::AssertionResult MatrixNear(const FMMatrix44& actual, std::initializer_list<float> expected,
                                             float tolerance = 1e-5f) {
  const float* a = actual.data();
  const float* e = expected.begin();
  for (int i = 0; i < 16; ++i)
    if (!(std::abs(a[i] - e[i]) <= tolerance))
      return ::testing::AssertionFailure()
             << "element " << i << "\n  actual:   " << MatrixText(a) << "\n  expected: " << MatrixText(e);
  return ::testing::AssertionSuccess();
}

inline FCDSceneNode* FindNode(FCDocument& doc, const std::string& id) {
  for (size_t s = 0; s < doc.GetVisualSceneLibrary()->GetEntityCount(); ++s)
    for (FCDSceneNodeIterator it(doc.GetVisualSceneLibrary()->GetEntity(s)); !it.IsDone(); it.Next())
      if (it.GetNode()->GetDaeId() == id) return it.GetNode();
  return nullptr;
}

}  // namespace tarvi::testing
