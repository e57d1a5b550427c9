// The shader resource's build without OpenGL: sources from cache files and from the generator, the
// global/local split, sampler units, vertex input ids, the cache file's split and its write.
#include "trvcore/render/tarviShader.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/name_hash.h"
#include "tests/support/log_capture.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/shader_matrix.h"
#include "trvcore/render/tarviRenderContext.h"
#include "trvcore/resource/tarviResourceManager.h"
#include "trvcore/shader/tarviShaderDescriptor.h"
#include "trvcore/shader/tarviShaderGen.h"

namespace tarvi {
namespace {

using testing::ScratchDirectory;

// The hex string of a default-constructed tarviShaderDescriptor, as
// DefaultDescriptorGeneratesGl3Programs checks. Tests that build from a cache file also use it as
// the file's stem, so buildFromCache writes "6000000000000000.trvs".
const char* const kDefaultName = "6000000000000000";

// Sets the cache directories for one test and clears them afterwards.
class CacheDirectories {
 public:
  // The directories are class-wide settings of tarviShader. A refused path, such as one over 127
  // characters (CacheDirectoriesAreLimitedTo127Characters), is recorded as a test failure here
  // instead of passing silently.
  CacheDirectories(const std::string& read, const std::string& write) {
    EXPECT_TRUE(tarviShader::SetSourceCacheDirectories(read.c_str(), write.c_str()));
  }
  // Resetting both directories to empty keeps them from reaching shaders built later in the run.
  // In buildFromCache the object dies as soon as Build returns, so every later Build in that test
  // uses no cache.
  ~CacheDirectories() { tarviShader::SetSourceCacheDirectories("", ""); }
  CacheDirectories(const CacheDirectories&) = delete;
  CacheDirectories& operator=(const CacheDirectories&) = delete;
};

// A record as "name type" with " u<unit>" for a sampler ("ColorSampler 0 u1").
std::string describe(const ShaderParameter& p, bool sampler) {
  // p.type is the code UniformTypeFromName gives for the declared type, so "Count 101" is an int
  // uniform and "ViewProj 16" a mat4.
  std::string text = std::string(p.name) + " " + std::to_string(p.type);
  if (sampler) text += " u" + std::to_string(p.value.sampler.unit);
  return text;
}

// One shader's three lists in record order: global and local uniforms as describe() strings, and
// the vertex inputs as attribute ids. Comparing whole vectors checks both membership and order.
struct Lists {
  std::vector<std::string> globals;
  std::vector<std::string> locals;
  std::vector<uint32_t> attributes;
};

// The shader's lists; samplers are the records of type 0 and those named "*Sampler".
Lists listsOf(tarviShader& shader) {
  Lists out;
  int count = 0;
  // samplerCube and int both map to type 101, so the type alone cannot tell a cube sampler from
  // other uniforms. The name test catches cube samplers because every sampler in these sources is
  // named "...Sampler".
  const auto isSampler = [](const ShaderParameter& p) {
    return p.type == 0 || std::strstr(p.name, "Sampler") != nullptr;
  };
  // One count variable serves all three getters; each call overwrites it before its loop reads it.
  const ShaderParameter* globals = shader.GetGlobalParameters(&count);
  for (int i = 0; i < count; ++i) out.globals.push_back(describe(globals[i], isSampler(globals[i])));
  const ShaderParameter* locals = shader.GetLocalParameters(&count);
  for (int i = 0; i < count; ++i) out.locals.push_back(describe(locals[i], isSampler(locals[i])));
  const uint32_t* ids = shader.GetShaderAttributes(&count);
  // With count 0 the range is empty, so a null pointer from a shader without inputs still gives an
  // empty list.
  out.attributes.assign(ids, ids + count);
  return out;
}

class ShaderBuild : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tarviResourceManager::Create(); }

  // A shader named name built from a cache file holding bytes.
  std::unique_ptr<tarviShader> buildFromCache(const std::string& name, const std::string& bytes) {
    scratch_.write(name + ".trvs", bytes);
    // The trailing "/" matters: the read directory is joined to the name with no separator, as
    // CacheWriteThenReadGivesTheSameShader shows by building the path as directory + name +
    // ".trvs".
    CacheDirectories directories(scratch_.path().string() + "/", "");
    auto shader = std::make_unique<tarviShader>(name.c_str());
    // Build runs while `directories` is alive; the cache settings are cleared when this function
    // returns, before the caller checks anything.
    shader->Build();
    return shader;
  }

