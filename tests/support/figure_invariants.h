// Invariants every loaded model keeps, whatever road loaded it (figure_soundness.h), as googletest
// failures: one failure for each broken invariant. A loaded model has a skeleton.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "tests/support/figure_soundness.h"
#include "trvcore/figure/tarviEditableFigure.h"

namespace tarvi::testing {

inline void CheckFigure(const tarviEditableFigure& figure) {
  ASSERT_TRUE(figure.skeleton);
  FindFigureFaults(figure, [](const std::string& fault) { ADD_FAILURE() << fault; });
}

}  // namespace tarvi::testing
