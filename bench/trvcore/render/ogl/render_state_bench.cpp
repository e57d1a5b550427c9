// Drawing one-triangle meshes over a mix of materials (opaque, blended, double-sided, depth test off,
// scissored, one to three textures) into a 64x64 framebuffer on Mesa (EGL, no surface), two ways:
//   Ours: the per-mesh protocol: ClearRenderStateSet, SetRenderState for each state of the material,
//         FlushRenderStates, the shader's Apply, SetParameter for each material parameter, the draw. Only
//         values that differ from what OpenGL holds reach it.
//   ApplyAlways: the same draws setting everything each time: all 19 render states (the material's value
//         or the default) through ApplyRenderState, glUseProgram, every global and local uniform through
//         UploadUniform, and every texture bound with all its parameters.
// Both count their OpenGL calls through ogl::CountStateCall (the draw counts one; binding the mesh's
// vertex array, the same in both, is not counted) and finish each batch with glFinish.
#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "base/name_hash.h"
#include "bench/support/interleaved_flags.h"
#include "platform/gl/gl_api.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvcore/render/ogl/gl_call_count.h"
#include "trvcore/render/render_state_ids.h"
#include "trvcore/render/tarviRenderContext.h"
#include "trvcore/render/tarviResourceCreator.h"
#include "trvcore/render/tarviShader.h"
#include "trvcore/render/tarviTexture.h"
#include "trvcore/resource/tarviResourceManager.h"
#include "trvcore/shader/tarviShaderDescriptor.h"

namespace {

using namespace tarvi;
namespace sf = shader_field;

constexpr int kSize = 64;
constexpr int kMeshesPerBatch = 240;
constexpr int kStateCount = static_cast<int>(kRenderStateLast - kRenderStateFirst + 1);

uint32_t Bits(float f) {
  return std::bit_cast<uint32_t>(f);
}

struct StateValue {
  uint32_t id;
  uint32_t value[4];
};

struct MaterialKind {
  const char* name;
  std::vector<ShaderField> fields;
  std::vector<StateValue> states;
};

// The material mix. Blend func, depth func and cull face defaults are left alone where a material
// changes nothing but the switch.
const std::vector<MaterialKind>& materialKinds() {
  static const std::vector<MaterialKind> kinds = {
      {"opaque", {sf::kColorTexture}, {}},
      {"blended",
       {sf::kColorTexture, sf::kAlphaBlending},
       {{kRenderStateBlendEnable, {1}},
        {kRenderStateBlendFunc, {GL_ONE, GL_ONE_MINUS_SRC_ALPHA}},
        {kRenderStateDepthMask, {0}}}},
      {"double-sided", {sf::kColorTexture, sf::kDoubleSide}, {{kRenderStateCullFaceEnable, {0}}}},
      {"depth off", {}, {{kRenderStateDepthTestEnable, {0}}, {kRenderStateDepthMask, {0}}}},
      {"scissored",
       {sf::kColorTexture},
       {{kRenderStateScissorTestEnable, {1}},
        {kRenderStateScissor, {Bits(0.0f), Bits(0.0f), Bits(250.0f), Bits(250.0f)}}}},
      {"two textures", {sf::kColorTexture, sf::kLightTexture}, {}},
      {"three textures",
       {sf::kColorTexture, sf::kNormalTexture, sf::kLightTexture, sf::kNumDirLamp},
       {{kRenderStateDepthFunc, {GL_LEQUAL}}}},
  };
  return kinds;
}

// A material made ready to draw: its shader, its parameters (one per local of the shader: a texture for a
// sampler, a value for a float vector) and its states, with the vertex array its shader reads.
struct Material {
  tarviShader* shader = nullptr;
  std::vector<FigureMaterialParam> params;
  std::vector<StateValue> states;
  uint32_t all_states[kStateCount][4];  // the material's value or the default, per state
  GLuint vertex_array = 0;
};

// The render context with its own OpenGL context, the framebuffer, the materials and the mesh order; all
// made for one benchmark run and taken down after it, so each arm starts from a fresh context.
class Scene {
 public:
  Scene() {
    tarviResourceManager::Create();
    context_ = tarviRenderContext::CreateInstance(nullptr);
    static int device = 0;  // any handle but null and -1 asks for a context
    if (context_ == nullptr || !context_->CreateGLContext(&device)) {
      error_ = "no OpenGL 3.3 context";
      return;
    }
    makeTarget();
    makeMaterials();
    if (!error_.empty()) return;
    // Meshes in a shuffled material order, each with its own place.
    std::mt19937 random(7);
    for (int i = 0; i < kMeshesPerBatch; ++i) {
      order_.push_back(static_cast<int>(i % materials_.size()));
      float world[16] = {0.5f, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 1};
      world[12] = static_cast<float>(random() % 100) / 100.0f - 0.5f;
      world[13] = static_cast<float>(random() % 100) / 100.0f - 0.5f;
      worlds_.push_back(std::to_array(world));
    }
    std::shuffle(order_.begin(), order_.end(), random);
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    context_->SetParameterValue(tarviRenderContext::FindParameter("ViewProj")->id, identity);
    world_id_ = tarviRenderContext::FindParameter("World")->id;
    if (glGetError() != GL_NO_ERROR && error_.empty()) error_ = "OpenGL error while setting up";
  }

