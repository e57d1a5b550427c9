// Keeps the render context's module-wide tables (parameter stamps and value pointers, render-state
// records) as they were when made and puts them back when destroyed, so that tests which bump stamps or
// set states leave the static tables as the table tests expect them.
#pragma once

#include <array>

#include "trvcore/render/render_state_ids.h"
#include "trvcore/render/tarviRenderContext.h"

namespace tarvi::testing {

class RenderTableSnapshot {
 public:
  RenderTableSnapshot() {
    for (int id = 0; id < tarviRenderContext::kNumParameters; ++id) {
      parameters_[static_cast<std::size_t>(id)] = *tarviRenderContext::GetParameterInfo(id);
    }
    for (int k = 0; k < kStates; ++k) states_[static_cast<std::size_t>(k)] = *State(k);
  }
  ~RenderTableSnapshot() {
    // The tables are plain mutable statics; only their accessors are const.
    for (int id = 0; id < tarviRenderContext::kNumParameters; ++id) {
      *const_cast<RenderParameter*>(tarviRenderContext::GetParameterInfo(id)) =
          parameters_[static_cast<std::size_t>(id)];
    }
    for (int k = 0; k < kStates; ++k)
      *const_cast<RenderStateInfo*>(State(k)) = states_[static_cast<std::size_t>(k)];
  }
  RenderTableSnapshot(const RenderTableSnapshot&) = delete;
  RenderTableSnapshot& operator=(const RenderTableSnapshot&) = delete;

 private:
  static constexpr int kStates = static_cast<int>(kRenderStateLast - kRenderStateFirst + 1);
  static const RenderStateInfo* State(int k) {
    return tarviRenderContext::GetRenderStateInfo(static_cast<int>(kRenderStateFirst) + k);
  }

  std::array<RenderParameter, tarviRenderContext::kNumParameters> parameters_;
  std::array<RenderStateInfo, kStates> states_;
};

}  // namespace tarvi::testing
