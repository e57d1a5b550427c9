// The COLLADA material stage (tarviColladaLoader::LoadMaterials) on a generated document of 200 materials:
// 100 distinct shader descriptors, each used by two materials, from common profiles (lambert, phong and
// constant, with and without colour and bump textures, transparency and reflection) and CG profiles (the
// material code as the file name of the profile's code, bound parameters and samplers). Arms:
//   colladaMaterial/New       the first use of each descriptor, every cache empty and no shader registered,
//                             each material's shader build waited for;
//   colladaMaterial/Repeated  the second use of each descriptor, everything cached;
//   colladaMaterial/Generate  the floor: GenerateShaderProgram of "GL3VP" and "GL3FP" for each descriptor.
// Then loadModel's COLLADA road on duck.dae, COLLADA.dae, teapots.DAE and the generated document against
// Assimp's import (materials included, with the post-steps the geometry benchmark gives it), and the material
// stage alone on the same documents, warm (everything cached, as repeated loads run) and first (caches
// emptied and shaders dropped between rounds, as the first load of a session runs).
//
// The loads run in an empty temporary working directory (the resource manager mounts the databases it
// finds under the current directory), with the resource manager and render context made as the module's
// start-up makes them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <assimp/cimport.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include "bench/support/interleaved_flags.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvcore/figure/tarviFigureExportConfigManager.h"
#include "trvcore/render/tarviRenderContext.h"
#include "trvcore/resource/tarviResourceManager.h"
#include "trvcore/shader/shader_program_cache.h"
#include "trvcore/shader/tarviShaderDescriptor.h"
#include "trvcore/shader/tarviShaderGen.h"
#include "trvtools/collada_load_context.h"
#include "trvtools/material_builder.h"
#include "trvtools/tarviSceneLoader.h"