  ~Scene() {
    if (framebuffer_ != 0) {
      for (Material& m : materials_) glDeleteVertexArrays(1, &m.vertex_array);
      glBindFramebuffer(GL_FRAMEBUFFER, 0);
      glDeleteBuffers(1, &buffer_);
      glDeleteFramebuffers(1, &framebuffer_);
      glDeleteRenderbuffers(1, &depth_);
      glDeleteTextures(1, &color_);
    }
    for (tarviTexture* texture : textures_) texture->DecReference();
    tarviRenderContext::DestroyInstance();
    delete tarviResourceManager::Instance();
  }
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  const std::string& error() const { return error_; }

  // One batch through the per-mesh protocol.
  void drawBatchOurs() {
    beginBatch();
    for (int i = 0; i < kMeshesPerBatch; ++i) {
      Material& m = materials_[static_cast<std::size_t>(order_[static_cast<std::size_t>(i)])];
      context_->SetParameterValue(world_id_, worlds_[static_cast<std::size_t>(i)].data());
      tarviRenderContext::ClearRenderStateSet();
      for (const StateValue& s : m.states) {
        tarviRenderContext::SetRenderState(static_cast<int>(s.id), s.value);
      }
      tarviRenderContext::FlushRenderStates();
      m.shader->Apply();
      for (FigureMaterialParam& p : m.params) m.shader->SetParameter(p);
      draw(m);
    }
    glFinish();
  }

  // The same batch setting every state, uniform and texture each time.
  void drawBatchApplyAlways() {
    beginBatch();
    for (int i = 0; i < kMeshesPerBatch; ++i) {
      Material& m = materials_[static_cast<std::size_t>(order_[static_cast<std::size_t>(i)])];
      context_->SetParameterValue(world_id_, worlds_[static_cast<std::size_t>(i)].data());
      for (int k = 0; k < kStateCount; ++k) {
        tarviRenderContext::ApplyRenderState(static_cast<int>(kRenderStateFirst) + k, m.all_states[k]);
      }
      tarviShader& shader = *m.shader;
      glUseProgram(shader.Program());
      ogl::CountStateCall();
      int count = 0;
      const ShaderParameter* globals = shader.GetGlobalParameters(&count);
      for (int g = 0; g < count; ++g) {
        const RenderParameter* row = globals[g].renderParameter;
        if (row == nullptr || row->value == nullptr) continue;
        if (row->Type() == RenderParamSampler) {
          auto* sampler = static_cast<SamplerState*>(row->value);
          sampler->unit = globals[g].value.sampler.unit;
          bindAlways(sampler->unit, sampler->texture);
        }
        shader.UploadUniform(globals[g].location, row->Type(), row->value);
      }
      const ShaderParameter* locals = shader.GetLocalParameters(&count);
      for (const FigureMaterialParam& p : m.params) {
        for (int l = 0; l < count; ++l) {
          if (locals[l].nameHash != p.nameHash) continue;
          if (p.type == MaterialParamSampler) {
            SamplerState sampler{};
            sampler.unit = locals[l].value.sampler.unit;
            bindAlways(sampler.unit, static_cast<tarviTexture*>(p.value.sampler.texture));
            shader.UploadUniform(locals[l].location, ShaderUniformSampler, &sampler);
          } else {
            shader.UploadUniform(locals[l].location, static_cast<uint32_t>(p.type), &p.value);
          }
          break;
        }
      }
      draw(m);
    }
    glFinish();
  }

