// The editable figure: records, build and clearing, joints, materials, meshes, texture sources and the
// skeleton blob.
#include "trvcore/figure/tarviEditableFigure.h"

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "base/name_hash.h"
#include "tests/support/figure_test_resources.h"
#include "tests/support/log_capture.h"
#include "trvcore/figure/skeleton_blob.h"
#include "trvcore/figure/tarviFigureExportConfigManager.h"
#include "trvcore/render/tarviResourceCreator.h"
#include "trvcore/render/tarviShader.h"
#include "trvcore/resource/tarviResourceManager.h"
#include "trvcore/shader/tarviShaderDescriptor.h"

namespace tarvi {
namespace {

using testing::NewFigure;
using testing::RegisterTestShader;
using testing::Sampler;
using testing::TestShader;
using testing::TestTexture;
using testing::UniqueDescriptor;

// The four flags a built and initialised resource carries in the low four bits of State();
// NewFigureIsBuiltAndEmpty masks State() with 0xF before comparing, so other bits such as
// TransformDirty or PoseValid cannot affect that check.
constexpr uint32_t kAllBuilt = ResourceStateBuildEnd | ResourceStateInitializeEnd | ResourceStateBuildSuccess
                               | ResourceStateInitializeSuccess;

// Classes that own memory cannot be copied.
static_assert(
    !std::is_copy_constructible_v<tarviEditableFigure> && !std::is_copy_assignable_v<tarviEditableFigure>);
// Each base class is checked on its own, because a derived class that cannot be copied proves
// nothing about whether its bases can; a copy constructor or copy assignment appearing in any of
// them stops the build here.
static_assert(!std::is_copy_constructible_v<tarviFigureBase> && !std::is_copy_assignable_v<tarviFigureBase>);
static_assert(!std::is_copy_constructible_v<tarviDrawable> && !std::is_copy_assignable_v<tarviDrawable>);
static_assert(!std::is_copy_constructible_v<tarviAnimator> && !std::is_copy_assignable_v<tarviAnimator>);

// A figure whose build fails, as one whose image is unreadable would if the build reported it.
// A resource registered under a shader's name that is not a shader.
class NotAShader : public tarviResource {
 public:
  // The constructor names the resource and marks it built, so the resource manager can hand it out
  // under that name; ResourceType below reports ResourceTypeShader even though the object is no
  // tarviShader, which lets AddMeshTakesTheShaderLayout give the "bare" material a shader name
  // that yields no parameters and no layout.
  explicit NotAShader(const std::string& name) {
    SetResourceName(name.c_str());
    BuildSuccess();
  }
  // Build, Initialize and Clone do nothing: the object only has to occupy a name in the resource
  // manager.
  void Build() override {}
  void Initialize() override {}
  void Clone(bool) override {}
  ResourceTypeCode ResourceType() const override { return ResourceTypeShader; }
};

// FailingFigure replaces Build with one that only records ResourceErrorFileNotFound, so the figure
// never reaches the built state and every editing call in FailedBuildRefusesEveryOperation has to
// refuse it.
class FailingFigure : public tarviEditableFigure {
 public:
  void Build() override { SetError(ResourceErrorFileNotFound); }
};

// Returns the first word of a vertex viewed as floats; stride counts 32-bit words, not bytes, so
// vertex 2 of a stride-10 mesh starts at word 20 (byte 80). Widening vertex to size_t keeps vertex
// * stride from being computed in 32 bits.
const float* vertexWords(const EditableMesh& m, uint32_t vertex) {
  return reinterpret_cast<const float*>(m.vertices) + std::size_t{vertex} * m.stride;
}

// NewFigure returns a figure that is already built yet holds nothing, so every query below must
// answer for a figure with no skeleton, no meshes and no blob.
TEST(tarviEditableFigure, NewFigureIsBuiltAndEmpty) {
  auto figure = NewFigure();
  EXPECT_EQ(figure->State() & 0xF, kAllBuilt);
  EXPECT_EQ(figure->ResourceType(), ResourceTypeFigure);
  EXPECT_EQ(figure->NumMeshes(), 0);
  EXPECT_EQ(figure->NumMaterials(), 0);
  EXPECT_EQ(figure->NumJoints(), 0);
  // Joint lookups on a figure without a skeleton answer -1 instead of failing, both for a name
  // hash and for the parent of index 0.
  EXPECT_EQ(figure->GetJointIndex(NameHash("root")), -1);
  EXPECT_EQ(figure->GetParentJointIndex(0), -1);
  EXPECT_EQ(figure->skeleton, nullptr);
  EXPECT_EQ(figure->baseAnimation, nullptr);
  EXPECT_TRUE(figure->meshes.empty() && figure->materials.empty() && figure->animations.empty());
  EXPECT_TRUE(figure->lights.empty() && figure->cameras.empty() && figure->textureSources.empty());
  EXPECT_TRUE(figure->meshNames.empty() && figure->materialNames.empty() && figure->animationNames.empty());
  EXPECT_TRUE(figure->inverseBindMatrices.empty() && figure->gpuRecords.empty());
  EXPECT_EQ(figure->skeletonBlob, nullptr);
  EXPECT_EQ(figure->BlendShapeMask(), -1);
  // Asking for joint 0 when there are no joints still gives a default Joint: identity rotation,
  // zero translation and unit scale whose fourth component is 1.
  const Joint joint = figure->GetJoint(0, JointSpaceWorld);
  EXPECT_EQ(joint.rotation, Quat());
  EXPECT_EQ(joint.translation, Vec<3>());
  EXPECT_EQ(joint.scale, Vec<4>(1, 1, 1, 1));
}

// LogCapture gathers everything logged while it lives; the last expectation looks for the "File
// not found" text that the failed build is expected to write.
TEST(tarviEditableFigure, FailedBuildRefusesEveryOperation) {
  testing::LogCapture log;
  std::unique_ptr<tarviEditableFigure> figure(new FailingFigure);
  // Build runs FailingFigure's override, which leaves the figure unbuilt; the ASSERT stops the
  // test if it were reported as a success.
  figure->Build();
  ASSERT_FALSE(figure->IsBuidSuccess());
  const tarviShaderDescriptor descriptor = UniqueDescriptor(1);
  // The shader is registered so SetMaterial would succeed on a built figure; a refusal here
  // therefore comes from the failed build, not from a missing shader.
  RegisterTestShader(descriptor, {{"DiffuseColor", 4}}, {AttributePosition});
  TextureSource source{};
  std::strcpy(source.path, "a.png");
  const float value[4] = {};
  EXPECT_FALSE(figure->AddJoint(-1, Joint(), false, "root"));
  EXPECT_FALSE(figure->SetMaterial("m", descriptor));
  EXPECT_FALSE(figure->AddMesh("mesh", "m"));
  EXPECT_FALSE(figure->SetMaterialParam(0, NameHash("DiffuseColor"), value, MaterialParamAny));
  EXPECT_FALSE(figure->SetMeshVertices(0, value, 1, AttributePosition, 0, 1));
  // On a figure that failed to build, AddTextureSource returns 0 and adds nothing, as the empty
  // textureSources check below confirms.
  EXPECT_EQ(figure->AddTextureSource(source), 0u);
  EXPECT_EQ(figure->NumMeshes(), 0);
  EXPECT_EQ(figure->NumJoints(), 0);
  EXPECT_EQ(figure->GetJointIndex(NameHash("root")), -1);
  EXPECT_TRUE(figure->materials.empty() && figure->textureSources.empty() && figure->skeleton == nullptr);
  EXPECT_NE(log.text().find("File not found"), std::string::npos) << log.text();
}

// ---- Records ----

TEST(EditableFigureRecords, AttributeDefaultsNamesAndSizes) {
  // Each Case holds the defaults DefaultVertexAttribute is expected to give an id and the byte
  // size VertexAttributeSize derives from them.
  struct Case {
    int id;
    const char* name;
    uint8_t normalised;
    uint16_t components;
    uint16_t type;
    uint32_t bytes;
  };
  // Each byte size is components times the size of the type: Position is 3 × 4 = 12, Texcoord0 2 ×
  // 4 = 8, PointSize 1 × 4 = 4; Indices use type 0x1404, which the table below also sizes at 4, so
  // four components give 16. Unknown has no components and so no size.
  const Case cases[] = {
      {AttributeUnknown, "Unknown", 0, 0, 0, 0},          {AttributePosition, "Position", 0, 3, 0x1406, 12},
      {AttributeNormal, "Normal", 1, 3, 0x1406, 12},      {AttributeTangent, "Tangent", 1, 4, 0x1406, 16},
      {AttributeBinormal, "Binormal", 1, 3, 0x1406, 12},  {AttributeTexcoord0, "Texcoord0", 0, 2, 0x1406, 8},
      {AttributeTexcoord3, "Texcoord3", 0, 2, 0x1406, 8}, {AttributeColor, "Color", 1, 4, 0x1406, 16},
      {AttributeIndices, "Indices", 0, 4, 0x1404, 16},    {AttributeWeights, "Weights", 0, 4, 0x1406, 16},
      {AttributePointSize, "PointSize", 0, 1, 0x1406, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const VertexAttribute a = DefaultVertexAttribute(c.id);
    EXPECT_EQ(a.id, c.id);
    EXPECT_EQ(a.normalised, c.normalised);
    EXPECT_EQ(a.components, c.components);
    EXPECT_EQ(a.type, c.type);
    EXPECT_EQ(a.offset, 0);
    EXPECT_EQ(VertexAttributeSize(a), c.bytes);
    EXPECT_STREQ(AttributeName(c.id), c.name);
  }
  // AttributeName returns nullptr for an id past the named ones, 13 here.
  EXPECT_EQ(AttributeName(13), nullptr);
  // sizes gives GLTypeSize for each type from 0x1400 to 0x140B in order, so sizes[type - 0x1400]
  // is the expected byte count; the types just outside that range, 0x13FF and 0x140C, give 0.
  const uint32_t sizes[] = {1, 1, 2, 2, 4, 4, 4, 2, 3, 4, 8, 2};
  for (uint32_t type = 0x1400; type <= 0x140B; ++type) EXPECT_EQ(GLTypeSize(type), sizes[type - 0x1400]);
  EXPECT_EQ(GLTypeSize(0x13FF), 0u);
  EXPECT_EQ(GLTypeSize(0x140C), 0u);
}

// A record is a 48-byte head plus 24 bytes per entry: 48 + 11 × 24 = 312. The 2 + 1 + 8 is two
// parameters, one render state and eight spare entries, the shape SetMaterial gives a
// two-parameter shader with the default spare count.
TEST(EditableFigureRecords, MaterialRecordSizeAndRenderStateWords) {
  EXPECT_EQ(FigureMaterial::RecordSize(2 + 1 + 8), 312u);
  EXPECT_EQ(FigureMaterial::RecordSize(0), 48u);
  // Each render-state id maps to the number of 32-bit words its value stores, so 220 keeps two
  // words and 232 four; 219 and 239 give 0, and SetMaterialState refuses both (see
  // SetMaterialStateSetsOrGrowsTheRecord).
  const struct {
    uint32_t id;
    int words;
  } states[] = {{219, 0}, {220, 2}, {221, 1}, {222, 2}, {223, 2}, {224, 1}, {230, 2},
                {232, 4}, {233, 3}, {235, 3}, {237, 1}, {238, 4}, {239, 0}};
  for (const auto& s : states) EXPECT_EQ(RenderStateValueWords(s.id), s.words) << s.id;
}

// ---- Materials ----

TEST(tarviEditableFigure, NewMaterialCopiesShaderParametersAndHasOneRenderState) {
  // UniqueDescriptor(10) gives a descriptor that only this test registers, so the shader
  // registered below is the one the material reads; the three bits set next decide the flags and
  // the pass the material record takes from the descriptor.
  tarviShaderDescriptor descriptor = UniqueDescriptor(10);
  descriptor.GetValue()[0] |= 1u;        // skinning
  descriptor.GetValue()[2] |= 1u << 6;   // make shadow
  descriptor.GetValue()[1] |= 1u << 24;  // alpha blend
  // The shader has two local parameters, a float4 DiffuseColor (type 4) and a sampler registered
  // with type 0, which the material stores as MaterialParamSampler, and no vertex inputs.
  TestShader* shader = RegisterTestShader(descriptor, {{"DiffuseColor", 4}, {"ColorSampler", 0}}, {});
  ASSERT_NE(shader, nullptr);
  TestTexture texture;
  // The shader's own sampler already names texture; SetMaterial copies that value into the
  // material and takes a reference on it, which is why the count is 1 after SetMaterial and 0
  // again after Clear.
  shader->head(1).value.sampler = Sampler(&texture, 0);  // a shader sampler that already names a texture

  auto figure = NewFigure();
  ASSERT_TRUE(figure->SetMaterial("stone", descriptor));
  ASSERT_EQ(figure->materials.size(), 1u);
  ASSERT_EQ(figure->materialNames, std::vector<std::string>{"stone"});
  const FigureMaterial& m = *figure->materials[0];
  EXPECT_EQ(std::memcmp(m.descriptor, descriptor.GetValue(), 32), 0);
  EXPECT_EQ(m.nameHash, NameHash("stone"));
  // numParams counts the shader's two locals, numStates the single blend_enable state, and
  // numSpare the default eight spare entries when MATERIAL_PARAM_SPARE is not set.
  EXPECT_EQ(m.numParams, 2);
  EXPECT_EQ(m.numStates, 1);
  EXPECT_EQ(m.numSpare, 8);  // MATERIAL_PARAM_SPARE unset
  // The flags carry skinning and make-shadow, but the alpha-blend bit leaves no flag: it chooses
  // the transparent pass instead.
  EXPECT_EQ(m.flags, kMaterialFlagSkinning | kMaterialFlagMakeShadow);
  EXPECT_EQ(m.pass, kMaterialPassTransparent);
  EXPECT_EQ(m.Entries()[0].nameHash, NameHash("DiffuseColor"));
  EXPECT_EQ(m.Entries()[0].type, 4);
  EXPECT_EQ(m.Entries()[1].type, MaterialParamSampler);
  EXPECT_EQ(m.Entries()[1].value.sampler.texture, &texture);
  EXPECT_EQ(texture.ReferenceCount(), 1);  // the material's own reference
  const FigureMaterialParam& blend = m.States()[0];
  EXPECT_EQ(blend.nameHash, kRenderStateBlendEnable);
  EXPECT_EQ(blend.type, MaterialParamRenderState);
  // blend_enable starts at 0 even though the descriptor asks for alpha blending; the state word is
  // set only through SetMaterialState or carried over from a replaced record.
  EXPECT_EQ(blend.value.words[0], 0u);

  figure->Clear();
  EXPECT_EQ(texture.ReferenceCount(), 0);
}

// Descriptors whose generated shaders the figure takes its materials and mesh layouts from.
std::vector<tarviShaderDescriptor> GeneratedShaderDescriptors() {
  // Five descriptors: index 0 keeps every default and the others turn on different features, so
  // the generated shaders differ in their locals and vertex inputs; UpdateDerivedFields runs on
  // each one after all its setters.
  std::vector<tarviShaderDescriptor> out(5);
  // out[0]: the default material.
  out[1].SetAlphaBlendEnable(true);
  out[1].SetColorTexture(true);
  out[1].SetSpecular(true, 0);
  out[1].SetNumDirLamp(1);
  out[2].SetSkinning(4, 40);
  out[2].SetNormalTexture(true);
  out[2].SetColorTexture(true);
  out[2].SetNumPointLamp(2);
  out[3].SetVertexColor(true);
  out[3].SetUVScroll(0, true);
  out[4].SetColorTexture(true);
  out[4].setFlag(shader_field::kReflection, true);  // a cube sampler (EnvSampler) among the locals
  for (tarviShaderDescriptor& d : out) d.UpdateDerivedFields();
  return out;
}

// A material is the shader's local parameters as the shader holds them (names, types, sampler units, zero
// values), then blend_enable; a mesh's layout is the shader's vertex inputs in order.
TEST(tarviEditableFigure, MaterialsAndMeshesTakeTheGeneratedShadersListsAsTheyAre) {
  // The resource manager is created before any shader is generated through tarviResourceCreator;
  // unlike the other tests, the real shader generator runs here instead of RegisterTestShader.
  tarviResourceManager::Create();
  const std::vector<tarviShaderDescriptor> descriptors = GeneratedShaderDescriptors();
  for (std::size_t d = 0; d < descriptors.size(); ++d) {
    SCOPED_TRACE(descriptors[d].ToHexString());
    // CreateShader builds the shader for the descriptor; its locals and vertex inputs become the
    // expected values the figure's material and mesh must match entry by entry.
    tarviShader* shader = tarviResourceCreator::Instance()->CreateShader(descriptors[d]);
    ASSERT_NE(shader, nullptr);
    int local_count = 0, input_count = 0;
    // Both getters return an array and write its length through the out-parameter; the ASSERTs
    // guard the loops below against a null list or no inputs.
    const ShaderParameter* locals = shader->GetLocalParameters(&local_count);
    const uint32_t* inputs = shader->GetShaderAttributes(&input_count);
    ASSERT_NE(locals, nullptr);
    ASSERT_GT(input_count, 0);

    auto figure = NewFigure();
    // Each descriptor gets its own material name ("m0" to "m4") in a fresh figure, so materials[0]
    // is always the material just set.
    const std::string material = "m" + std::to_string(d);
    ASSERT_TRUE(figure->SetMaterial(material.c_str(), descriptors[d]));
    const FigureMaterial& m = *figure->materials[0];
    ASSERT_EQ(m.numParams, local_count);
    for (int i = 0; i < local_count; ++i) {
      SCOPED_TRACE(locals[i].name);
      const FigureMaterialParam& entry = m.Entries()[i];
      EXPECT_EQ(entry.nameHash, NameHash(locals[i].name));
      EXPECT_EQ(static_cast<uint32_t>(entry.type), locals[i].type);
      // memcmp compares the whole value union, so sampler units and zero floats alike must be
      // copied from the shader bit for bit.
      EXPECT_EQ(std::memcmp(&entry.value, &locals[i].value, sizeof(entry.value)), 0);
    }
    EXPECT_EQ(m.numStates, 1);
    EXPECT_EQ(m.States()[0].nameHash, kRenderStateBlendEnable);

    ASSERT_TRUE(figure->AddMesh("mesh", material.c_str()));
    const EditableMesh& mesh = *figure->meshes[0];
    ASSERT_EQ(mesh.numAttributes, static_cast<uint32_t>(input_count));
    // Expected offsets add up in 32-bit words: each attribute starts where the previous one ended,
    // its byte size divided by 4, so after Position (12 bytes) the next offset is 3; the final sum
    // must equal the stride.
    uint32_t offset = 0;
    for (int i = 0; i < input_count; ++i) {
      EXPECT_EQ(mesh.attributes[i].id, static_cast<int>(inputs[i])) << i;
      EXPECT_EQ(mesh.attributes[i].offset, offset) << i;
      offset += VertexAttributeSize(mesh.attributes[i]) / 4;
    }
    EXPECT_EQ(mesh.stride, offset);
  }
}

// Each case looks one parameter up by name hash in the material of one generated descriptor and
// checks its type and, for a sampler, its texture unit.
TEST(tarviEditableFigure, GeneratedShadersGiveTheirMaterialsTheExpectedParameters) {
  // The default material: one colour. The lit, textured, specular one: its sampler on unit 0, then its
  // colour and specular terms. A reflective one: the cube sampler (type 101, which SetMaterialParam passes
  // over) on the unit after the colour texture's.
  tarviResourceManager::Create();
  const std::vector<tarviShaderDescriptor> descriptors = GeneratedShaderDescriptors();
  const struct {
    std::size_t descriptor;
    const char* name;
    int type;
    int unit;  // -1: not a sampler
  } cases[] = {
      {0, "DiffuseColor", MaterialParamFloat4, -1}, {1, "ColorSampler", MaterialParamSampler, 0},
      {1, "DiffuseColor", MaterialParamFloat4, -1}, {1, "SpecularPower", MaterialParamFloat1, -1},
      {4, "ColorSampler", MaterialParamSampler, 0}, {4, "EnvSampler", MaterialParamAny, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto figure = NewFigure();
    ASSERT_TRUE(figure->SetMaterial("m", descriptors[c.descriptor]));
    const FigureMaterial& m = *figure->materials[0];
    const FigureMaterialParam* found = nullptr;
    // A name that is not among the entries leaves found null, and the ASSERT below stops that case
    // before found is read.
    for (int i = 0; i < m.numParams; ++i) {
      if (m.Entries()[i].nameHash == NameHash(c.name)) found = &m.Entries()[i];
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->type, c.type);
    if (c.unit >= 0) {
      EXPECT_EQ(found->value.sampler.textureUnit, c.unit);
    }
  }
}

// MATERIAL_PARAM_SPARE is a signed byte: a negative count reserves nothing and never shrinks the record
// below what the material writes.
TEST(tarviEditableFigure, SpareEntriesFollowTheOptionAndNeverGoNegative) {
  // option -1 skips SetOption, so the manager keeps its reset state and the default of 8 spares
  // applies. Read as a signed byte, 128 is -128, 200 is -56 and 254 is -2, and each of these gives
  // 0 spares.
  const struct {
    long option;  // -1 = unset
    int spare;
  } cases[] = {{-1, 8}, {0, 0}, {3, 3}, {127, 127}, {128, 0}, {200, 0}, {254, 0}};
  const tarviShaderDescriptor descriptor = UniqueDescriptor(12);
  RegisterTestShader(descriptor, {{"DiffuseColor", 4}, {"Glow", 1}}, {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    // Reset runs before every case so an option from the previous case cannot carry over; the
    // Reset after the loop returns later tests to the default.
    tarviFigureExportConfigManager::Instance().Reset();
    if (c.option >= 0) tarviFigureExportConfigManager::Instance().SetOption("MATERIAL_PARAM_SPARE", c.option);
    auto figure = NewFigure();
    ASSERT_TRUE(figure->SetMaterial("m", descriptor));
    FigureMaterial& m = *figure->materials[0];
    EXPECT_EQ(m.numSpare, c.spare);
    // NumEntries is params + states + spares: with option 3 that is 2 + 1 + 3 = 6.
    EXPECT_EQ(m.NumEntries(), static_cast<std::size_t>(2 + 1 + c.spare));
    // Every entry the record describes is inside its block (AddressSanitizer checks the writes).
    for (std::size_t i = 0; i < m.NumEntries(); ++i) m.Entries()[i].nameHash ^= 0;
    const uint32_t color_mask[4] = {1, 0, 1, 0};
    // State 232 is not yet in the record, so adding it raises numStates to 2 while numSpare stays
    // as configured: the record grows instead of using up a spare entry.
    ASSERT_TRUE(figure->SetMaterialState(0, 232, color_mask));
    EXPECT_EQ(figure->materials[0]->numStates, 2);
    EXPECT_EQ(figure->materials[0]->numSpare, c.spare);
  }
  tarviFigureExportConfigManager::Instance().Reset();
}

// Setting the same name with the same descriptor keeps the same record, at the same address, so a
// value set earlier with SetMaterialParam survives.
TEST(tarviEditableFigure, SetMaterialWithTheSameKeyKeepsTheRecord) {
  const tarviShaderDescriptor descriptor = UniqueDescriptor(13);
  RegisterTestShader(descriptor, {{"DiffuseColor", 4}}, {});
  auto figure = NewFigure();
  ASSERT_TRUE(figure->SetMaterial("m", descriptor));
  const float red[4] = {1, 0, 0, 1};
  ASSERT_TRUE(figure->SetMaterialParam(0, NameHash("DiffuseColor"), red, 4));
  const FigureMaterial* before = figure->materials[0];
  ASSERT_TRUE(figure->SetMaterial("m", descriptor));
  EXPECT_EQ(figure->materials[0], before);
  EXPECT_EQ(figure->materials.size(), 1u);
  EXPECT_EQ(figure->materials[0]->Entries()[0].value.floats[0], 1.0f);
}

// "other" is set first so that "m" sits at index 1; replacing it must keep its place in both lists
// and leave materials[0] untouched.
TEST(tarviEditableFigure, ReplacedMaterialKeepsSharedValuesAndTextureReferences) {
  const tarviShaderDescriptor first = UniqueDescriptor(14);
  const tarviShaderDescriptor second = UniqueDescriptor(15);
  RegisterTestShader(first, {{"DiffuseColor", 4}, {"ColorSampler", 0}, {"OldOnly", 1}}, {});
  RegisterTestShader(second, {{"NewOnly", 2}, {"ColorSampler", 0}, {"DiffuseColor", 4}}, {});
  TestTexture texture;
  auto figure = NewFigure();
  ASSERT_TRUE(figure->SetMaterial("other", first));
  ASSERT_TRUE(figure->SetMaterial("m", first));
  const float blue[4] = {0, 0, 1, 1};
  const SamplerValue sampler = Sampler(&texture, 7);
  const uint32_t blend_on[1] = {1};
  const float old_only = 5.0f;
  ASSERT_TRUE(figure->SetMaterialParam(1, NameHash("DiffuseColor"), blue, 4));
  ASSERT_TRUE(figure->SetMaterialParam(1, NameHash("ColorSampler"), &sampler, 0));
  ASSERT_TRUE(figure->SetMaterialParam(1, NameHash("OldOnly"), &old_only, 1));
  ASSERT_TRUE(figure->SetMaterialState(1, kRenderStateBlendEnable, blend_on));
  // After the values are set, the texture holds one reference, taken by the sampler entry of the
  // old record.
  ASSERT_EQ(texture.ReferenceCount(), 1);

  // The second shader reorders and partly renames the locals: entries matched by name
  // (ColorSampler, DiffuseColor) carry their old values to their new positions, NewOnly starts
  // from zero, OldOnly is dropped, and blend_enable is carried over as well.
  ASSERT_TRUE(figure->SetMaterial("m", second));
  ASSERT_EQ(figure->materials.size(), 2u);
  EXPECT_EQ(figure->materialNames, (std::vector<std::string>{"other", "m"}));
  const FigureMaterial& m = *figure->materials[1];
  EXPECT_EQ(std::memcmp(m.descriptor, second.GetValue(), 32), 0);
  ASSERT_EQ(m.numParams, 3);
  EXPECT_EQ(m.Entries()[0].nameHash, NameHash("NewOnly"));
  EXPECT_EQ(m.Entries()[0].value.floats[0], 0.0f);
  EXPECT_EQ(m.Entries()[1].value.sampler.texture, &texture);
  EXPECT_EQ(m.Entries()[1].value.sampler.textureSourceIndex, 7u);
  // floats[2] is the blue component set on DiffuseColor, now found in entry 2 rather than entry 0.
  EXPECT_EQ(m.Entries()[2].value.floats[2], 1.0f);
  EXPECT_EQ(m.States()[0].value.words[0], 1u);  // blend_enable carried over
  EXPECT_EQ(texture.ReferenceCount(), 1);       // one added by the copy, one dropped with the old record
  EXPECT_EQ(figure->materials[0]->nameHash, NameHash("other"));

  figure->Clear();
  EXPECT_EQ(texture.ReferenceCount(), 0);
}

// A replacing material whose shader names its own texture in an entry that takes the old material's value
// lets go of that texture again: only the kept value's texture stays referenced.
TEST(tarviEditableFigure, ReplacedMaterialReleasesTheShaderTextureItDoesNotKeep) {
  // In the second shader both sampler entries name their own textures; ColorSampler is then
  // overwritten by the kept value from the old record, while NormalSampler has no old value and
  // keeps the shader's texture.
  const tarviShaderDescriptor first = UniqueDescriptor(18);
  const tarviShaderDescriptor second = UniqueDescriptor(19);
  RegisterTestShader(first, {{"ColorSampler", 0}}, {});
  TestShader* shader = RegisterTestShader(second, {{"ColorSampler", 0}, {"NormalSampler", 0}}, {});
  ASSERT_NE(shader, nullptr);
  TestTexture kept;
  TestTexture shader_color;
  TestTexture shader_normal;
  shader->head(0).value.sampler = Sampler(&shader_color, 0);
  shader->head(1).value.sampler = Sampler(&shader_normal, 0);
  auto figure = NewFigure();
  ASSERT_TRUE(figure->SetMaterial("m", first));
  const SamplerValue sampler = Sampler(&kept, 3);
  ASSERT_TRUE(figure->SetMaterialParam(0, NameHash("ColorSampler"), &sampler, 0));

  // Replacing with the second shader first copies its sampler values, then overwrites ColorSampler
  // with the old value, so shader_color's reference has to be released again for the counts below
  // to hold.
  ASSERT_TRUE(figure->SetMaterial("m", second));
  const FigureMaterial& m = *figure->materials[0];
  EXPECT_EQ(m.Entries()[0].value.sampler.texture, &kept);
  EXPECT_EQ(m.Entries()[1].value.sampler.texture, &shader_normal);
  EXPECT_EQ(kept.ReferenceCount(), 1);
  EXPECT_EQ(shader_color.ReferenceCount(), 0);  // added with the shader's entry, dropped when replaced
  EXPECT_EQ(shader_normal.ReferenceCount(), 1);

  figure->Clear();
  EXPECT_EQ(kept.ReferenceCount(), 0);
  EXPECT_EQ(shader_normal.ReferenceCount(), 0);
}

// The shader declares Tint twice with different types (16, then 4), a float1 Power, a
// two-component Offset, a sampler and an entry of type -1; SetMaterialParam has to pick the entry
// whose name and type both match.
TEST(tarviEditableFigure, SetMaterialParamMatchesNameAndType) {
  const tarviShaderDescriptor descriptor = UniqueDescriptor(16);
  RegisterTestShader(
      descriptor, {{"Tint", 16}, {"Tint", 4}, {"Power", 1}, {"Offset", 2}, {"ColorSampler", 0}, {"Odd", -1}},
      {});
  TestTexture a;
  TestTexture b;
  auto figure = NewFigure();
  ASSERT_TRUE(figure->SetMaterial("m", descriptor));
  const float v[4] = {1, 2, 3, 4};
  FigureMaterial* m = figure->materials[0];

  // The matrix entry is passed over; the wildcard sets the float4 of the same name to all 16 bytes.
  EXPECT_TRUE(figure->SetMaterialParam(0, NameHash("Tint"), v, MaterialParamAny));
  // Entry 1, the float4 Tint, received all four floats, while entry 0, the first Tint, is still
  // zero.
  EXPECT_EQ(m->Entries()[1].value.floats[3], 4.0f);
  EXPECT_EQ(m->Entries()[0].value.floats[0], 0.0f);
  EXPECT_FALSE(figure->SetMaterialParam(0, NameHash("Tint"), v, 16));  // the matrix is never set
  // A float1 copies one float and leaves the rest of the value alone.
  EXPECT_TRUE(figure->SetMaterialParam(0, NameHash("Power"), v, 1));
  EXPECT_EQ(m->Entries()[2].value.floats[0], 1.0f);
  EXPECT_EQ(m->Entries()[2].value.floats[1], 0.0f);
  // Under the wildcard, Offset copies only its own two floats: floats[1] becomes 2 and floats[2]
  // stays 0, because the amount copied follows the entry's type, not the four floats passed.
  EXPECT_TRUE(figure->SetMaterialParam(0, NameHash("Offset"), v, MaterialParamAny));
  EXPECT_EQ(m->Entries()[3].value.floats[1], 2.0f);
  EXPECT_EQ(m->Entries()[3].value.floats[2], 0.0f);

  // Each refusal returns false: type 4 for a float1, a name not in the record, the type -1 entry,
  // a render-state id (states go through SetMaterialState), and the material indices 1 and -1,
  // past either end of a one-material list.
  EXPECT_FALSE(figure->SetMaterialParam(0, NameHash("Power"), v, 4));  // type mismatch
  EXPECT_FALSE(figure->SetMaterialParam(0, NameHash("Missing"), v, MaterialParamAny));
  EXPECT_FALSE(figure->SetMaterialParam(0, NameHash("Odd"), v, MaterialParamAny));
  EXPECT_FALSE(figure->SetMaterialParam(0, kRenderStateBlendEnable, v, MaterialParamAny));  // states: no
  EXPECT_FALSE(figure->SetMaterialParam(1, NameHash("Power"), v, 1));
  EXPECT_FALSE(figure->SetMaterialParam(-1, NameHash("Power"), v, 1));

  // A sampler moves its texture reference.
  const SamplerValue to_a = Sampler(&a, 0);
  // Setting a sampler drops the reference held by the texture it replaces and adds one on the new
  // texture; a null texture only drops. textureSourceIndex is copied along with the value, 1 for
  // to_b.
  const SamplerValue to_b = Sampler(&b, 1);
  const SamplerValue to_none = Sampler(nullptr, 2);
  EXPECT_TRUE(figure->SetMaterialParam(0, NameHash("ColorSampler"), &to_a, 0));
  EXPECT_EQ(a.ReferenceCount(), 1);
  EXPECT_TRUE(figure->SetMaterialParam(0, NameHash("ColorSampler"), &to_b, MaterialParamAny));
  EXPECT_EQ(a.ReferenceCount(), 0);
  EXPECT_EQ(b.ReferenceCount(), 1);
  EXPECT_EQ(m->Entries()[4].value.sampler.textureSourceIndex, 1u);
  EXPECT_TRUE(figure->SetMaterialParam(0, NameHash("ColorSampler"), &to_none, 0));
  EXPECT_EQ(b.ReferenceCount(), 0);
  EXPECT_EQ(m->Entries()[4].value.sampler.texture, nullptr);
}

// size_before is taken after the values are set, so the checks below also show that values and the
// texture reference survive when the record grows.
TEST(tarviEditableFigure, SetMaterialStateSetsOrGrowsTheRecord) {
  const tarviShaderDescriptor descriptor = UniqueDescriptor(17);
  RegisterTestShader(descriptor, {{"DiffuseColor", 4}, {"ColorSampler", 0}}, {});
  TestTexture texture;
  auto figure = NewFigure();
  ASSERT_TRUE(figure->SetMaterial("m", descriptor));
  const float color[4] = {0.5f, 0.5f, 0.5f, 1};
  const SamplerValue sampler = Sampler(&texture, 3);
  ASSERT_TRUE(figure->SetMaterialParam(0, NameHash("DiffuseColor"), color, 4));
  ASSERT_TRUE(figure->SetMaterialParam(0, NameHash("ColorSampler"), &sampler, 0));
  const std::size_t size_before = FigureMaterial::RecordSize(figure->materials[0]->NumEntries());

  // on has four words, but blend_enable stores one, so words[1] stays 0 rather than taking the 9.
  const uint32_t on[4] = {1, 9, 9, 9};
  ASSERT_TRUE(figure->SetMaterialState(0, kRenderStateBlendEnable, on));
  EXPECT_EQ(figure->materials[0]->States()[0].value.words[0], 1u);
  EXPECT_EQ(figure->materials[0]->States()[0].value.words[1], 0u);  // blend_enable stores one word
  EXPECT_EQ(figure->materials[0]->numStates, 1);

  // State 222 stores two words, so from blend_func only 0x302 and 0x303 are kept and words[2] is
  // 0; the material had no 222 state, so the record grows by one 24-byte entry.
  const uint32_t blend_func[4] = {0x302, 0x303, 7, 7};
  ASSERT_TRUE(figure->SetMaterialState(0, 222, blend_func));
  const FigureMaterial& m = *figure->materials[0];
  EXPECT_EQ(FigureMaterial::RecordSize(m.NumEntries()), size_before + 24);
  EXPECT_EQ(m.numStates, 2);
  EXPECT_EQ(m.numSpare, 8);
  EXPECT_EQ(m.States()[1].nameHash, 222u);
  EXPECT_EQ(m.States()[1].type, MaterialParamRenderState);
  EXPECT_EQ(m.States()[1].value.words[0], 0x302u);
  EXPECT_EQ(m.States()[1].value.words[1], 0x303u);
  EXPECT_EQ(m.States()[1].value.words[2], 0u);
  EXPECT_EQ(m.States()[0].value.words[0], 1u);
  EXPECT_EQ(m.Entries()[0].value.floats[0], 0.5f);
  EXPECT_EQ(m.Entries()[1].value.sampler.texture, &texture);
  EXPECT_EQ(texture.ReferenceCount(), 1);

  // 219 and 239 store no value words and are refused, as is material index 1, which does not
  // exist.
  EXPECT_FALSE(figure->SetMaterialState(0, 219, on));
  EXPECT_FALSE(figure->SetMaterialState(0, 239, on));
  EXPECT_FALSE(figure->SetMaterialState(1, 222, on));
  figure->Clear();
  EXPECT_EQ(texture.ReferenceCount(), 0);
}

// ---- Meshes ----

TEST(tarviEditableFigure, AddMeshTakesTheShaderLayout) {
  // The five inputs, in this order, give word offsets by size: Position 3, Normal 3, Texcoord0 2,
  // Indices 4, so Weights starts at 12 and the stride is 12 + 4 = 16.
  const tarviShaderDescriptor descriptor = UniqueDescriptor(20);
  RegisterTestShader(
      descriptor, {},
      {AttributePosition, AttributeNormal, AttributeTexcoord0, AttributeIndices, AttributeWeights});
  auto figure = NewFigure();
  ASSERT_TRUE(figure->SetMaterial("skin", descriptor));
  // A resource of another class under the shader name of "bare": the material has no shader to take
  // parameters or a layout from.
  tarviResourceManager::Instance()->AddResource(new NotAShader(UniqueDescriptor(21).ToHexString()));
  // SetMaterial accepts the descriptor even though the resource under its shader name is not a
  // shader, and the material comes out with no parameters.
  ASSERT_TRUE(figure->SetMaterial("bare", UniqueDescriptor(21)));
  EXPECT_EQ(figure->materials[1]->numParams, 0);

  // AddMesh refuses an unknown material name and a second "body" with the same material, and
  // leaves the lists with the one mesh it added.
  EXPECT_FALSE(figure->AddMesh("body", "missing"));
  ASSERT_TRUE(figure->AddMesh("body", "skin"));
  EXPECT_FALSE(figure->AddMesh("body", "skin"));
  EXPECT_FALSE(figure->AddMesh("body", "bare"));  // no shader to take a layout from
  ASSERT_EQ(figure->meshes.size(), 1u);
  ASSERT_EQ(figure->meshNames, std::vector<std::string>{"body"});

  const EditableMesh& m = *figure->meshes[0];
  EXPECT_EQ(m.nameHash, NameHash("body"));
  EXPECT_EQ(m.materialHash, NameHash("skin"));
  // A new mesh draws triangles, is fully opaque, has no GPU record (-1) and has no vertices or
  // indices until SetMeshVertices and SetMeshIndices add them.
  EXPECT_EQ(m.primitiveMode, kGlTriangles);
  EXPECT_EQ(m.alpha, 1.0f);
  EXPECT_EQ(m.gpuRecordIndex, -1);
  EXPECT_EQ(m.numVertices, 0u);
  EXPECT_EQ(m.indexSize, 0u);
  ASSERT_EQ(m.numAttributes, 5u);
  const uint16_t offsets[] = {0, 3, 6, 8, 12};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(m.attributes[i].offset, offsets[i]) << i;
  // Indices keep their default type 0x1404, unlike the other four attributes.
  EXPECT_EQ(m.attributes[3].type, 0x1404);
  EXPECT_EQ(m.stride, 16u);

  // The same mesh name with another material is another mesh.
  const tarviShaderDescriptor other = UniqueDescriptor(22);
  RegisterTestShader(other, {}, {AttributePosition});
  ASSERT_TRUE(figure->SetMaterial("glass", other));
  // A mesh is found by its name together with its material, so "body" with "glass" is a new mesh,
  // whose stride is Position alone: 3 words.
  ASSERT_TRUE(figure->AddMesh("body", "glass"));
  EXPECT_EQ(figure->meshes[1]->stride, 3u);
  EXPECT_EQ(figure->NumMeshes(), 2);
}

// A figure with one mesh whose material's shader declares ids.
std::unique_ptr<tarviEditableFigure> figureWithMesh(uint32_t unique, std::initializer_list<uint32_t> ids) {
  // A helper that returns a value cannot use ASSERT, so failures are reported through EXPECT_TRUE
  // and the caller still receives the figure.
  const tarviShaderDescriptor descriptor = UniqueDescriptor(unique);
  RegisterTestShader(descriptor, {}, ids);
  auto figure = NewFigure();
  EXPECT_TRUE(figure->SetMaterial("m", descriptor));
  EXPECT_TRUE(figure->AddMesh("mesh", "m"));
  return figure;
}

// The offsets given in the layout (99) are ignored and rebuilt from sizes: Color, four one-byte
// values, is 1 word at 0; Position 3 words at 1; Texcoord0, 3 bytes rounded up, 1 word at 4;
// Texcoord1, two 2-byte values, 1 word at 5; Weights 4 words at 6; stride 10.
TEST(tarviEditableFigure, SetMeshVertexAttributesRecomputesOffsets) {
  auto figure = figureWithMesh(30, {AttributePosition});
  const VertexAttribute layout[] = {
      {AttributeColor, 1, 4, 0x1401, 99},      // 4 unsigned bytes: one word
      {AttributePosition, 0, 3, 0x1406, 99},   // three floats
      {AttributeTexcoord0, 0, 3, 0x1401, 99},  // 3 bytes: rounded up to one word
      {AttributeTexcoord1, 0, 2, 0x140B, 99},  // two half floats: one word
      {AttributeWeights, 0, 4, 0x1406, 99},
  };
  ASSERT_TRUE(figure->SetMeshVertexAttributes(0, layout, 5));
  const EditableMesh& m = *figure->meshes[0];
  ASSERT_EQ(m.numAttributes, 5u);
  const uint16_t offsets[] = {0, 1, 4, 5, 6};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(m.attributes[i].offset, offsets[i]) << i;
  EXPECT_EQ(m.stride, 10u);
  // Mesh indices 1 and -1 are refused; an empty layout (nullptr, 0) is accepted and leaves stride
  // 0 and no attribute array.
  EXPECT_FALSE(figure->SetMeshVertexAttributes(1, layout, 5));
  EXPECT_FALSE(figure->SetMeshVertexAttributes(-1, layout, 5));
  ASSERT_TRUE(figure->SetMeshVertexAttributes(0, nullptr, 0));
  EXPECT_EQ(figure->meshes[0]->stride, 0u);
  EXPECT_EQ(figure->meshes[0]->attributes, nullptr);
}

// The layout from the shader has Position and Normal only, so writing Weights appends it after the
// existing six words (offset 6, stride 10) and moves the earlier values into the wider vertices.
TEST(tarviEditableFigure, SetMeshVerticesAppendsWeightsAndKeepsValues) {
  auto figure = figureWithMesh(31, {AttributePosition, AttributeNormal});
  const float positions[3][3] = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
  const float normals[3][3] = {{0, 0, 1}, {0, 1, 0}, {1, 0, 0}};
  ASSERT_TRUE(figure->SetMeshVertices(0, positions, 3, AttributePosition, 0, 1));
  ASSERT_TRUE(figure->SetMeshVertices(0, normals, 3, AttributeNormal, 0, 1));
  const float weights[3][4] = {{1, 0, 0, 0}, {0.5f, 0.5f, 0, 0}, {0.25f, 0.25f, 0.25f, 0.25f}};
  ASSERT_TRUE(figure->SetMeshVertices(0, weights, 3, AttributeWeights, 0, 1));

  const EditableMesh& m = *figure->meshes[0];
  ASSERT_EQ(m.numAttributes, 3u);
  EXPECT_EQ(m.attributes[2].id, AttributeWeights);
  EXPECT_EQ(m.attributes[2].offset, 6);
  EXPECT_EQ(m.stride, 10u);
  EXPECT_EQ(m.numVertices, 3u);
  // vertexBytes is stride × vertices × 4 bytes: 10 × 3 × 4 = 120; with an alignment of 1 no
  // vertices are padded.
  EXPECT_EQ(m.vertexBytes, 10u * 3 * 4);
  for (uint32_t v = 0; v < 3; ++v) {
    const float* w = vertexWords(m, v);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(w[i], positions[v][i]);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(w[3 + i], normals[v][i]);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(w[6 + i], weights[v][i]);
  }
}

// The appended attribute starts after the words the earlier ones occupy, not after their component counts.
TEST(tarviEditableFigure, AppendedAttributeFollowsAttributesOfAnySize) {
  // No inputs are declared, so the mesh starts with an empty layout and the one set below is all
  // it has.
  auto figure = figureWithMesh(32, {});
  const VertexAttribute layout[] = {
      {AttributePosition, 0, 3, 0x1406, 0},   // 3 words
      {AttributeColor, 1, 4, 0x1401, 0},      // 4 bytes: 1 word, 4 components
      {AttributeTexcoord0, 0, 2, 0x140B, 0},  // 2 half floats: 1 word
  };
  ASSERT_TRUE(figure->SetMeshVertexAttributes(0, layout, 3));
  const float positions[2][3] = {{1, 2, 3}, {4, 5, 6}};
  const uint8_t colors[2][4] = {{10, 20, 30, 40}, {50, 60, 70, 80}};
  const uint16_t uvs[2][2] = {{0x3C00, 0x3800}, {0x4000, 0x3400}};
  ASSERT_TRUE(figure->SetMeshVertices(0, positions, 2, AttributePosition, 0, 1));
  ASSERT_TRUE(figure->SetMeshVertices(0, colors, 2, AttributeColor, 0, 1));
  ASSERT_TRUE(figure->SetMeshVertices(0, uvs, 2, AttributeTexcoord0, 0, 1));
  const float weights[2][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}};
  ASSERT_TRUE(figure->SetMeshVertices(0, weights, 2, AttributeWeights, 0, 1));

  const EditableMesh& m = *figure->meshes[0];
  ASSERT_EQ(m.numAttributes, 4u);
  // Position 3 words + Color 1 word + Texcoord0 1 word = 5, so Weights lands at offset 5 and the
  // stride is 9; adding component counts instead (3 + 4 + 2) would put it at 9.
  EXPECT_EQ(m.attributes[3].offset, 5);
  EXPECT_EQ(m.stride, 9u);
  for (uint32_t v = 0; v < 2; ++v) {
    // The vertex is compared as bytes: positions at 0–11, colours at 12–15, half floats at 16–19
    // and weights at 20–35.
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(vertexWords(m, v));
    EXPECT_EQ(std::memcmp(bytes, positions[v], 12), 0);
    EXPECT_EQ(std::memcmp(bytes + 12, colors[v], 4), 0);
    EXPECT_EQ(std::memcmp(bytes + 16, uvs[v], 4), 0);
    EXPECT_EQ(std::memcmp(bytes + 20, weights[v], 16), 0);
  }
}

// The last argument, 4, aligns storage: numVertices is the highest vertex written plus one, while
// vertexBytes covers that count rounded up to a multiple of 4, times 3 words of 4 bytes; writing
// vertex 8 makes the count 9 and the storage 12 vertices, 144 bytes.
TEST(tarviEditableFigure, SetMeshVerticesGrowsByAlignedCounts) {
  auto figure = figureWithMesh(33, {AttributePosition});
  std::vector<float> values(3 * 20);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
  const struct {
    uint32_t first, count;
    uint32_t vertices, bytes;
  } steps[] = {
      {0, 5, 5, 3 * 8 * 4},     // pad(5, 4) = 8
      {5, 2, 7, 3 * 8 * 4},     // still room: no growth
      {8, 1, 9, 3 * 12 * 4},    // pad(9, 4) = 12
      {2, 1, 9, 3 * 12 * 4},    // rewriting inside keeps the count
      {16, 3, 19, 3 * 20 * 4},  // a gap of unwritten vertices
  };
  // Each step writes s.count vertices from s.first, taken from the same place in values, so vertex
  // v always holds 3v, 3v + 1 and 3v + 2.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.first);
    ASSERT_TRUE(
        figure->SetMeshVertices(0, values.data() + 3 * s.first, s.count, AttributePosition, s.first, 4));
    const EditableMesh& m = *figure->meshes[0];
    EXPECT_EQ(m.numVertices, s.vertices);
    EXPECT_EQ(m.vertexBytes, s.bytes);
  }
  const EditableMesh& m = *figure->meshes[0];
  // Word 1 of vertex v is 3v + 1, for instance 19 for vertex 6 from the second step; vertex 12
  // lies in the gap between the third step's 9 vertices and vertex 16, was never written, and must
  // read zero.
  for (uint32_t v : {0u, 4u, 6u, 8u, 16u, 18u})
    EXPECT_EQ(vertexWords(m, v)[1], static_cast<float>(3 * v + 1));
  EXPECT_EQ(vertexWords(m, 12)[0], 0.0f);  // never written: zero, not garbage
}

// Indices written through SetMeshVertices are stored in the separate jointIndices block, sized by
// the aligned count: 3 vertices padded to 4, times 16 bytes, is 64; the interleaved vertex is
// still Position 3 + Indices 4 = 7 words.
TEST(tarviEditableFigure, JointIndicesGoToTheirOwnBlock) {
  auto figure = figureWithMesh(34, {AttributePosition, AttributeIndices});
  const uint32_t joints[3][4] = {{0, 1, kJointIndexNone, kJointIndexNone}, {2, 0, 0, 0}, {5, 6, 7, 8}};
  ASSERT_TRUE(figure->SetMeshVertices(0, joints, 3, AttributeIndices, 0, 4));
  const EditableMesh& m = *figure->meshes[0];
  EXPECT_EQ(m.jointIndexBytes, 4u * 16);
  EXPECT_EQ(m.numVertices, 3u);
  EXPECT_EQ(m.stride, 7u);
  EXPECT_EQ(std::memcmp(m.jointIndices, joints, sizeof(joints)), 0);
  EXPECT_EQ(vertexWords(m, 1)[3], 0.0f);  // the interleaved Indices words wait for the palette step
}

// Every refusal leaves the mesh as it was: the layout stays Position alone and no vertex is
// counted. Starting at vertex 0xFFFFFFF0 with a stride of 3 words needs more bytes than 32 bits
// can count; id 40 is no known attribute.
TEST(tarviEditableFigure, SetMeshVerticesRefusals) {
  auto figure = figureWithMesh(35, {AttributePosition});
  const float v[3] = {1, 2, 3};
  EXPECT_FALSE(figure->SetMeshVertices(1, v, 1, AttributePosition, 0, 1));
  EXPECT_FALSE(figure->SetMeshVertices(-1, v, 1, AttributePosition, 0, 1));
  EXPECT_FALSE(figure->SetMeshVertices(0, v, 1, AttributeUnknown, 0, 1));  // no components
  EXPECT_FALSE(figure->SetMeshVertices(0, v, 1, 40, 0, 1));
  EXPECT_FALSE(figure->SetMeshVertices(0, v, 1, AttributePosition, 0xFFFFFFF0u, 1));  // past 4 GB
  const EditableMesh& m = *figure->meshes[0];
  EXPECT_EQ(m.numAttributes, 1u);
  EXPECT_EQ(m.stride, 3u);
  EXPECT_EQ(m.numVertices, 0u);
}

// A mesh filled directly by a loader may count more vertices than its block holds: appending an attribute
// moves only what the block has (AddressSanitizer sees any read past it).
TEST(tarviEditableFigure, AppendingToADirectlyFilledMeshReadsOnlyItsBlock) {
  // numVertices is raised to 10 by hand while the block holds two vertices; appending Weights has
  // to size the new block for 10 vertices (7 × 10 × 4 bytes) while copying old words only for the
  // two the block held.
  auto figure = figureWithMesh(37, {AttributePosition});
  const float positions[2][3] = {{1, 2, 3}, {4, 5, 6}};
  ASSERT_TRUE(figure->SetMeshVertices(0, positions, 2, AttributePosition, 0, 1));
  EditableMesh& m = *figure->meshes[0];
  m.numVertices = 10;  // more than the 2 vertices of the block
  const float weights[4] = {1, 0, 0, 0};
  ASSERT_TRUE(figure->SetMeshVertices(0, weights, 1, AttributeWeights, 0, 1));
  EXPECT_EQ(m.stride, 7u);
  EXPECT_EQ(m.vertexBytes, 7u * 10 * 4);
  // Vertex 1 keeps its third position value, 6, at word 2; vertex 0's first weight lands at word
  // 3, after its three position words; vertex 9 had no data and reads zero.
  EXPECT_EQ(vertexWords(m, 1)[2], 6.0f);
  EXPECT_EQ(vertexWords(m, 0)[3], 1.0f);
  EXPECT_EQ(vertexWords(m, 9)[0], 0.0f);
}

// The GPU record is built by hand: gpuRecordIndex ties the mesh to record 0, uploaded marks it as
// sent, and a two-joint palette is allocated so its removal can be seen.
TEST(tarviEditableFigure, MeshChangesMarkForUploadAndDropThePalette) {
  auto figure = figureWithMesh(36, {AttributePosition});
  EditableMesh& m = *figure->meshes[0];
  figure->gpuRecords.push_back(MeshGpuRecord{0, &m, 1, 2, 3});
  m.gpuRecordIndex = 0;
  m.uploaded = 1;
  m.palette = static_cast<uint32_t*>(std::malloc(8));
  m.numPaletteJoints = 2;
  const float v[3] = {1, 2, 3};
  // Changing vertices clears uploaded, sets pendingRelease on the mesh's record and frees the
  // palette, whose positions were worked out from the previous joint words.
  ASSERT_TRUE(figure->SetMeshVertices(0, v, 1, AttributePosition, 0, 1));
  EXPECT_EQ(m.uploaded, 0);
  EXPECT_EQ(figure->gpuRecords[0].pendingRelease, 1);
  EXPECT_EQ(m.palette, nullptr);
  EXPECT_EQ(m.numPaletteJoints, 0u);

  m.uploaded = 1;
  figure->gpuRecords[0].pendingRelease = 0;
  const uint16_t tri[3] = {0, 0, 0};
  // The arguments read as mesh, first triangle, source, triangle count, source index size and
  // alignment; writing indices has the same effect on the upload state as writing vertices.
  ASSERT_TRUE(figure->SetMeshIndices(0, 0, tri, 1, 2, 1));
  EXPECT_EQ(m.uploaded, 0);
  EXPECT_EQ(figure->gpuRecords[0].pendingRelease, 1);

  // Release marks every mesh and runs the release pass, which frees the record's GL names.
  m.uploaded = 1;
  // Release returns true and afterwards the record's pendingRelease is back to 0 with vertexBuffer
  // 0, while owner still points at the mesh; only the Clear below detaches it.
  ASSERT_TRUE(figure->Release());
  EXPECT_EQ(m.uploaded, 0);
  EXPECT_EQ(figure->gpuRecords[0].pendingRelease, 0);
  EXPECT_EQ(figure->gpuRecords[0].vertexBuffer, 0u);
  EXPECT_EQ(figure->gpuRecords[0].owner, &m);

  figure->Clear();  // the mesh's record loses its owner
  EXPECT_EQ(figure->gpuRecords[0].owner, nullptr);
}

// Ten triangles are 30 indices; with alignment 4 the storage is padded to 32 indices of 4 bytes
// each, 128 bytes.
TEST(tarviEditableFigure, SetMeshIndicesSizesAndGrowth) {
  auto figure = figureWithMesh(40, {AttributePosition});
  std::vector<uint32_t> wide(30);
  for (uint32_t i = 0; i < 30; ++i) wide[i] = i;
  ASSERT_TRUE(figure->SetMeshIndices(0, 0, wide.data(), 10, 4, 4));
  const EditableMesh& m = *figure->meshes[0];
  EXPECT_EQ(m.indexSize, 4u);
  EXPECT_EQ(m.numTriangles, 10u);
  EXPECT_EQ(m.indexBytes, 4u * 32);
  EXPECT_EQ(std::memcmp(m.indices, wide.data(), 120), 0);

  // 16-bit sources widen into a 32-bit mesh; appending grows by aligned counts.
  const uint16_t narrow[6] = {100, 101, 102, 65535, 1, 2};
  // The narrow source is appended at triangle 10, indices 30–35, making 12 triangles and 36
  // indices, already a multiple of 4. Index 33 is the fourth narrow value, 65535, widened to 32
  // bits; index 29 still holds the first batch's last value.
  ASSERT_TRUE(figure->SetMeshIndices(0, 10, narrow, 2, 2, 4));
  EXPECT_EQ(m.numTriangles, 12u);
  EXPECT_EQ(m.indexBytes, 4u * 36);
  EXPECT_EQ(static_cast<const uint32_t*>(m.indices)[33], 65535u);
  EXPECT_EQ(static_cast<const uint32_t*>(m.indices)[29], 29u);

  // A source index size of 3 is refused, and so is mesh 1, which does not exist.
  EXPECT_FALSE(figure->SetMeshIndices(0, 0, narrow, 1, 3, 1));
  EXPECT_FALSE(figure->SetMeshIndices(1, 0, narrow, 1, 2, 1));
}

// A 16-bit mesh never cuts an index above 65535: it becomes a 32-bit mesh and keeps its earlier indices.
TEST(tarviEditableFigure, LargeIndicesTurnA16BitMeshInto32Bits) {
  // The first batch comes from a 16-bit source into an empty mesh, so the mesh stores 2-byte
  // indices.
  auto figure = figureWithMesh(41, {AttributePosition});
  const uint16_t first[6] = {0, 1, 2, 2, 1, 3};
  ASSERT_TRUE(figure->SetMeshIndices(0, 0, first, 2, 2, 1));
  const EditableMesh& m = *figure->meshes[0];
  EXPECT_EQ(m.indexSize, 2u);

  const uint32_t small[3] = {4, 5, 6};  // 32-bit source that fits: stays 16-bit
  ASSERT_TRUE(figure->SetMeshIndices(0, 2, small, 1, 4, 1));
  EXPECT_EQ(m.indexSize, 2u);
  // small is written at triangle 2, indices 6–8, so index 8 of the 16-bit array holds 6.
  EXPECT_EQ(static_cast<const uint16_t*>(m.indices)[8], 6u);

  const uint32_t large[3] = {7, 70000, 65536};
  // 70000 does not fit 16 bits, so the whole array is widened to 4 bytes before writing: triangle
  // 3 brings the mesh to 4 triangles, 12 indices, 48 bytes with an alignment of 1, and the earlier
  // indices keep their values.
  ASSERT_TRUE(figure->SetMeshIndices(0, 3, large, 1, 4, 1));
  EXPECT_EQ(m.indexSize, 4u);
  EXPECT_EQ(m.numTriangles, 4u);
  EXPECT_EQ(m.indexBytes, 4u * 12);
  const uint32_t expected[12] = {0, 1, 2, 2, 1, 3, 4, 5, 6, 7, 70000, 65536};
  EXPECT_EQ(std::memcmp(m.indices, expected, sizeof(expected)), 0);
}

// ---- Texture sources ----

TEST(tarviEditableFigure, AddTextureSourceFindsExactPaths) {
  // AddTextureSource returns the index of an existing entry whose path matches exactly, and
  // otherwise appends the source and returns its new index.
  auto figure = NewFigure();
  TextureSource a{};
  std::strcpy(a.path, "tex/Rock.png");
  TextureSource b = a;
  b.normalMap = 1;  // flags are not compared
  TextureSource c{};
  std::strcpy(c.path, "tex/rock.png");  // case matters
  TextureSource full{};
  std::memset(full.path, 'x', sizeof(full.path));  // no terminator inside the 260 bytes
  // a and b share a path, so b returns 0 and its normalMap is not stored; c differs only in case
  // and gets 1; the full path without a terminator is appended as 2 and found again on the second
  // call.
  EXPECT_EQ(figure->AddTextureSource(a), 0u);
  EXPECT_EQ(figure->AddTextureSource(b), 0u);
  EXPECT_EQ(figure->AddTextureSource(c), 1u);
  EXPECT_EQ(figure->AddTextureSource(full), 2u);
  EXPECT_EQ(figure->AddTextureSource(full), 2u);
  ASSERT_EQ(figure->GetTextureSources().size(), 3u);
  EXPECT_EQ(figure->GetTextureSources()[0].normalMap, 0);
}

// ---- Joints ----

TEST(tarviEditableFigure, AddJointAddsOrUpdatesByName) {
  // The first AddJoint creates the skeleton; adding joints marks the transform dirty and clears
  // PoseValid.
  auto figure = NewFigure();
  Joint pose;
  pose.translation = Vec<3>(1, 2, 3);
  ASSERT_TRUE(figure->AddJoint(-1, pose, false, "root"));
  ASSERT_TRUE(figure->AddJoint(0, pose, true, "arm"));
  EXPECT_NE(figure->State() & TransformDirty, 0u);
  EXPECT_EQ(figure->State() & PoseValid, 0u);
  const EditableSkeleton& s = *figure->skeleton;
  EXPECT_EQ(s.numJoints, 2u);
  EXPECT_EQ(s.parents, (std::vector<int32_t>{-1, 0}));
  EXPECT_EQ(s.jointNames, (std::vector<std::string>{"root", "arm"}));
  EXPECT_EQ(s.jointNameHashes[1], NameHash("arm"));
  EXPECT_EQ(s.noScaleCompensation, (std::vector<bool>{false, true}));
  // Every new joint gets an identity inverse bind matrix of three rows of four floats, the fourth
  // column of each row being its translation.
  ASSERT_EQ(figure->inverseBindMatrices.size(), 2u);
  const float identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
  EXPECT_EQ(std::memcmp(figure->GetInverseBindMatrix(1), identity, 48), 0);

  const float inverse_bind[12] = {1, 0, 0, -1, 0, 1, 0, -2, 0, 0, 1, -3};
  ASSERT_TRUE(figure->SetInverseBindMatrix(1, inverse_bind));
  // The same name again: only pose and flag change.
  Joint moved;
  moved.rotation = Quat(0, 0, 1, 0);
  moved.translation = Vec<3>(9, 9, 9);
  moved.scale = Vec<4>(2, 2, 2, 1);
  // dirty is cleared by hand so the update by name below can be seen to set it again.
  figure->skeleton->dirty = 0;
  // Parent 7 is ignored: an existing name keeps its parent and its inverse bind matrix, and only
  // the base pose and the no-scale-compensation flag change.
  ASSERT_TRUE(figure->AddJoint(7, moved, false, "arm"));
  EXPECT_EQ(s.numJoints, 2u);
  EXPECT_EQ(s.parents, (std::vector<int32_t>{-1, 0}));
  EXPECT_EQ(s.noScaleCompensation, (std::vector<bool>{false, false}));
  EXPECT_EQ(s.basePose[1].rotation, moved.rotation);
  EXPECT_EQ(s.basePose[1].translation, moved.translation);
  EXPECT_EQ(s.basePose[1].scale, moved.scale);
  EXPECT_EQ(s.dirty, 1);
  EXPECT_EQ(figure->inverseBindMatrices.size(), 2u);
  EXPECT_EQ(std::memcmp(figure->GetInverseBindMatrix(1), inverse_bind, 48), 0);

  EXPECT_EQ(figure->NumJoints(), 2);
  EXPECT_EQ(figure->GetJointIndex(NameHash("arm")), 1);
  EXPECT_EQ(figure->GetJointIndex(NameHash("leg")), -1);
  EXPECT_EQ(figure->GetParentJointIndex(1), 0);
  EXPECT_EQ(figure->GetParentJointIndex(0), -1);
  // GetParentJointIndex gives -1 both for a root and for an index past the joints;
  // SetInverseBindMatrix refuses index 2 and GetInverseBindMatrix returns nullptr for -1.
  EXPECT_EQ(figure->GetParentJointIndex(2), -1);
  EXPECT_FALSE(figure->SetInverseBindMatrix(2, inverse_bind));
  EXPECT_EQ(figure->GetInverseBindMatrix(-1), nullptr);
}

// ---- Skeleton blob ----

EditableSkeleton skeletonOf(std::initializer_list<int32_t> parents) {
  // Joint i gets the decimal string of i as name and hash, the parent taken from the list and
  // translation x = i, so joints can be told apart after compiling.
  EditableSkeleton s;
  for (int32_t p : parents) {
    Joint pose;
    pose.translation = Vec<3>(static_cast<float>(s.numJoints), 0, 0);
    s.parents.push_back(p);
    s.basePose.push_back(pose);
    s.noScaleCompensation.push_back(false);
    s.jointNameHashes.push_back(NameHash(std::to_string(s.numJoints).c_str()));
    s.jointNames.push_back(std::to_string(s.numJoints));
    s.numJoints += 1;
  }
  return s;
}

// BuildSimdHierarchy places joints in groups of up to four whose parents sit in earlier groups; a
// group holds four joints then their four parents, repeating its last joint when short. With
// parents -1, 0, 0, 1, 1, 2, the first group can hold only the root, the second joints 1 and 2,
// the third joints 3, 4 and 5.
TEST(SkeletonBlob, HierarchyGroupsFourJointsWhoseParentsArePlaced) {
  const EditableSkeleton s = skeletonOf({-1, 0, 0, 1, 1, 2});
  std::vector<std::array<int32_t, 8>> groups;
  ASSERT_TRUE(tarviEditableFigure::BuildSimdHierarchy(&groups, &s, {0, 1, 2, 3, 4, 5}));
  const std::vector<std::array<int32_t, 8>> expected = {
      {0, 0, 0, 0, -1, -1, -1, -1}, {1, 2, 2, 2, 0, 0, 0, 0}, {3, 4, 5, 5, 1, 1, 2, 2}};
  EXPECT_EQ(groups, expected);

  // A parent listed after its child is placed first.
  EditableSkeleton late = skeletonOf({2, -1, 1});
  late.noScaleCompensation[0] = true;
  groups.clear();
  ASSERT_TRUE(tarviEditableFigure::BuildSimdHierarchy(&groups, &late, {0, 1, 2}));
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0][0], 1);
  EXPECT_EQ(groups[1][0], 2);
  EXPECT_EQ(groups[2][0], 0);
  EXPECT_EQ(groups[2][4], 2 | 0x8000);
}

// Joints 1 and 2 name each other as parent, so after the root is placed no later pass can place
// either; the build returns false, keeps the one group it made and logs the circular-dependency
// error under the figure's log path.
TEST(SkeletonBlob, CircularParentageFails) {
  testing::LogCapture log;
  const EditableSkeleton s = skeletonOf({-1, 2, 1});
  std::vector<std::array<int32_t, 8>> groups;
  EXPECT_FALSE(tarviEditableFigure::BuildSimdHierarchy(&groups, &s, {0, 1, 2}));
  EXPECT_EQ(groups.size(), 1u);  // the root was placed before the cycle stopped the passes
  EXPECT_NE(log.text().find("unable to construct skeleton hierarchy (circular dependency in parentage?)."),
            std::string::npos);
  EXPECT_NE(log.text().find("error:trvcore/tarviEditableFigure/"), std::string::npos);
}

// Reads a 32-bit word at any byte offset through memcpy, which needs no alignment.
uint32_t u32At(const std::vector<uint8_t>& b, std::size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// The header is 64 bytes and the word at byte 4 holds the total size; each offset field at bytes
// 24 to 44 counts from its own position, so with no joints every one points at the end: the field
// at 24 holds 40, and 24 + 40 = 64.
TEST(SkeletonBlob, LayoutOfEmptyAndOneJointSkeletons) {
  std::vector<uint8_t> blob;
  const EditableSkeleton empty;
  ASSERT_TRUE(tarviEditableFigure::BuildSkeletonBlob(&blob, &empty));
  ASSERT_EQ(blob.size(), 64u);
  EXPECT_EQ(u32At(blob, 0), kSkeletonBlobTag);
  EXPECT_EQ(u32At(blob, 4), 64u);
  EXPECT_EQ(u32At(blob, 12), 0u);
  for (std::size_t field = 24; field <= 44; field += 4) EXPECT_EQ(field + u32At(blob, field), 64u) << field;
  EXPECT_EQ(u32At(blob, 48), 0u);

  blob.clear();
  EditableSkeleton one = skeletonOf({-1});
  one.basePose[0].translation = Vec<3>(1, 2, 3);
  // One joint: a 16-byte hierarchy entry at 64, the base pose at 80–127, parent indices at 128–143
  // and name hashes at 144–159, 160 bytes in all. The root's entry repeats joint 0 with parent
  // word 0xFFFF in each of its four pairs.
  ASSERT_TRUE(tarviEditableFigure::BuildSkeletonBlob(&blob, &one));
  ASSERT_EQ(blob.size(), 160u);
  EXPECT_EQ(u32At(blob, 4), 160u);
  EXPECT_EQ(u32At(blob, 12), 16u);
  const SkeletonBlobView view(blob.data());
  EXPECT_EQ(view.NumJoints(), 1);
  EXPECT_EQ(view.NumHierarchyEntries(), 1);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(view.Hierarchy()[0].pairs[k][0], 0);
    EXPECT_EQ(view.Hierarchy()[0].pairs[k][1], 0xFFFF);
  }
  EXPECT_EQ(24 + u32At(blob, 24), 80u);   // BasePose
  EXPECT_EQ(28 + u32At(blob, 28), 128u);  // ParentIndices
  EXPECT_EQ(32 + u32At(blob, 32), 144u);  // JointNameHashes
  EXPECT_EQ(view.ParentWord(0), 0xFFFF);
  EXPECT_EQ(view.JointNameHash(0), NameHash("0"));
  EXPECT_EQ(view.BasePose()[0].translation, Vec<3>(1, 2, 3));
  // The pose is 48 bytes, rotation then translation then scale, each four floats; the
  // translation's fourth float, at byte 80 + 28, is 1.
  float fourth;
  std::memcpy(&fourth, blob.data() + 80 + 28, 4);
  EXPECT_EQ(fourth, 1.0f);
}

// Joint 1's hierarchy parent word is 0 | 0x8000 because of its flag, while ParentIndices keeps the
// plain parent 0; the single user channel's channel and node hashes are found through the offset
// fields at 36 and 40.
TEST(SkeletonBlob, ScaleCompensationAndUserChannelFlags) {
  EditableSkeleton s = skeletonOf({-1, 0});
  s.noScaleCompensation[1] = true;
  s.userChannels.push_back(UserChannelInfo{NameHash("node"), NameHash("ch"), 1, 1});
  s.numUserChannels = 1;
  std::vector<uint8_t> blob;
  ASSERT_TRUE(tarviEditableFigure::BuildSkeletonBlob(&blob, &s));
  const SkeletonBlobView view(blob.data());
  EXPECT_EQ(view.Hierarchy()[1].pairs[0][1], 0x8000);  // parent 0 with the flag
  EXPECT_EQ(view.ParentWord(1), 0);                    // plain parent in ParentIndices
  EXPECT_EQ(view.NumUserChannels(), 1);
  EXPECT_EQ(blob[44 + u32At(blob, 44)], 9);
  EXPECT_EQ(u32At(blob, 36 + u32At(blob, 36)), NameHash("ch"));
  EXPECT_EQ(u32At(blob, 40 + u32At(blob, 40)), NameHash("node"));
  // The blob's total size is a multiple of 16 and equals the size word at byte 4.
  EXPECT_EQ(blob.size() % 16, 0u);
  EXPECT_EQ(u32At(blob, 4), blob.size());
}

// Three joints under a root; the base animation starts with no tracks and a cleared dirty flag, so
// what UpdateAnimationInfo does to it can be seen. The call compiles skeletonBlob, allocates
// poseMatrices, both on 16-byte boundaries, and clears the skeleton's dirty flag.
TEST(tarviEditableFigure, UpdateAnimationInfoCompilesTheSkeletonOnce) {
  auto figure = NewFigure();
  Joint pose;
  pose.translation = Vec<3>(0, 1, 0);
  ASSERT_TRUE(figure->AddJoint(-1, Joint(), false, "root"));
  ASSERT_TRUE(figure->AddJoint(0, pose, false, "a"));
  ASSERT_TRUE(figure->AddJoint(0, pose, false, "b"));
  figure->baseAnimation = std::make_unique<EditableAnimation>();
  figure->baseAnimation->dirty = 0;
  figure->UpdateAnimationInfo();
  ASSERT_NE(figure->skeletonBlob, nullptr);
  ASSERT_NE(figure->poseMatrices, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(figure->skeletonBlob) % 16, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(figure->poseMatrices) % 16, 0u);
  EXPECT_EQ(figure->skeleton->dirty, 0);
  // Made dirty by the rebuild and compiled against the new skeleton in the same call (here refused: it has
  // no track per joint), which clears the flag either way.
  EXPECT_EQ(figure->baseAnimation->dirty, 0);
  const uint8_t* blob = figure->skeletonBlob;
  // A second call with a clean skeleton leaves the same blob pointer in place.
  figure->UpdateAnimationInfo();
  EXPECT_EQ(figure->skeletonBlob, blob);

  // With a clean skeleton the queries read the blob.
  EXPECT_EQ(figure->GetJointIndex(NameHash("b")), 2);
  // NumJoints is called through the tarviDrawable base, and it agrees with the 3 joints of the
  // editable skeleton.
  EXPECT_EQ(figure->tarviDrawable::NumJoints(), 3);
  EXPECT_EQ(figure->GetJoint(1, JointSpaceBlobBasePose).translation, Vec<3>(0, 1, 0));
  // Writing the base pose of a clean skeleton also writes the blob and the base animation's first keys.
  figure->baseAnimation->jointTracks.resize(3);
  figure->baseAnimation->jointTracks[2].rotationKeys.push_back(AnimKey{0, 0, 0, 0, 1});
  figure->baseAnimation->jointTracks[2].translationKeys.push_back(AnimKey{0, 0, 0, 0, 7});
  Joint moved;
  moved.rotation = Quat(0, 1, 0, 0);
  moved.translation = Vec<3>(4, 5, 6);
  figure->SetJoint(2, moved, JointSpaceBase);
  EXPECT_EQ(figure->skeleton->basePose[2].translation, Vec<3>(4, 5, 6));
  EXPECT_EQ(figure->GetJoint(2, JointSpaceBlobBasePose).translation, Vec<3>(4, 5, 6));
  const AnimKey& r = figure->baseAnimation->jointTracks[2].rotationKeys[0];
  const AnimKey& t = figure->baseAnimation->jointTracks[2].translationKeys[0];
  EXPECT_EQ(r.y, 1.0f);
  EXPECT_EQ(r.w, 0.0f);
  EXPECT_EQ(t.x, 4.0f);
  EXPECT_EQ(t.w, 7.0f);                        // the carried fourth value stays
  EXPECT_EQ(figure->baseAnimation->dirty, 0);  // SetJoint leaves the flag as it was
}

// A rebuild that fails drops the previous blob, which describes joints the figure no longer has: the figure
// cannot be posed until its skeleton compiles again, and no pointer to a freed block is left behind.
TEST(tarviEditableFigure, FailedSkeletonRebuildDropsThePreviousBlob) {
  // Posing the two-joint figure compiles the blob and sets PoseValid; the parents are then turned
  // into a cycle and the skeleton marked dirty by hand.
  testing::LogCapture log;
  auto figure = NewFigure();
  ASSERT_TRUE(figure->AddJoint(-1, Joint(), false, "root"));
  ASSERT_TRUE(figure->AddJoint(0, Joint(), false, "a"));
  figure->Pose();
  ASSERT_NE(figure->skeletonBlob, nullptr);
  ASSERT_TRUE(figure->CheckState(PoseValid));

  figure->skeleton->parents = {1, 0};  // circular
  figure->skeleton->dirty = 1;
  // The rebuild fails: blob and poseMatrices become null, the skeleton stays dirty so the next
  // update compiles again, and PoseValid is cleared; Pose cannot set it while the cycle remains.
  figure->UpdateAnimationInfo();
  EXPECT_NE(log.text().find("circular dependency"), std::string::npos);
  EXPECT_EQ(figure->skeletonBlob, nullptr);
  EXPECT_EQ(figure->poseMatrices, nullptr);
  EXPECT_EQ(figure->skeleton->dirty, 1);
  EXPECT_FALSE(figure->CheckState(PoseValid));
  figure->Pose();
  EXPECT_FALSE(figure->CheckState(PoseValid));
  EXPECT_EQ(figure->GetJointIndex(NameHash("a")), 1);  // dirty: answered from the editable skeleton

  // Mended, the skeleton compiles again and the figure poses.
  figure->skeleton->parents = {-1, 0};
  // With the parents mended and dirty still set, Pose compiles the skeleton again and the figure
  // poses.
  figure->Pose();
  ASSERT_NE(figure->skeletonBlob, nullptr);
  EXPECT_EQ(SkeletonBlobView(figure->skeletonBlob).NumJoints(), 2);
  EXPECT_TRUE(figure->CheckState(PoseValid));
}

// ---- Clearing ----

TEST(tarviEditableFigure, ClearReleasesReferencesAndEmptiesEverything) {
  // Clear must drop every reference the figure took, the two sampler references on texture and the
  // shader reference of a drawn material, and free every block it owns, including those attached
  // to the mesh by hand below.
  const tarviShaderDescriptor descriptor = UniqueDescriptor(50);
  TestShader* shader = RegisterTestShader(descriptor, {{"ColorSampler", 0}, {"NormalSampler", 0}},
                                          {AttributePosition, AttributeIndices});
  ASSERT_NE(shader, nullptr);
  TestTexture texture;
  auto figure = NewFigure();
  ASSERT_TRUE(figure->SetMaterial("m", descriptor));
  ASSERT_TRUE(figure->SetMaterial("empty", UniqueDescriptor(51)));
  const SamplerValue sampler = Sampler(&texture, 0);
  ASSERT_TRUE(figure->SetMaterialParam(0, NameHash("ColorSampler"), &sampler, 0));
  ASSERT_TRUE(figure->SetMaterialParam(0, NameHash("NormalSampler"), &sampler, 0));
  EXPECT_EQ(texture.ReferenceCount(), 2);
  // A drawn material holds a reference on its shader.
  figure->materials[0]->flags |= kMaterialFlagDrawn;
  // The reference is added by hand to match the drawn flag, so after Clear the shader's count has
  // to be one below shader_references.
  shader->IncReference();
  const int shader_references = shader->ReferenceCount();

  ASSERT_TRUE(figure->AddMesh("mesh", "m"));
  const float positions[6] = {0, 0, 0, 1, 1, 1};
  const uint32_t joints[8] = {0, 0, 0, 0, 1, 1, 1, 1};
  const uint16_t triangle[3] = {0, 1, 0};
  ASSERT_TRUE(figure->SetMeshVertices(0, positions, 2, AttributePosition, 0, 4));
  ASSERT_TRUE(figure->SetMeshVertices(0, joints, 2, AttributeIndices, 0, 4));
  // An alignment of 4 pads the vertex block, the joint-index block and the indices, so Clear frees
  // blocks larger than the data written.
  ASSERT_TRUE(figure->SetMeshIndices(0, 0, triangle, 1, 2, 4));
  EditableMesh& m = *figure->meshes[0];
  // extraBlock, palette and drawSegments, with its two parameter vectors, are attached directly;
  // all of them are allocations Clear has to free.
  m.extraBlock = std::malloc(16);
  m.palette = static_cast<uint32_t*>(std::malloc(8));
  m.drawSegments = new std::vector<MeshDrawSegment>{MeshDrawSegment{
      0, 1, new std::vector<FigureMaterialParam>(2), new std::vector<FigureMaterialParam>(1)}};
  ASSERT_TRUE(figure->AddJoint(-1, Joint(), false, "root"));
  figure->baseAnimation = std::make_unique<EditableAnimation>();
  figure->animations.push_back(std::make_unique<EditableAnimation>());
  figure->animationNames.emplace_back("walk");
  figure->lights.push_back(FigureLight{});
  figure->cameras.push_back(FigureCamera{});
  TextureSource source{};
  std::strcpy(source.path, "t.png");
  figure->AddTextureSource(source);

  figure->Clear();
  EXPECT_EQ(texture.ReferenceCount(), 0);
  EXPECT_EQ(shader->ReferenceCount(), shader_references - 1);
  EXPECT_TRUE(figure->materials.empty() && figure->materialNames.empty());
  EXPECT_TRUE(figure->meshes.empty() && figure->meshNames.empty());
  EXPECT_TRUE(figure->animations.empty() && figure->animationNames.empty());
  EXPECT_TRUE(figure->lights.empty() && figure->cameras.empty() && figure->textureSources.empty());
  EXPECT_TRUE(figure->inverseBindMatrices.empty());
  EXPECT_EQ(figure->skeleton, nullptr);
  EXPECT_EQ(figure->baseAnimation, nullptr);
  EXPECT_EQ(figure->NumJoints(), 0);

  figure->Clear();  // a second Clear finds empty lists
  EXPECT_EQ(texture.ReferenceCount(), 0);
  // The second Clear releases nothing more: the shader count stays one below where it was, and the
  // texture stays at zero.
  EXPECT_EQ(shader->ReferenceCount(), shader_references - 1);
  EXPECT_EQ(figure->NumMeshes(), 0);
}

}  // namespace
}  // namespace tarvi
