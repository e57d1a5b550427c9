// The working object of shader source generation: the target name of the source being prepared.
#pragma once

#include <string>
#include <utility>

namespace tarvi {

// Holds the target name ("GL3VP", "GL3FP", ...) between the steps that finish a generated source: the
// preamble step stores it and the preprocessing step reads it to choose the version line. One generator
// per source in preparation; it is not shared between threads.
class tarviShaderGen {
 public:
  tarviShaderGen() = default;
  tarviShaderGen(const tarviShaderGen&) = default;
  tarviShaderGen(tarviShaderGen&&) = default;
  tarviShaderGen& operator=(const tarviShaderGen&) = default;
  tarviShaderGen& operator=(tarviShaderGen&&) = default;
  ~tarviShaderGen() = default;

  const std::string& target() const { return target_; }
  void setTarget(std::string target) { target_ = std::move(target); }

 private:
  std::string target_;
};

}  // namespace tarvi