  int materialCount() const { return static_cast<int>(materials_.size()); }

 private:
  void makeTarget() {
    glGenTextures(1, &color_);
    glBindTexture(GL_TEXTURE_2D, color_);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kSize, kSize, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    glGenRenderbuffers(1, &depth_);
    glBindRenderbuffer(GL_RENDERBUFFER, depth_);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, kSize, kSize);
    glGenFramebuffers(1, &framebuffer_);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, color_, 0);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, depth_);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
      error_ = "framebuffer incomplete";
    glViewport(0, 0, kSize, kSize);
    const float vertices[] = {-0.5f, -0.5f, 0, 1, 0.5f, -0.5f, 0, 1, 0, 0.5f, 0, 1};
    glGenBuffers(1, &buffer_);
    glBindBuffer(GL_ARRAY_BUFFER, buffer_);
    glBufferData(GL_ARRAY_BUFFER, sizeof(vertices), vertices, GL_STATIC_DRAW);
  }

  // A 16x16 RGBA texture of its own for each sampler of each material.
  tarviTexture* makeTexture() {
    const std::size_t t = textures_.size();
    std::vector<uint8_t> texels(16 * 16 * 4);
    for (std::size_t i = 0; i < texels.size(); ++i) texels[i] = static_cast<uint8_t>(i * (t + 3));
    const std::string name = "render state bench " + std::to_string(t);
    tarviTexture* texture =
        tarviResourceCreator::Instance()->CreateTexture(name.c_str(), texels.data(), 16, 16, GL_RGBA, false);
    if (texture == nullptr || !texture->WaitInitialize()) {
      error_ = "texture " + name + " cannot be made";
      return nullptr;
    }
    textures_.push_back(texture);
    return texture;
  }

  void makeMaterials() {
    if (!error_.empty()) return;
    for (const MaterialKind& kind : materialKinds()) {
      tarviShaderDescriptor descriptor;
      for (const ShaderField f : kind.fields) descriptor.setField(f, 1);
      descriptor.UpdateDerivedFields();
      Material m;
      m.shader = tarviResourceCreator::Instance()->CreateShader(descriptor);
      if (m.shader == nullptr || !m.shader->WaitInitialize()) {
        error_ = std::string("the shader of material ") + kind.name + " cannot be made";
        return;
      }
      int count = 0;
      const ShaderParameter* locals = m.shader->GetLocalParameters(&count);
      for (int l = 0; l < count; ++l) {
        FigureMaterialParam p{};
        p.nameHash = locals[l].nameHash;
        p.type = static_cast<int32_t>(locals[l].type);
        if (locals[l].type == ShaderUniformSampler) {
          p.value.sampler.texture = makeTexture();
          if (p.value.sampler.texture == nullptr) return;
          p.value.sampler.textureUnit = 0xFFFF;
        } else if (locals[l].type >= ShaderUniformFloat && locals[l].type <= ShaderUniformVec4) {
          for (float& f : p.value.floats) f = 0.75f;
        } else {
          continue;  // a matrix or another type takes no value through a material entry
        }
        m.params.push_back(p);
      }
      m.states = kind.states;
      for (int k = 0; k < kStateCount; ++k) {
        const RenderStateInfo* info =
            tarviRenderContext::GetRenderStateInfo(static_cast<int>(kRenderStateFirst) + k);
        for (int c = 0; c < 4; ++c) m.all_states[k][c] = info->defaults[c];
      }
      for (const StateValue& s : kind.states) {
        for (int c = 0; c < 4; ++c) m.all_states[s.id - kRenderStateFirst][c] = s.value[c];
      }
      glGenVertexArrays(1, &m.vertex_array);
      glBindVertexArray(m.vertex_array);
      glBindBuffer(GL_ARRAY_BUFFER, buffer_);
      for (int id = 0; id < kAttributeIDCount; ++id) {
        const int32_t location = m.shader->GetAttributeLocation(id);
        if (location < 0) continue;
        glEnableVertexAttribArray(static_cast<GLuint>(location));
        glVertexAttribPointer(static_cast<GLuint>(location), 4, GL_FLOAT, GL_FALSE, 0, nullptr);
      }
      materials_.push_back(std::move(m));
    }
    glBindVertexArray(0);
  }

  void beginBatch() {
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  }

  void draw(const Material& m) {
    glBindVertexArray(m.vertex_array);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    ogl::CountStateCall();
  }

  // Binds texture on unit with all its parameters (linear filtering, repeat), as the settings code 0 does.
  static void bindAlways(uint32_t unit, tarviTexture* texture) {
    glActiveTexture(GL_TEXTURE0 + unit);
    ogl::CountStateCall();
    if (texture == nullptr) return;
    const GLenum target = texture->GetTextureType();
    glBindTexture(target, texture->GetTextureHandle());
    ogl::CountStateCall();
    for (const auto& [name, value] : {std::pair<GLenum, GLint>{GL_TEXTURE_MAG_FILTER, GL_LINEAR},
                                      {GL_TEXTURE_MIN_FILTER, GL_LINEAR},
                                      {GL_TEXTURE_WRAP_S, GL_REPEAT},
                                      {GL_TEXTURE_WRAP_T, GL_REPEAT}}) {
      glTexParameteri(target, name, value);
      ogl::CountStateCall();
    }
  }

  tarviRenderContext* context_ = nullptr;
  std::string error_;
  GLuint color_ = 0;
  GLuint depth_ = 0;
  GLuint framebuffer_ = 0;
  GLuint buffer_ = 0;
  std::vector<tarviTexture*> textures_;
  std::vector<Material> materials_;
  std::vector<int> order_;
  std::vector<std::array<float, 16>> worlds_;
  int world_id_ = 0;
};