namespace {

namespace fs = std::filesystem;
using tarvi::ColladaLoadContext;
using tarvi::PolygonsInstance;
using tarvi::tarviColladaLoader;
using tarvi::tarviEditableFigure;
using tarvi::tarviShaderDescriptor;

const char kModels[] = "/usr/share/assimp/models/Collada/";
constexpr int kDescriptors = 100;
// A common profile sets five things of the descriptor (lit, reflective, colour texture, bump texture,
// transparent): 32 descriptors are all it can name. The CG profiles name the other 68.
constexpr int kCommonDescriptors = 32;
constexpr int kCodeLength = 98;  // a material code without the skinning positions

// The working directory the loads run in, and the generated document inside it.
fs::path& workDirectory() {
  static fs::path directory;
  return directory;
}

// One distinct descriptor of the generated document: the profile that names it and the descriptor the
// material stage must give it (options applied, derived words recomputed).
struct Plan {
  bool cg = false;
  int bits = 0;      // common: 1 constant, 2 reflective, 4 colour texture, 8 bump texture, 16 transparent
  std::string code;  // CG: the material code
  tarviShaderDescriptor expected;
};

tarviShaderDescriptor finished(tarviShaderDescriptor d) {
  tarvi::tarviFigureExportConfigManager::Instance().ApplyToShaderDescriptor(d);
  d.UpdateDerivedFields();
  return d;
}

// What the common steps and the material builder make of a common profile with these bits.
tarviShaderDescriptor commonDescriptor(int bits) {
  tarviShaderDescriptor d;
  if ((bits & 1) == 0) {
    d.SetAmbientType(1);
    d.SetNumDirLamp(1);
  }
  if ((bits & 2) != 0) d.SetSpecular(true, 0);
  if ((bits & 4) != 0) d.SetColorTexture(true);
  if ((bits & 8) != 0) d.SetNormalTexture(true);
  d = finished(d);
  if ((bits & 16) != 0) d.SetAlphaBlendEnable(true);  // the DiffuseColor alpha falls below 0.99
  return finished(d);
}

// A material code: lamps, ambient type, and each effect switched on with probability 1/4. Positions that
// take any character hold a digit that means zero (UV set 0, wrap repeat/repeat); '_' switches the others
// off.
std::string randomCode(std::mt19937& random) {
  static const struct {
    int position;
    char letter;
  } kEffects[] = {
      {4, 'S'},  {9, 'C'},  {10, 'D'}, {11, 'N'}, {12, 'L'}, {22, 'R'}, {24, 'V'}, {26, 'B'},
      {29, 'D'}, {32, 'P'}, {35, 'S'}, {38, 'T'}, {40, '1'}, {51, 'F'}, {82, 'A'},
  };
  std::string code(kCodeLength, '_');
  code[0] = static_cast<char>('0' + random() % 4);  // directional lamps: the code's low two bits
  code[1] = static_cast<char>('0' + random() % 3);  // point lamps: the code's low three bits
  code[2] = "_AH"[random() % 3];
  for (int p = 17; p <= 21; ++p) code[p] = '1';
  for (int p = 55; p <= 59; ++p) code[p] = '1';
  for (const auto& e : kEffects) {
    if (random() % 4 == 0) code[e.position] = e.letter;
  }
  return code;
}

// The 100 descriptors: every common combination, then CG codes until 100 are distinct.
const std::vector<Plan>& plans() {
  static const std::vector<Plan> made = [] {
    std::vector<Plan> out;
    std::set<std::string> names;
    for (int bits = 0; bits < kCommonDescriptors; ++bits) {
      Plan plan;
      plan.bits = bits;
      plan.expected = commonDescriptor(bits);
      if (names.insert(plan.expected.ToHexString()).second) out.push_back(plan);
    }
    if (out.size() != kCommonDescriptors) {
      std::fprintf(stderr,
                   "collada_material_bench: the common profiles give %zu distinct descriptors, not %d\n",
                   out.size(), kCommonDescriptors);
      std::exit(1);
    }
    std::mt19937 random(41);
    for (int attempt = 0; out.size() < kDescriptors && attempt < 100000; ++attempt) {
      Plan plan;
      plan.cg = true;
      plan.code = randomCode(random);
      plan.expected.SetFromShaderCode(plan.code.c_str());
      plan.expected = finished(plan.expected);
      if (names.insert(plan.expected.ToHexString()).second) out.push_back(plan);
    }
    if (out.size() != kDescriptors) {
      std::fprintf(stderr, "collada_material_bench: only %zu distinct descriptors\n", out.size());
      std::exit(1);
    }
    return out;
  }();
  return made;
}

std::string floats(std::initializer_list<float> values) {
  std::ostringstream out;
  const char* separator = "";
  for (const float v : values) {
    out << separator << v;
    separator = " ";
  }
  return out.str();
}

// A surface and a sampler of it (sids <prefix>_surface and the sampler sid given).
std::string samplerParams(const std::string& prefix, const std::string& sampler, const char* wrap_s,
                          const char* wrap_t) {
  return "<newparam sid=\"" + prefix + "_surface\"><surface type=\"2D\"><init_from>" + prefix
         + "_image</init_from></surface></newparam><newparam sid=\"" + sampler + "\"><sampler2D><source>"
         + prefix + "_surface</source><wrap_s>" + wrap_s + "</wrap_s><wrap_t>" + wrap_t
         + "</wrap_t><minfilter>LINEAR_MIPMAP_LINEAR</minfilter><magfilter>LINEAR</magfilter></sampler2D>"
           "</newparam>";
}

std::string commonEffect(int index, const Plan& plan, std::string& images) {
  const std::string id = "common" + std::to_string(index);
  const bool constant = (plan.bits & 1) != 0, reflective = (plan.bits & 2) != 0;
  const bool color = (plan.bits & 4) != 0, bump = (plan.bits & 8) != 0, transparent = (plan.bits & 16) != 0;
  std::string params;
  if (color) {
    images +=
        "<image id=\"" + id + "_color_image\"><init_from>textures/" + id + "_color.png</init_from></image>";
    params += samplerParams(id + "_color", "color_sampler", index % 2 ? "CLAMP" : "WRAP", "MIRROR");
  }
  if (bump) {
    images +=
        "<image id=\"" + id + "_bump_image\"><init_from>textures/" + id + "_bump.png</init_from></image>";
    params += samplerParams(id + "_bump", "bump_sampler", "WRAP", "WRAP");
  }
  const float shade = 0.2f + 0.006f * static_cast<float>(index);
  const std::string base = "<color>" + floats({shade, 0.5f, 1.0f - shade, 1.0f}) + "</color>";
  const std::string texture = "<texture texture=\"color_sampler\" texcoord=\"UV0\"/>";
  std::string lighting = constant ? "constant" : (index % 2 ? "phong" : "lambert");
  std::string body;
  body += "<emission>"
          + (constant && color ? texture
             : constant        ? base
                               : "<color>0 0 0 1</color>")
          + "</emission>";
  if (!constant) {
    body += "<ambient><color>0.1 0.1 0.1 1</color></ambient>";
    body += "<diffuse>" + (color ? texture : base) + "</diffuse>";
    if (lighting == "phong")
      body += "<specular><color>1 1 1 1</color></specular><shininess><float>20</float></shininess>";
  }
  if (reflective)
    body +=
        "<reflective><color>0.5 0.5 0.5 "
        "1</color></reflective><reflectivity><float>0.3</float></reflectivity>";
  body += std::string("<transparent><color>") + (transparent ? "0.5 0.5 0.5 1" : "0 0 0 1")
          + "</color></transparent>";
  std::string extra;
  if (bump) {
    extra =
        "<extra><technique profile=\"MAYA\"><bump><texture texture=\"bump_sampler\" texcoord=\"UV0\"/></bump>"
        "</technique></extra>";
  }
  return "<effect id=\"" + id + "\"><profile_COMMON>" + params + "<technique sid=\"common\"><" + lighting
         + ">" + body + "</" + lighting + ">" + extra + "</technique></profile_COMMON></effect>";
}

bool codeHas(const std::string& code, int position, char letter) {
  return code[position] == letter;
}

std::string cgEffect(int index, const Plan& plan, std::string& images) {
  const std::string id = "cg" + std::to_string(index);
  const bool color = codeHas(plan.code, 10, 'D'), normal = codeHas(plan.code, 11, 'N');
  const bool alpha_test = codeHas(plan.code, 38, 'T');
  std::string surfaces, params, binds;
  // An image, its surface and a sampler parameter named sampler, bound under its own name.
  const auto addSampler = [&](const std::string& kind, const char* sampler) {
    images += "<image id=\"" + id + "_" + kind + "_image\"><init_from>textures/" + id + "_" + kind
              + ".png</init_from></image>";
    surfaces += "<newparam sid=\"" + id + "_" + kind + "_surface\"><surface type=\"2D\"><init_from>" + id
                + "_" + kind + "_image</init_from></surface></newparam>";
    params += std::string("<newparam sid=\"") + sampler + "\"><sampler2D><source>" + id + "_" + kind
              + "_surface</source></sampler2D></newparam>";
    binds += std::string("<bind symbol=\"") + sampler + "\"><param ref=\"" + sampler + "\"/></bind>";
  };
  if (color) addSampler("color", "ColorSampler");
  if (normal) addSampler("normal", "NormalSampler");
  params +=
      "<newparam sid=\"DiffuseColor\"><float3>1 1 1</float3></newparam>"
      "<newparam sid=\"SpecularPower\"><float>30</float></newparam>"
      "<newparam sid=\"DiffuseAlpha\"><float>1</float></newparam>";
  const std::string pass_state =
      alpha_test ? "<alpha_func><func value=\"GREATER\"/><value value=\"0.25\"/></alpha_func>" : "";
  return "<effect id=\"" + id + "\">" + surfaces + "<profile_CG><include sid=\"code\" url=\"shaders/" + plan.code
         + ".cgfx\"/>" + params + "<technique sid=\"t\"><pass sid=\"p\">" + pass_state
         + "<shader stage=\"VERTEX\"><name source=\"code\">vertexMain</name>"
           "<bind symbol=\"ViewProj\"><param ref=\"ViewProj\"/></bind>"
           "<bind symbol=\"DiffuseColor\"><param ref=\"DiffuseColor\"/></bind>"
           "<bind symbol=\"SpecularPower\"><param ref=\"SpecularPower\"/></bind></shader>"
           "<shader stage=\"FRAGMENT\"><name source=\"code\">fragmentMain</name>"
         + binds + "<bind symbol=\"DiffuseAlpha\"><param ref=\"DiffuseAlpha\"/></bind></shader>"
         + "</pass></technique></profile_CG></effect>";
}

// The material's own values of a CG effect (the CG steps read parameters from the material).
std::string cgMaterialParams(int material, const Plan& plan, const std::string& effect_id) {
  std::string out;
  if (codeHas(plan.code, 10, 'D')) {
    out += "<setparam ref=\"ColorSampler\"><sampler2D><source>" + effect_id
           + "_color_surface</source><wrap_s>CLAMP</wrap_s><wrap_t>WRAP</wrap_t></sampler2D></setparam>";
  }
  if (codeHas(plan.code, 11, 'N')) {
    out += "<setparam ref=\"NormalSampler\"><sampler2D><source>" + effect_id
           + "_normal_surface</source></sampler2D></setparam>";
  }
  const float shade = 0.3f + 0.003f * static_cast<float>(material);
  out += "<setparam ref=\"DiffuseColor\"><float3>" + floats({shade, 0.6f, 0.4f}) + "</float3></setparam>";
  out +=
      "<setparam ref=\"SpecularPower\"><float>" + std::to_string(10 + material % 50) + "</float></setparam>";
  out += "<setparam ref=\"DiffuseAlpha\"><float>0.75</float></setparam>";
  return out;
}

// Writes the document: material i (i < 100) and material 100 + i use descriptor i; polygon set i, one
// triangle, uses material i, so the first 100 sets are the first uses.
std::string writeDocument(const fs::path& file) {
  std::string images, effects, materials, sets, binds;
  for (int i = 0; i < kDescriptors; ++i) {
    const Plan& plan = plans()[static_cast<std::size_t>(i)];
    effects += plan.cg ? cgEffect(i, plan, images) : commonEffect(i, plan, images);
  }
  for (int m = 0; m < 2 * kDescriptors; ++m) {
    const int d = m % kDescriptors;
    const Plan& plan = plans()[static_cast<std::size_t>(d)];
    const std::string effect = (plan.cg ? "cg" : "common") + std::to_string(d);
    const std::string name = "material" + std::to_string(m);
    materials += "<material id=\"" + name + "\" name=\"" + name + "\"><instance_effect url=\"#" + effect
                 + "\">" + (plan.cg ? cgMaterialParams(m, plan, effect) : "")
                 + "</instance_effect></material>";
    sets += "<triangles material=\"s" + std::to_string(m)
            + "\" count=\"1\"><input semantic=\"VERTEX\" source=\"#v\" offset=\"0\"/>"
              "<input semantic=\"NORMAL\" source=\"#n\" offset=\"1\"/>"
              "<input semantic=\"TEXCOORD\" source=\"#t\" offset=\"2\" set=\"0\"/>"
              "<p>0 0 0 1 0 1 2 0 2</p></triangles>";
    binds += "<instance_material symbol=\"s" + std::to_string(m) + "\" target=\"#" + name + "\">"
             "<bind_vertex_input semantic=\"UV0\" input_semantic=\"TEXCOORD\" input_set=\"0\"/></instance_material>";
  }
  std::ofstream out(file, std::ios::binary);
  out << "<?xml version=\"1.0\"?><COLLADA xmlns=\"http://www.collada.org/2005/11/COLLADASchema\" "
         "version=\"1.4.1\"><asset><unit meter=\"1\"/><up_axis>Y_UP</up_axis></asset>"
      << "<library_images>" << images << "</library_images>"
      << "<library_effects>" << effects << "</library_effects>"
      << "<library_materials>" << materials << "</library_materials>"
      << "<library_geometries><geometry id=\"g\" name=\"g\"><mesh>"
         "<source id=\"p\"><float_array id=\"pa\" count=\"9\">0 0 0 1 0 0 0 1 "
         "0</float_array><technique_common>"
         "<accessor source=\"#pa\" count=\"3\" stride=\"3\"><param name=\"X\" type=\"float\"/><param "
         "name=\"Y\" "
         "type=\"float\"/><param name=\"Z\" type=\"float\"/></accessor></technique_common></source>"
         "<source id=\"n\"><float_array id=\"na\" count=\"3\">0 0 1</float_array><technique_common>"
         "<accessor source=\"#na\" count=\"1\" stride=\"3\"><param name=\"X\" type=\"float\"/><param "
         "name=\"Y\" "
         "type=\"float\"/><param name=\"Z\" type=\"float\"/></accessor></technique_common></source>"
         "<source id=\"t\"><float_array id=\"ta\" count=\"6\">0 0 1 0 0 1</float_array><technique_common>"
         "<accessor source=\"#ta\" count=\"3\" stride=\"2\"><param name=\"S\" type=\"float\"/><param "
         "name=\"T\" "
         "type=\"float\"/></accessor></technique_common></source>"
         "<vertices id=\"v\"><input semantic=\"POSITION\" source=\"#p\"/></vertices>"
      << sets << "</mesh></geometry></library_geometries>"
      << "<library_visual_scenes><visual_scene id=\"scene\"><node id=\"shapes\" name=\"shapes\">"
         "<instance_geometry url=\"#g\"><bind_material><technique_common>"
      << binds
      << "</technique_common></bind_material></instance_geometry></node></visual_scene></"
         "library_visual_scenes>"
         "<scene><instance_visual_scene url=\"#scene\"/></scene></COLLADA>";
  return file.string();
}

const std::string& generatedDocument() {
  static const std::string path = writeDocument(workDirectory() / "materials.dae");
  return path;
}

std::unique_ptr<tarviEditableFigure> newFigure() {
  auto figure = std::make_unique<tarviEditableFigure>();
  figure->Build();
  return figure;
}

// The key of material name on figure, or null.
const uint32_t* materialKey(const tarviEditableFigure& figure, const std::string& name) {
  for (std::size_t i = 0; i < figure.materialNames.size(); ++i) {
    if (figure.materialNames[i] == name) return figure.materials[i]->descriptor;
  }
  return nullptr;
}

tarviShaderDescriptor descriptorOfKey(const uint32_t* key) {
  tarviShaderDescriptor words;
  for (int w = 0; w < tarviShaderDescriptor::kKeyWords; ++w) words.GetValue()[w] = key[w];
  tarviShaderDescriptor out;
  out.SetValue(words);
  return out;
}

// Drops the registry's reference on the shader of each descriptor and collects them, so the next round
// builds anew; the collection waits until the build thread has let go of the last build. Then empties the
// program and uniform caches.
void forgetShaders(const std::vector<tarviShaderDescriptor>& descriptors) {
  tarvi::tarviResourceManager* manager = tarvi::tarviResourceManager::Instance();
  for (const tarviShaderDescriptor& d : descriptors) {
    if (tarvi::tarviResource* shader =
            manager->FindResource(d.ToHexString().c_str(), tarvi::ResourceTypeShader, 1)) {
      shader->DecReference();
    }
  }
  while (manager->CollectPending()) {
    manager->CollectGarbage();
    std::this_thread::yield();
  }
  tarvi::ClearGeneratedProgramCache();
  tarvi::ClearMaterialUniformCache();
}

// The descriptors of every material on figure.
std::vector<tarviShaderDescriptor> figureDescriptors(const tarviEditableFigure& figure) {
  std::vector<tarviShaderDescriptor> out;
  for (const tarvi::FigureMaterial* m : figure.materials) out.push_back(descriptorOfKey(m->descriptor));
  return out;
}

// The generated document loaded once, its polygon sets split into first and second uses, and checked: the
// stage gives every material its planned descriptor, the 100 first uses are distinct and each second use
// repeats its first.
struct GeneratedStage {
  ColladaLoadContext context;
  std::vector<PolygonsInstance> firstUses, secondUses;
  std::vector<tarviShaderDescriptor> descriptors;  // as the figure holds them, in plan order

