// Resources that figure tests put in the resource manager: a built shader with a chosen parameter list and
// vertex inputs, registered under its descriptor's hexadecimal name, and a bare texture whose reference count
// tests read.
#pragma once

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "base/name_hash.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvcore/render/tarviShader.h"
#include "trvcore/resource/tarviResourceManager.h"
#include "trvcore/shader/tarviShaderDescriptor.h"

namespace tarvi::testing {

// A shader built with a chosen parameter list and vertex inputs instead of generated programs. Its
// parameter records are 32 bytes apart (a FigureMaterialParam head and a tail of its own): the figure reads
// them with the stride the shader gives, as it reads a generated shader's larger records.
class TestShader : public tarviShader {
 public:
  struct Param {
    const char* name;
    int type;
  };

  TestShader(const std::string& name, std::initializer_list<Param> params,
             std::initializer_list<uint32_t> ids)
      : TestShader(name, std::vector<Param>(params), ids) {}
  TestShader(const std::string& name, const std::vector<Param>& params, std::initializer_list<uint32_t> ids)
      : tarviShader(name.c_str()), ids_(ids) {
    for (const Param& p : params) {
      Record record{};
      record.head.nameHash = NameHash(p.name);
      record.head.type = p.type;
      record.tail = 0xDEADBEEFu;
      records_.push_back(record);
    }
    BuildSuccess();
    InitializeSuccess();
  }
  void Build() override {}
  void Initialize() override {}
  void Clone(bool) override {}

  const void* GetLocalParameterRecords(int* out_count, std::size_t* out_stride) override {
    *out_count = static_cast<int>(records_.size());
    *out_stride = sizeof(Record);
    return records_.data();
  }
  const uint32_t* GetShaderAttributes(int* out_count) override {
    *out_count = static_cast<int>(ids_.size());
    return ids_.data();
  }

  // A record's value as the shader holds it (a sampler's texture, for instance).
  FigureMaterialParam& head(std::size_t i) { return records_[i].head; }

 private:
  struct Record {
    FigureMaterialParam head;
    uint32_t tail;
    uint32_t pad;
  };
  std::vector<Record> records_;
  std::vector<uint32_t> ids_;
};

// A descriptor distinct from every other test's: word 7 holds no field but is part of the key and the name.
inline tarviShaderDescriptor UniqueDescriptor(uint32_t id) {
  tarviShaderDescriptor descriptor;
  descriptor.GetValue()[7] = id;
  return descriptor;
}

// Registers a TestShader for descriptor (the manager is created when there is none) and returns it.
inline TestShader* RegisterTestShader(const tarviShaderDescriptor& descriptor,
                                      const std::vector<TestShader::Param>& params,
                                      std::initializer_list<uint32_t> ids) {
  tarviResourceManager::Create();
  auto* shader = new TestShader(descriptor.ToHexString(), params, ids);
  if (!tarviResourceManager::Instance()->AddResource(shader)) {
    delete shader;
    return nullptr;
  }
  return shader;
}

// A texture as far as reference counting goes.
class TestTexture : public tarviResource {
 public:
  void Build() override {}
  void Initialize() override {}
  void Clone(bool) override {}
  ResourceTypeCode ResourceType() const override { return ResourceTypeTexture; }
};

inline SamplerValue Sampler(tarviResource* texture, uint32_t source_index) {
  return SamplerValue{texture, source_index, 0x0012, 0};
}

// A new, built, empty figure (as the host makes them).
inline std::unique_ptr<tarviEditableFigure> NewFigure() {
  auto figure = std::unique_ptr<tarviEditableFigure>(new tarviEditableFigure);
  figure->Build();
  return figure;
}

// A key-list clip of `frames` frames over the figure's joints: joint j turns about z and slides along x.
inline std::unique_ptr<EditableAnimation> TurningClip(const tarviEditableFigure& figure, int frames,
                                                      float turn = 0.1f, float period = 1.0f / 30.0f) {
  auto clip = std::make_unique<EditableAnimation>();
  clip->period = period;
  clip->numFrames = frames;
  clip->endTime = static_cast<float>(frames - 1) * period;
  const uint32_t joints = figure.skeleton ? figure.skeleton->numJoints : 0;
  clip->jointTracks.resize(joints);
  for (uint32_t j = 0; j < joints; ++j) {
    JointTrack& track = clip->jointTracks[j];
    track.jointNameHash = figure.skeleton->jointNameHashes[j];
    track.weight = 1.0f;
    for (int f = 0; f < frames; ++f) {
      const float t = static_cast<float>(f) * period;
      const float half = 0.5f * turn * static_cast<float>(f + static_cast<int>(j));
      track.rotationKeys.push_back(AnimKey{t, 0.0f, 0.0f, std::sin(half), std::cos(half)});
      track.translationKeys.push_back(
          AnimKey{t, 0.1f * static_cast<float>(f), j > 0 ? 1.0f : 0.0f, 0.0f, 0.0f});
    }
  }
  return clip;
}

}  // namespace tarvi::testing