template <void (Scene::*kDraw)()>
void renderState(benchmark::State& state) {
  Scene scene;
  if (!scene.error().empty()) {
    state.SkipWithError(scene.error().c_str());
    return;
  }
  (scene.*kDraw)();  // once untimed: programs linked, textures resident, first values uploaded
  const uint64_t calls = ogl::StateCallCount();
  for (auto _ : state) (scene.*kDraw)();
  const double meshes = static_cast<double>(state.iterations()) * kMeshesPerBatch;
  state.SetItemsProcessed(static_cast<int64_t>(meshes));
  state.counters["calls_per_mesh"] = static_cast<double>(ogl::StateCallCount() - calls) / meshes;
  state.counters["us_per_mesh"] =
      benchmark::Counter(1e-6 * meshes, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["materials"] = scene.materialCount();
  if (glGetError() != GL_NO_ERROR) state.SkipWithError("OpenGL error while drawing");
}

BENCHMARK(renderState<&Scene::drawBatchOurs>)
    ->Name("renderState/Ours")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(3);
BENCHMARK(renderState<&Scene::drawBatchApplyAlways>)
    ->Name("renderState/ApplyAlways")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  // The resource manager mounts the database files under the current directory: an empty one.
  char directory[] = "/tmp/trv_render_state_bench_XXXXXX";
  if (mkdtemp(directory) == nullptr || chdir(directory) != 0) return 1;
  int result = 0;
  if (tarvi::bench::InitializeInterleaved(argc, argv)) {
    benchmark::RunSpecifiedBenchmarks();
  } else {
    result = 1;
  }
  benchmark::Shutdown();
  std::filesystem::remove_all(directory);
  return result;
}