  GeneratedStage() {
    std::string error;
    if (!context.LoadDocument(generatedDocument().c_str(), &error)) fail("cannot load: " + error);
    context.CollectPolygonsInstances();
    if (context.polygonsInstances.size() != 2 * kDescriptors) {
      fail(std::to_string(context.polygonsInstances.size()) + " polygon sets, not 200");
    }
    firstUses.assign(context.polygonsInstances.begin(), context.polygonsInstances.begin() + kDescriptors);
    secondUses.assign(context.polygonsInstances.begin() + kDescriptors, context.polygonsInstances.end());

    auto figure = newFigure();
    tarviColladaLoader::LoadMaterials(context.polygonsInstances, context.materialHashes, figure.get());
    std::set<std::string> names;
    for (int m = 0; m < 2 * kDescriptors; ++m) {
      const std::string name = "material" + std::to_string(m);
      const uint32_t* key = materialKey(*figure, name);
      if (key == nullptr) fail(name + " is not on the figure");
      const Plan& plan = plans()[static_cast<std::size_t>(m % kDescriptors)];
      const tarviShaderDescriptor got = descriptorOfKey(key);
      if (!tarviShaderDescriptor::CompareShaderValue(key, plan.expected.GetValue())) {
        fail(name + " (" + (plan.cg ? "CG " + plan.code : "common " + std::to_string(plan.bits))
             + ") has shader " + got.ToHexString() + ", not " + plan.expected.ToHexString());
      }
      if (m < kDescriptors) {
        names.insert(got.ToHexString());
        descriptors.push_back(got);
      }
    }
    if (names.size() != kDescriptors) fail(std::to_string(names.size()) + " distinct descriptors, not 100");
    forgetShaders(descriptors);
  }