  ScratchDirectory scratch_;
};

TEST_F(ShaderBuild, CachedSourcesGiveTheLists) {
  // One cache file per row: the vertex source, then "\n?-?\n", then the fragment source.
  // `expected` holds describe() strings and attribute ids.
  struct Row {
    const char* what;
    const char* vertex;
    const char* fragment;
    Lists expected;
  };
  // In the sampler row, sampler2D units come first, globals before locals in declaration order:
  // ShadowSampler u0, ColorSampler u1, NormalSampler u2. Cube samplers follow in the same order:
  // EnvSampler u3, EnvsSampler u4. Only the exact name "MatrixPalette" is dropped, even with
  // spaces around its brackets, while "MatrixPalettes" stays a vec4 local. The 34-character name
  // keeps its first 31 characters. Input names match case-sensitively, so "position" and
  // "Texcoord4" give AttributeUnknown. Once any 'attribute' declaration exists, 'in' lines are
  // ignored.
  const Row rows[] = {
      {"inputs by 'in' when there is no 'attribute'",
       "#version 330\nin vec4 Position;\nvoid main() { gl_Position = Position; }",
       "#version 330\nout vec4 c;\nvoid main() { c = vec4(1.0); }",
       {{}, {}, {AttributePosition}}},
      {"'attribute' declarations win over 'in'",
       "attribute vec3 Normal;\nattribute vec4 Color;\nin vec4 Position;",
       "void main() {}",
       {{}, {}, {AttributeNormal, AttributeColor}}},
      {"unknown input names",
       "in vec2 Texcoord4;\nin vec2 Texcoord3;\nin vec4 position;",
       "x",
       {{}, {}, {AttributeUnknown, AttributeTexcoord3, AttributeUnknown}}},
      {"global by scope bit 0, local otherwise",
       "uniform mat4 ViewProj;\nuniform vec4 DiffuseColor;\nuniform vec2 ScrollSpeedSet1;",
       "uniform vec3 MyTint;\nuniform float Time;\nuniform int Count;",
       {{"ViewProj 16", "Time 1"}, {"DiffuseColor 4", "ScrollSpeedSet1 2", "MyTint 3", "Count 101"}, {}}},
      {"sampler units over both lists, cube samplers after",
       "uniform samplerCube EnvSampler;\nuniform sampler2D ShadowSampler;",
       "uniform sampler2D ColorSampler;\nuniform samplerCube EnvsSampler;\nuniform sampler2D NormalSampler;",
       {{"ShadowSampler 0 u0"},
        {"EnvSampler 101 u3", "ColorSampler 0 u1", "EnvsSampler 101 u4", "NormalSampler 0 u2"},
        {}}},
      {"a name declared twice is two records",
       "uniform vec4 DiffuseColor;\nuniform mat4 World;",
       "uniform vec4 DiffuseColor;\nuniform mat4 World;",
       {{"World 16", "World 16"}, {"DiffuseColor 4", "DiffuseColor 4"}, {}}},
      {"MatrixPalette is in neither list",
       "uniform vec4 MatrixPalette [ 240 ] ;\nuniform vec4 MatrixPalettes;\nattribute vec4 Weights;",
       "",
       {{}, {"MatrixPalettes 4"}, {AttributeWeights}}},
      {"mediump is skipped, long names are cut to 31 characters",
       "uniform mediump vec4 ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefgh;",
       "x",
       {{}, {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcde 4"}, {}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto shader = buildFromCache(kDefaultName, std::string(row.vertex) + "\n?-?\n" + row.fragment);
    // ASSERT ends the whole test at the first row that fails to build, since the checks below
    // would read a shader without sources.
    ASSERT_TRUE(shader->IsBuidSuccess());
    EXPECT_STREQ(shader->VertexSource(), row.vertex);
    EXPECT_STREQ(shader->FragmentSource(), row.fragment);
    // Comparing against strlen of the expected text shows the line end before "?-?" and the one
    // after it belong to neither source.
    EXPECT_EQ(shader->VertexSourceLength(), static_cast<int>(std::strlen(row.vertex)));
    EXPECT_EQ(shader->FragmentSourceLength(), static_cast<int>(std::strlen(row.fragment)));
    const Lists lists = listsOf(*shader);
    EXPECT_EQ(lists.globals, row.expected.globals);
    EXPECT_EQ(lists.locals, row.expected.locals);
    EXPECT_EQ(lists.attributes, row.expected.attributes);
  }
}

TEST_F(ShaderBuild, RecordsCarryHashRowAndZeroStamp) {
  auto shader = buildFromCache(kDefaultName,
                               "uniform mat4 ViewProj;\n?-?\nuniform vec4 DiffuseColor;\n"
                               "uniform vec4 MyTint;");
  int globals = 0;
  int locals = 0;
  const ShaderParameter* g = shader->GetGlobalParameters(&globals);
  const ShaderParameter* l = shader->GetLocalParameters(&locals);
  ASSERT_EQ(globals, 1);
  ASSERT_EQ(locals, 2);
  // ViewProj and DiffuseColor are found as render-context rows whatever their scope. MyTint has no
  // row, so its renderParameter is null.
  EXPECT_EQ(g[0].renderParameter, tarviRenderContext::FindParameter("ViewProj"));
  EXPECT_EQ(l[0].renderParameter, tarviRenderContext::FindParameter("DiffuseColor"));
  EXPECT_EQ(l[1].renderParameter, nullptr);
  for (const ShaderParameter* p : {&g[0], &l[0], &l[1]}) {
    // Every record's nameHash is NameHash of its stored name. Stamp, location and all value words
    // start at their empty values until a program exists and values are uploaded.
    EXPECT_EQ(p->nameHash, NameHash(p->name));
    EXPECT_EQ(p->uploadedStamp, 0);
    EXPECT_EQ(p->location, -1);  // no program yet
    for (const uint32_t word : p->value.words) EXPECT_EQ(word, 0u);
  }
  // The figure sees the same records through its interface.
  int count = 0;
  std::size_t stride = 0;
  // Seen through its FigureShaderSource base, the shader must return the very same local array.
  // The stride is one ShaderParameter, so a caller stepping by stride lands on each record.
  FigureShaderSource& source = *shader;
  EXPECT_EQ(source.GetLocalParameterRecords(&count, &stride), l);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(stride, sizeof(ShaderParameter));
}

TEST_F(ShaderBuild, CacheFileSplit) {
  struct Row {
    const char* what;
    std::string bytes;
    std::size_t size;  // bytes given to the split (the rest is never read)
    bool ok;
    const char* vertex;
    const char* fragment;
  };
  // A CRLF pair next to the separator is removed whole on each side, while CRLFs inside a program
  // are kept. This input splits into "A\r\nB" and "C\r\nD".
  const std::string crlf = "A\r\nB\r\n?-?\r\nC\r\nD";
  // One character, or a CRLF pair, is taken off each side of the first "?-?", so "AB?-?CD" gives
  // "A" and "D". "\n?-?\n" is accepted with two empty programs, but nothing on either side fails.
  // The search sees only `size` bytes: with 4, "A\n?-?\nB" is read as "A\n?-" and has no
  // separator.
  const Row rows[] = {
      {"lf line ends", "A\n?-?\nB", 7, true, "A", "B"},
      {"crlf line ends", crlf, crlf.size(), true, "A\r\nB", "C\r\nD"},
      {"any single character around it", "AB?-?CD", 7, true, "A", "D"},
      {"the first separator splits", "A\n?-?\n?-?\nB", 11, true, "A", "?-?\nB"},
      {"nothing around it but one character each", "\n?-?\n", 5, true, "", ""},
      {"no separator", "A\nB", 3, false, "", ""},
      {"separator first", "?-?\nB", 5, false, "", ""},
      {"separator last", "A\n?-?", 5, false, "", ""},
      {"separator alone", "?-?", 3, false, "", ""},
      {"empty", "", 0, false, "", ""},
      {"separator past the given size", "A\n?-?\nB", 4, false, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::string vertex = "unchanged";
    std::string fragment = "unchanged";
    // The split reads row.size bytes, not the whole string. On failure both outputs must still
    // read "unchanged", so a failed split writes nothing.
    ASSERT_EQ(SplitShaderCacheFile(row.bytes.data(), row.size, &vertex, &fragment), row.ok);
    EXPECT_EQ(vertex, row.ok ? row.vertex : "unchanged");
    EXPECT_EQ(fragment, row.ok ? row.fragment : "unchanged");
  }
}

TEST_F(ShaderBuild, BadCacheFileFailsTheBuild) {
  // The four failing layouts from CacheFileSplit. An empty file is not among them because it
  // counts as no cache file (EmptyOrMissingCacheFileGenerates).
  for (const char* bytes : {"A\nB", "?-?\nB", "A\n?-?", "?-?"}) {
    SCOPED_TRACE(bytes);
    // A fresh LogCapture per iteration makes each message search see only this build's log.
    testing::LogCapture log;
    auto shader = buildFromCache(kDefaultName, bytes);
    EXPECT_TRUE(shader->IsBuidEnd());
    EXPECT_FALSE(shader->IsBuidSuccess());
    EXPECT_EQ(shader->GetErrorCode(), ResourceErrorInvalidFormat);
    EXPECT_NE(log.text().find(std::string(kDefaultName) + " : Invalid file format"), std::string::npos)
        << log.text();
    // count starts at -1 so the checks show the getters write 0 for a failed build instead of
    // leaving it as it was.
    int count = -1;
    EXPECT_EQ(shader->GetLocalParameters(&count), nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(shader->GetShaderAttributes(&count), nullptr);
    EXPECT_EQ(count, 0);
  }
}

TEST_F(ShaderBuild, EmptyOrMissingCacheFileGenerates) {
  auto from_empty = buildFromCache(kDefaultName, "");
  // "missing/" is never created, so the cache lookup finds no file. rfind(..., 0) == 0 below is a
  // starts-with test for the generated GL3 source.
  CacheDirectories directories(scratch_.path().string() + "/missing/", "");
  auto from_missing = std::make_unique<tarviShader>(kDefaultName);
  from_missing->Build();
  for (tarviShader* shader : {from_empty.get(), from_missing.get()}) {
    ASSERT_TRUE(shader->IsBuidSuccess());
    EXPECT_EQ(std::string(shader->VertexSource()).rfind("#version 330", 0), 0u);
  }
}

TEST_F(ShaderBuild, DefaultDescriptorGeneratesGl3Programs) {
  tarviShader shader(tarviShaderDescriptor().ToHexString().c_str());
  EXPECT_STREQ(shader.ResourceName(), kDefaultName);
  shader.Build();
  ASSERT_TRUE(shader.IsBuidSuccess());
  EXPECT_EQ(std::string(shader.VertexSource()).rfind("#version 330", 0), 0u);
  EXPECT_EQ(std::string(shader.FragmentSource()).rfind("#version 330", 0), 0u);
  EXPECT_EQ(shader.VertexSourceLength(), static_cast<int>(std::strlen(shader.VertexSource())));
  const Lists lists = listsOf(shader);
  // Whatever the generated programs declare, no record in either list may carry the name
  // MatrixPalette.
  for (const auto* list : {&lists.globals, &lists.locals}) {
    for (const std::string& p : *list) EXPECT_EQ(p.find("MatrixPalette"), std::string::npos);
  }
  EXPECT_NE(std::find(lists.locals.begin(), lists.locals.end(), "DiffuseColor 4"), lists.locals.end());
  EXPECT_FALSE(lists.attributes.empty());
  EXPECT_EQ(lists.attributes.front(), AttributePosition);
}

// Over every descriptor of the compile matrix: the lists are the declarations of both generated
// programs, in order, split by the table's scope bit 0; the inputs are the vertex program's; every
// sampler has its own unit, the sampler2D ones first.
TEST_F(ShaderBuild, CompileMatrixListsFollowTheDeclarations) {
  // The test-support matrix lists descriptors. GeneratePrograms gives, per descriptor, the vertex
  // program at [0] and the fragment program at [1] for targets GL3VP and GL3FP.
  const auto matrix = testing::ShaderCompileMatrix();
  const auto programs = testing::GeneratePrograms(matrix, {"GL3VP", "GL3FP"});
  // Each worker takes the next index from the atomic counter, so each slot of `shaders` is written
  // by exactly one thread and needs no lock. The joins below come before any slot is read.
  std::vector<std::unique_ptr<tarviShader>> shaders(matrix.size());
  std::atomic<size_t> next{0};
  // hardware_concurrency may return 0; max keeps at least one worker.
  std::vector<std::thread> threads(std::max(1u, std::thread::hardware_concurrency()));
  for (auto& thread : threads) {
    thread = std::thread([&] {
      // next++ returns the old value atomically, so each index from 0 to size-1 is handed out
      // once, and `i` is set in the condition before each use.
      for (size_t i; (i = next++) < matrix.size();) {
        shaders[i] = std::make_unique<tarviShader>(matrix[i].descriptor.ToHexString().c_str());
        shaders[i]->Build();
      }
    });
  }
  for (auto& thread : threads) thread.join();

  // CollectShaderDeclarations appends (name, type) pairs in declaration order. Collecting vertex
  // then fragment uniforms into one vector gives the order the shader's lists must follow.
  tarviShaderGen gen;
  int failures = 0;
  // HasFailure stays true for the rest of the test once any check fails. So each descriptor after
  // the first failing one adds to `failures`, and the loop ends at most five descriptors later.
  for (size_t i = 0; i < matrix.size() && failures < 5; ++i) {
    SCOPED_TRACE(matrix[i].name + " " + matrix[i].descriptor.ToHexString());
    tarviShader& shader = *shaders[i];
    ASSERT_TRUE(shader.IsBuidSuccess());
    std::vector<ShaderDeclaration> uniforms;
    std::vector<ShaderDeclaration> inputs;
    gen.CollectShaderDeclarations(programs[i][0], uniforms, "uniform");
    gen.CollectShaderDeclarations(programs[i][1], uniforms, "uniform");
    gen.CollectShaderDeclarations(programs[i][0], inputs, "in");
    std::vector<std::string> want_globals;
    std::vector<std::string> want_locals;
    for (const auto& [name, type] : uniforms) {
      const RenderParameter* row = tarviRenderContext::FindParameter(name.c_str());
      // A name is global only when the render context knows it and its scope has bit 0 set.
      // Everything else is local except the exact name MatrixPalette, and a name declared twice
      // gives two entries.
      if (row != nullptr && (row->Scope() & 1u) != 0) {
        want_globals.push_back(name + " " + type);
      } else if (name != "MatrixPalette") {
        want_locals.push_back(name + " " + type);
      }
    }
    int count = 0;
    std::vector<std::string> globals;
    std::vector<std::string> locals;
    std::vector<uint16_t> units;
    std::vector<bool> unit_is_2d;
    // Record names keep only 31 characters, so only the first 31 of each declared name are
    // compared. The first matching declaration gives the type, and "?" makes the list comparison
    // fail when none matches.
    const auto typeName = [&](const ShaderParameter& p) {
      for (const auto& [name, type] : uniforms) {
        if (name.compare(0, 31, p.name) == 0) return type;
      }
      return std::string("?");
    };
    const auto take = [&](const ShaderParameter* records, int n, std::vector<std::string>& out) {
      for (int k = 0; k < n; ++k) {
        const std::string type = typeName(records[k]);
        out.push_back(std::string(records[k].name) + " " + type);
        // Every record's numeric type must equal what UniformTypeFromName gives for its declared
        // type.
        EXPECT_EQ(records[k].type, tarviShader::UniformTypeFromName(type.c_str())) << records[k].name;
        // Every sampler type is collected, globals then locals, with its unit and whether it is a
        // sampler2D, for the unit checks below.
        if (type.rfind("sampler", 0) == 0) {
          units.push_back(records[k].value.sampler.unit);
          unit_is_2d.push_back(type == "sampler2D");
        }
      }
    };
    const ShaderParameter* global_records = shader.GetGlobalParameters(&count);
    take(global_records, count, globals);
    const ShaderParameter* local_records = shader.GetLocalParameters(&count);
    take(local_records, count, locals);
    EXPECT_EQ(globals, want_globals);
    EXPECT_EQ(locals, want_locals);
    // Units 0..n-1, each once, every sampler2D below every other sampler type.
    std::vector<uint16_t> sorted = units;
    std::sort(sorted.begin(), sorted.end());
    // After sorting, unit k must equal k, so the units are exactly 0..n-1 with no gap or repeat.
    // For example {3, 0, 1, 4, 2} sorts to 0, 1, 2, 3, 4.
    for (size_t k = 0; k < sorted.size(); ++k) EXPECT_EQ(sorted[k], k);
    // Every pair is compared, so any sampler2D holding a unit above any other sampler type fails.
    for (size_t a = 0; a < units.size(); ++a) {
      for (size_t b = 0; b < units.size(); ++b) {
        if (unit_is_2d[a] && !unit_is_2d[b]) {
          EXPECT_LT(units[a], units[b]);
        }
      }
    }
    const uint32_t* ids = shader.GetShaderAttributes(&count);
    // One attribute id per vertex 'in' declaration, in order. AttributeName of each id must give
    // back the declared name.
    ASSERT_EQ(static_cast<size_t>(count), inputs.size());
    for (int k = 0; k < count; ++k) {
      EXPECT_STREQ(AttributeName(static_cast<int>(ids[k])), inputs[static_cast<size_t>(k)].first.c_str());
    }
    if (::testing::Test::HasFailure()) ++failures;
  }
}

TEST_F(ShaderBuild, FailedGenerationFailsWithShaderError) {
  // A static member function converts to the plain function pointer SetProgramGenerator takes. It
  // refuses only GL3FP and hands every other target to GenerateShaderProgram, so the build fails
  // on the fragment program alone.
  struct Generator {
    static bool failFragment(const tarviShaderDescriptor& d, const char* target, std::string* out) {
      if (std::strcmp(target, "GL3FP") == 0) return false;
      return GenerateShaderProgram(d, target, out);
    }
  };
  tarviShader::SetProgramGenerator(&Generator::failFragment);
  testing::LogCapture log;
  tarviShader shader(kDefaultName);
  shader.Build();
  // The failing generator is removed right after Build, before any check, so it cannot stay
  // installed for later tests.
  tarviShader::SetProgramGenerator(nullptr);
  EXPECT_TRUE(shader.IsBuidEnd());
  EXPECT_FALSE(shader.IsBuidSuccess());
  // A generation failure reports ResourceErrorShader, while a malformed cache file reports
  // ResourceErrorInvalidFormat (BadCacheFileFailsTheBuild).
  EXPECT_EQ(shader.GetErrorCode(), ResourceErrorShader);
  EXPECT_NE(log.text().find("GL3FP program cannot be generated"), std::string::npos) << log.text();
  int count = -1;
  EXPECT_EQ(shader.GetGlobalParameters(&count), nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(shader.GetLocalParameters(&count), nullptr);
  EXPECT_EQ(count, 0);
}

TEST_F(ShaderBuild, CacheWriteThenReadGivesTheSameShader) {
  // This directory does not exist yet; reading the file from it afterwards shows the build creates
  // it when writing.
  const std::string directory = scratch_.path().string() + "/cache/made/";
  std::string vertex;
  std::string fragment;
  {
    // Only a write directory is set, so `written` generates its sources and stores them; leaving
    // the scope clears the setting.
    CacheDirectories write("", directory);
    tarviShader written(kDefaultName);
    written.Build();
    ASSERT_TRUE(written.IsBuidSuccess());
    vertex = written.VertexSource();
    fragment = written.FragmentSource();
  }
  const std::filesystem::path file = directory + kDefaultName + ".trvs";
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  // The file holds vertex + "\n?-?\n" + fragment, the layout CacheFileSplit reads back.
  EXPECT_EQ(bytes.str(), vertex + "\n?-?\n" + fragment);
  // Only the file itself: its temporary was renamed.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory), {}), 1);

  // Only a read directory now, so `cached` takes its sources from the file just written.
  CacheDirectories read(directory, "");
  tarviShader cached(kDefaultName);
  cached.Build();
  ASSERT_TRUE(cached.IsBuidSuccess());
  EXPECT_EQ(cached.VertexSource(), vertex);
  EXPECT_EQ(cached.FragmentSource(), fragment);
  // `generated` is built with both directories empty, giving lists made by generation to compare
  // with those made from the cache.
  tarviShader generated(kDefaultName);
  {
    CacheDirectories none("", "");
    generated.Build();
  }
  const Lists a = listsOf(cached);
  const Lists b = listsOf(generated);
  EXPECT_EQ(a.globals, b.globals);
  EXPECT_EQ(a.locals, b.locals);
  EXPECT_EQ(a.attributes, b.attributes);
}

TEST_F(ShaderBuild, FailedCacheWriteIsLoggedAndTheBuildSucceeds) {
  scratch_.write("file", "x");
  // No directory can be created below a regular file, so the cache write must fail.
  CacheDirectories write("", scratch_.path().string() + "/file/");  // a directory under a file
  testing::LogCapture log;
  tarviShader shader(kDefaultName);
  shader.Build();
  // A failed cache write is only logged; the shader still builds from its generated sources.
  EXPECT_TRUE(shader.IsBuidSuccess());
  EXPECT_NE(log.text().find("shader source cache not written"), std::string::npos) << log.text();
}

TEST_F(ShaderBuild, CacheDirectoriesAreLimitedTo127Characters) {
  // 127 characters are accepted in either slot, 128 are refused in either, and nullptr is accepted
  // for both.
  const std::string longest(127, 'd');
  EXPECT_TRUE(tarviShader::SetSourceCacheDirectories(longest.c_str(), longest.c_str()));
  EXPECT_FALSE(tarviShader::SetSourceCacheDirectories((longest + "d").c_str(), ""));
  EXPECT_FALSE(tarviShader::SetSourceCacheDirectories("", (longest + "d").c_str()));
  EXPECT_TRUE(tarviShader::SetSourceCacheDirectories(nullptr, nullptr));
}

TEST(ShaderUniformType, FromName) {
  // Only the exact lowercase names map to their codes; "samplerCube", "int", "Vec4", "" and
  // nullptr all give 101.
  const std::pair<const char*, uint32_t> rows[] = {
      {"sampler2D", 0}, {"float", 1},         {"vec2", 2},  {"vec3", 3},   {"vec4", 4},
      {"mat4", 16},     {"samplerCube", 101}, {"int", 101}, {"Vec4", 101}, {"", 101},
  };
  for (const auto& [name, type] : rows) EXPECT_EQ(tarviShader::UniformTypeFromName(name), type) << name;
  EXPECT_EQ(tarviShader::UniformTypeFromName(nullptr), 101u);
}

TEST_F(ShaderBuild, ReleaseWithoutOpenGlKeepsSamplerUnits) {
  // ShadowSampler is global with unit 0. The locals are ColorSampler (unit 1), DiffuseColor and
  // NormalSampler (unit 2).
  auto shader = buildFromCache(kDefaultName,
                               "uniform sampler2D ShadowSampler;\n?-?\n"
                               "uniform sampler2D ColorSampler;\nuniform vec4 DiffuseColor;\n"
                               "uniform sampler2D NormalSampler;");
  int count = 0;
  ShaderParameter* locals = shader->GetLocalParameters(&count);
  ASSERT_EQ(count, 3);
  ShaderParameter* globals = shader->GetGlobalParameters(&count);
  ASSERT_EQ(count, 1);
  // The stamp and value words are dirtied so the checks after Release show what Release resets.
  globals[0].uploadedStamp = 5;
  for (int i = 0; i < 3; ++i) {
    locals[i].value.words[0] = 0xAAAAAAAAu;
    locals[i].value.words[3] = 0xBBBBBBBBu;
  }
  // With no program ever made, Release succeeds, clears the initialise state and leaves no
  // program.
  EXPECT_TRUE(shader->Release());
  EXPECT_FALSE(shader->IsInitializeEnd());
  EXPECT_EQ(shader->Program(), 0u);
  EXPECT_EQ(globals[0].uploadedStamp, 0);
  // Both sampler units read as assigned at build, although words[0] was overwritten and is 0
  // afterwards. The settings field is cleared too.
  EXPECT_EQ(locals[0].value.sampler.unit, 1);
  EXPECT_EQ(locals[2].value.sampler.unit, 2);
  EXPECT_EQ(locals[1].value.words[3], 0u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(locals[i].value.words[0], 0u);
    EXPECT_EQ(locals[i].value.sampler.settings, 0u);
  }
}

TEST_F(ShaderBuild, NeverInitialisedShaderHasNoProgramOrLocations) {
  tarviShader shader(kDefaultName);
  shader.Build();
  EXPECT_EQ(shader.Program(), 0u);
  EXPECT_EQ(shader.MatrixPaletteLocation(), -1);
  // The range runs from -1 to kAttributeIDCount, one past each end of the valid ids; every id
  // gives -1 while no program is linked.
  for (int id = -1; id <= kAttributeIDCount; ++id) EXPECT_EQ(shader.GetAttributeLocation(id), -1);
  EXPECT_FALSE(shader.Pass(0xFFFFFFFFu));
  // Destroyed without OpenGL calls (no context is current here).
}

}  // namespace
}  // namespace tarvi
