// The editable figure: the engine's in-memory model that the scene loaders fill.
#pragma once

#include "trvcore/tarviObject.h"

namespace tarvi {

// Meshes, materials, skeleton and animations arrive with the figure's data model (TODO(#5)).
class tarviEditableFigure : public tarviObject {
 public:
  tarviEditableFigure() = default;
  ~tarviEditableFigure() override;
};

}  // namespace tarvi