  [[noreturn]] static void fail(const std::string& message) {
    std::fprintf(stderr, "collada_material_bench: generated document: %s\n", message.c_str());
    std::exit(1);
  }
};

GeneratedStage& generatedStage() {
  static GeneratedStage stage;
  return stage;
}

void setMaterialRates(benchmark::State& state, std::size_t materials) {
  const auto count = static_cast<double>(state.iterations()) * static_cast<double>(materials);
  state.SetItemsProcessed(static_cast<int64_t>(count));
  state.counters["us_per_material"] =
      benchmark::Counter(1e-6 * count, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The first use of each descriptor: nothing cached, every shader built and waited for.
void materialNew(benchmark::State& state) {
  GeneratedStage& stage = generatedStage();
  forgetShaders(stage.descriptors);
  for (auto _ : state) {
    state.PauseTiming();
    auto figure = newFigure();
    state.ResumeTiming();
    tarviColladaLoader::LoadMaterials(stage.firstUses, stage.context.materialHashes, figure.get());
    state.PauseTiming();
    figure.reset();
    forgetShaders(stage.descriptors);
    state.ResumeTiming();
  }
  setMaterialRates(state, stage.firstUses.size());
}

// The second use: programs, uniform lists and built shaders all there from the first uses.
void materialRepeated(benchmark::State& state) {
  GeneratedStage& stage = generatedStage();
  {
    auto warm = newFigure();
    tarviColladaLoader::LoadMaterials(stage.firstUses, stage.context.materialHashes, warm.get());
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto figure = newFigure();
    state.ResumeTiming();
    tarviColladaLoader::LoadMaterials(stage.secondUses, stage.context.materialHashes, figure.get());
    state.PauseTiming();
    figure.reset();
    state.ResumeTiming();
  }
  setMaterialRates(state, stage.secondUses.size());
}

// The floor: both GL3 programs of each descriptor generated and preprocessed once.
void materialGenerate(benchmark::State& state) {
  const std::vector<tarviShaderDescriptor>& descriptors = generatedStage().descriptors;
  for (auto _ : state) {
    std::size_t total = 0;
    for (const tarviShaderDescriptor& d : descriptors) {
      for (const char* target : {"GL3VP", "GL3FP"}) {
        std::string program;
        if (!tarvi::GenerateShaderProgram(d, target, &program)) {
          state.SkipWithError("a program cannot be generated");
          return;
        }
        total += program.size();
      }
    }
    benchmark::DoNotOptimize(total);
  }
  setMaterialRates(state, descriptors.size());
}

// ---- Whole loads ----

std::string modelPath(const std::string& name) {
  return name == "generated" ? generatedDocument() : std::string(kModels) + name;
}

// loadModel's road; first: caches emptied and the figure's shaders dropped after each round.
void loadOurs(benchmark::State& state, const std::string& name, bool first) {
  const std::string path = modelPath(name);
  std::size_t materials = 0;
  if (!first) {
    auto warm = newFigure();
    tarviColladaLoader().LoadCollada(path.c_str(), warm.get());
  }
  for (auto _ : state) {
    auto figure = newFigure();
    std::string error;
    if (!tarviColladaLoader().LoadCollada(path.c_str(), figure.get(), &error)) {
      state.SkipWithError(("load failed: " + error).c_str());
      return;
    }
    state.PauseTiming();
    materials = figure->materials.size();
    const std::vector<tarviShaderDescriptor> descriptors = figureDescriptors(*figure);
    figure.reset();
    if (first) forgetShaders(descriptors);
    state.ResumeTiming();
  }
  std::error_code error;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations())
                          * static_cast<int64_t>(fs::file_size(path, error)));
  state.counters["materials"] = static_cast<double>(materials);
}

// The material stage alone on the same document (opened and collected outside the timing).
void loadStage(benchmark::State& state, const std::string& name, bool first) {
  ColladaLoadContext context;
  std::string error;
  if (!context.LoadDocument(modelPath(name).c_str(), &error)) {
    state.SkipWithError(("load failed: " + error).c_str());
    return;
  }
  context.CollectPolygonsInstances();
  std::size_t materials = 0;
  if (!first) {
    auto warm = newFigure();
    tarviColladaLoader::LoadMaterials(context.polygonsInstances, context.materialHashes, warm.get());
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto figure = newFigure();
    state.ResumeTiming();
    tarviColladaLoader::LoadMaterials(context.polygonsInstances, context.materialHashes, figure.get());
    state.PauseTiming();
    materials = figure->materials.size();
    const std::vector<tarviShaderDescriptor> descriptors = figureDescriptors(*figure);
    figure.reset();
    if (first) forgetShaders(descriptors);
    state.ResumeTiming();
  }
  setMaterialRates(state, materials);
  state.counters["materials"] = static_cast<double>(materials);
}

void loadAssimp(benchmark::State& state, const std::string& name) {
  const std::string path = modelPath(name);
  unsigned materials = 0;
  for (auto _ : state) {
    const aiScene* scene = aiImportFile(
        path.c_str(), aiProcess_Triangulate | aiProcess_JoinIdenticalVertices | aiProcess_LimitBoneWeights);
    if (scene == nullptr || scene->mNumMaterials == 0) {
      state.SkipWithError("Assimp import failed");
      return;
    }
    materials = scene->mNumMaterials;
    aiReleaseImport(scene);
  }
  std::error_code error;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations())
                          * static_cast<int64_t>(fs::file_size(path, error)));
  state.counters["materials"] = static_cast<double>(materials);
}

void registerAll() {
  // Repeated and interleaved: the shader builds run on the build thread, which lands on whichever core the
  // system gives it. The fastest repetition counts.
  using Arm = std::pair<const char*, void (*)(benchmark::State&)>;
  for (const auto& [name, function] :
       {Arm{"colladaMaterial/New", materialNew}, Arm{"colladaMaterial/Repeated", materialRepeated},
        Arm{"colladaMaterial/Generate", materialGenerate}}) {
    benchmark::RegisterBenchmark(name, function)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Repetitions(5);
  }
  for (const std::string file : {"duck.dae", "COLLADA.dae", "teapots.DAE", "generated"}) {
    const std::string prefix = "colladaMaterialLoad/" + file + "/";
    benchmark::RegisterBenchmark((prefix + "Ours").c_str(), [file](benchmark::State& s) {
      loadOurs(s, file, false);
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((prefix + "OursFirst").c_str(), [file](benchmark::State& s) {
      loadOurs(s, file, true);
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((prefix + "Stage").c_str(), [file](benchmark::State& s) {
      loadStage(s, file, false);
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((prefix + "StageFirst").c_str(), [file](benchmark::State& s) {
      loadStage(s, file, true);
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((prefix + "Assimp").c_str(), [file](benchmark::State& s) {
      loadAssimp(s, file);
    })->Unit(benchmark::kMillisecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  // The report file is opened after the change of directory: a relative one is made absolute first.
  const std::string out_flag = "--benchmark_out=";
  for (std::string& argument : arguments) {
    if (argument.rfind(out_flag, 0) == 0 && fs::path(argument.substr(out_flag.size())).is_relative()) {
      argument = out_flag + fs::absolute(argument.substr(out_flag.size())).string();
    }
  }

  // An empty working directory of our own, then the module's start-up.
  std::string pattern = (fs::temp_directory_path() / "trv-material-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("collada_material_bench: mkdtemp");
    return 1;
  }
  workDirectory() = pattern;
  const fs::path previous = fs::current_path();
  fs::current_path(workDirectory());
  tarvi::tarviResourceManager::Create();
  tarvi::tarviRenderContext::CreateInstance(nullptr);
  tarvi::tarviFigureExportConfigManager::Instance().Reset();

  std::vector<char*> args;
  for (std::string& argument : arguments) args.push_back(argument.data());
  if (!tarvi::bench::InitializeInterleaved(static_cast<int>(args.size()), args.data())) return 1;
  registerAll();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  tarvi::tarviRenderContext::DestroyInstance();
  delete tarvi::tarviResourceManager::Instance();
  fs::current_path(previous);
  std::error_code error;
  fs::remove_all(workDirectory(), error);
  return 0;
}
