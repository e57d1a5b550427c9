// Materials, effects, lights and cameras of the COLLADA document model.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "platform/collada/fcollada.h"
#include "tests/platform/collada_test_support.h"

namespace tarvi {
namespace {

using testing::LoadColladaFixture;

// Looks a material up by its COLLADA id and returns that material's effect. It gives null both
// when no material has the id and when the material has no effect, as the lostMat case below
// shows, so callers must check the result before using it.
FCDEffect* EffectOf(FCDocument& doc, const char* material_id) {
  FCDMaterial* material = doc.GetMaterialLibrary()->FindDaeId(material_id);
  return material ? material->GetEffect() : nullptr;
}

// Follows the lambert material down to its single COMMON profile. From the diffuse texture it goes
// through the sampler and its surface to the image, and checks that texture and surface end at the
// same image object. It also checks that a channel with no textures reads as empty.
TEST(ColladaEffect, CommonProfileTexturesSamplersSurfacesAndImages) {
  auto doc = LoadColladaFixture("materials.dae");
  ASSERT_TRUE(doc);
  FCDEffect* effect = EffectOf(*doc, "lambertMat");
  ASSERT_NE(effect, nullptr);
  // Exactly one profile must exist before the cast below, since GetProfile(0) is read without a
  // range check.
  ASSERT_EQ(effect->GetProfileCount(), 1u);
  FCDEffectProfile* profile = effect->GetProfile(0);
  ASSERT_EQ(profile->GetType(), FUDaeProfileType::COMMON);
  // The static_cast is only sound because the assertion above proved the profile is of COMMON
  // type.
  auto* standard = static_cast<FCDEffectStandard*>(profile);
  EXPECT_EQ(standard->GetLightingType(), FCDEffectStandard::LAMBERT);
  EXPECT_FALSE(standard->IsReflective());
  EXPECT_EQ(standard->GetEffectParameterCount(), 2u);
  ASSERT_EQ(standard->GetTextureCount(FUDaeTextureChannel::DIFFUSE), 1u);
  FCDTexture* texture = standard->GetTexture(FUDaeTextureChannel::DIFFUSE, 0);
  EXPECT_EQ(texture->GetSet(), "UVSET0");
  FCDEffectParameterSampler* sampler = texture->GetSampler();
  EXPECT_EQ(sampler->GetReference(), "file1-sampler");
  EXPECT_EQ(sampler->GetWrapS(), FUDaeTextureWrapMode::CLAMP);
  EXPECT_EQ(sampler->GetWrapT(), FUDaeTextureWrapMode::MIRROR);
  EXPECT_EQ(sampler->GetMinFilter(), FUDaeTextureFilterFunction::LINEAR_MIPMAP_LINEAR);
  EXPECT_EQ(sampler->GetMagFilter(), FUDaeTextureFilterFunction::LINEAR);
  EXPECT_EQ(sampler->GetMipFilter(), FUDaeTextureFilterFunction::NEAREST);
  ASSERT_NE(sampler->GetSurface(), nullptr);
  EXPECT_EQ(sampler->GetSurface()->GetType(), FCDEffectParameter::SURFACE);
  ASSERT_NE(sampler->GetSurface()->GetImage(0), nullptr);
  // This is pointer equality: the texture hands back the very image object its sampler's surface
  // holds.
  EXPECT_EQ(texture->GetImage(), sampler->GetSurface()->GetImage(0));
  EXPECT_EQ(texture->GetImage()->GetFilename(), "textures/My File.png");  // %20 decoded
  ASSERT_EQ(standard->GetTextureCount(FUDaeTextureChannel::BUMP), 1u);    // from the MAYA extra
  // The bump texture, read from an extra block, resolves to the same image pointer as the diffuse
  // texture, so both channels share one image.
  EXPECT_EQ(standard->GetTexture(FUDaeTextureChannel::BUMP, 0)->GetImage(), texture->GetImage());
  EXPECT_EQ(standard->GetTextureCount(FUDaeTextureChannel::EMISSION), 0u);
  // Asking for index 0 of an empty channel yields null rather than failing, so callers may probe a
  // channel without checking its count first.
  EXPECT_EQ(standard->GetTexture(FUDaeTextureChannel::EMISSION, 0), nullptr);
  EXPECT_EQ(standard->GetTranslucencyColor().x, 0.5f);
  EXPECT_EQ(standard->GetEmissionColor().w, 1.0f);
}

TEST(ColladaEffect, LightingModelsColoursAndReflectivity) {
  auto doc = LoadColladaFixture("materials.dae");
  ASSERT_TRUE(doc);
  // The effect and profile are chained without null checks. If the fixture lacked phongMat or its
  // effect, this line would crash instead of failing an assertion.
  auto* phong = static_cast<FCDEffectStandard*>(EffectOf(*doc, "phongMat")->GetProfile(0));
  EXPECT_EQ(phong->GetLightingType(), FCDEffectStandard::PHONG);
  EXPECT_TRUE(phong->IsReflective());
  EXPECT_EQ(phong->GetDiffuseColor().x, 0.8f);
  EXPECT_EQ(phong->GetDiffuseColor().y, 0.2f);
  EXPECT_EQ(phong->GetDiffuseColor().w, 1.0f);
  EXPECT_EQ(phong->GetShininess(), 10.0f);
  EXPECT_EQ(phong->GetReflectivityFactor(), 0.5f);
  // Without a transparent colour the translucency colour reads zero in x, unlike the 0.5 of the
  // lambert material.
  EXPECT_EQ(phong->GetTranslucencyColor().x, 0.0f);  // no <transparent>
  // A texture naming an image directly (older exporters) still finds it, through a default sampler.
  auto* constant = static_cast<FCDEffectStandard*>(EffectOf(*doc, "constantMat")->GetProfile(0));
  EXPECT_EQ(constant->GetLightingType(), FCDEffectStandard::CONSTANT);
  ASSERT_EQ(constant->GetTextureCount(FUDaeTextureChannel::EMISSION), 1u);
  FCDTexture* emission = constant->GetTexture(FUDaeTextureChannel::EMISSION, 0);
  ASSERT_NE(emission->GetImage(), nullptr);
  EXPECT_EQ(emission->GetImage()->GetFilename(), "C:/tex/b.dds");
  // The default sampler built for a directly named image wraps in S. The lambert case's explicit
  // sampler clamps instead.
  EXPECT_EQ(emission->GetSampler()->GetWrapS(), FUDaeTextureWrapMode::WRAP);
  // A colour given only by a texture reads white, so a shader that scales the texture by it keeps it.
  const FMVector4& white = constant->GetEmissionColor();
  // Comparing all four components as vectors makes a failure print the whole colour at once.
  EXPECT_EQ(std::vector<float>({white.x, white.y, white.z, white.w}),
            std::vector<float>({1.0f, 1.0f, 1.0f, 1.0f}));
  // A material whose effect is missing keeps no effect.
  EXPECT_EQ(EffectOf(*doc, "lostMat"), nullptr);
}

// Walks a Cg profile: one code file, one float3 parameter, and one technique with one pass. The
// pass holds two render states, read as raw words and floats, and a vertex shader bound to that
// code and to the DiffuseColor symbol. The material's own parameter of the same name is checked
// last.
TEST(ColladaEffect, CgProfileCodePassStatesShadersAndMaterialParameters) {
  auto doc = LoadColladaFixture("materials.dae");
  ASSERT_TRUE(doc);
  FCDMaterial* material = doc->GetMaterialLibrary()->FindDaeId("cgMat");
  ASSERT_NE(material, nullptr);
  FCDEffectProfile* profile = material->GetEffect()->GetProfile(0);
  ASSERT_EQ(profile->GetType(), FUDaeProfileType::CG);
  auto* fx = static_cast<FCDEffectProfileFX*>(profile);
  ASSERT_EQ(fx->GetCodeCount(), 1u);
  EXPECT_EQ(fx->GetCode(0)->GetFilename(), "C:/shaders/pL1A.cgfx");
  ASSERT_EQ(fx->GetEffectParameterCount(), 1u);
  EXPECT_EQ(fx->GetEffectParameter(0)->GetType(), FCDEffectParameter::FLOAT3);
  ASSERT_EQ(fx->GetTechniqueCount(), 1u);
  FCDEffectTechnique* technique = fx->GetTechnique(0);
  ASSERT_EQ(technique->GetPassCount(), 1u);
  FCDEffectPass* pass = technique->GetPass(0);
  ASSERT_EQ(pass->GetRenderStateCount(), 2u);
  FCDEffectPassState* alpha = pass->GetRenderState(0);
  EXPECT_EQ(alpha->GetType(), FUDaePassState::ALPHA_FUNC);
  // Eight bytes hold two 4-byte slots: the comparison as a word in slot 0 and the reference value
  // as a float in slot 1. GetWord and GetFloat index those slots.
  ASSERT_EQ(alpha->GetDataSize(), 8u);
  EXPECT_EQ(alpha->GetWord(0), 0x204u);  // GL_GREATER
  EXPECT_EQ(alpha->GetFloat(1), 0.25f);
  EXPECT_EQ(pass->GetRenderState(1)->GetType(), FUDaePassState::CULL_FACE);
  EXPECT_EQ(pass->GetRenderState(1)->GetWord(0), 0x405u);  // GL_BACK
  ASSERT_EQ(pass->GetShaderCount(), 1u);
  FCDEffectPassShader* shader = pass->GetShader(0);
  EXPECT_FALSE(shader->IsFragmentShader());
  EXPECT_EQ(shader->GetName(), "vs");
  // The shader points at the profile's own code object, so each code entry exists once and shaders
  // only refer to it.
  EXPECT_EQ(shader->GetCode(), fx->GetCode(0));
  ASSERT_EQ(shader->GetBindingCount(), 1u);
  EXPECT_EQ(shader->GetBinding(0)->symbol, "DiffuseColor");
  EXPECT_EQ(shader->GetBinding(0)->reference, "DiffuseColor");
  ASSERT_EQ(material->GetEffectParameterCount(), 1u);
  FCDEffectParameter* set = material->GetEffectParameter(0);
  EXPECT_EQ(set->GetReference(), "DiffuseColor");
  // The material's parameter is not a generator; it names the effect parameter it sets through its
  // reference, DiffuseColor.
  EXPECT_FALSE(set->IsGenerator());
  ASSERT_EQ(set->GetType(), FCDEffectParameter::FLOAT3);
  EXPECT_EQ(static_cast<FCDEffectParameterFloat3*>(set)->GetValue().z, 0.3f);
}

// Builds a material and an effect by hand inside a loaded document. It links them through
// SetEffect and checks that the new material is appended after the loaded ones.
TEST(ColladaEffect, NewDefaultMaterialWithACommonProfile) {
  auto doc = LoadColladaFixture("materials.dae");
  ASSERT_TRUE(doc);
  // The count is taken first because AddEntity appends, so the new material is found again at
  // index before.
  const size_t before = doc->GetMaterialLibrary()->GetEntityCount();
  FCDMaterial* material = doc->GetMaterialLibrary()->AddEntity();
  material->SetName("default");
  FCDEffect* effect = doc->GetEffectLibrary()->AddEntity();
  auto* standard = static_cast<FCDEffectStandard*>(effect->AddProfile(FUDaeProfileType::COMMON));
  standard->SetLightingType(FCDEffectStandard::LAMBERT);
  standard->SetDiffuseColor({1, 1, 1, 1});
  material->SetEffect(effect);
  EXPECT_EQ(doc->GetMaterialLibrary()->GetEntityCount(), before + 1);
  EXPECT_EQ(doc->GetMaterialLibrary()->GetEntity(before)->GetEffect()->GetProfile(0)->GetType(),
            FUDaeProfileType::COMMON);
  // FindProfile returns null for a profile type the effect was never given; only COMMON was added.
  EXPECT_EQ(effect->FindProfile(FUDaeProfileType::CG), nullptr);
}

// Each of the four fixture lights must have its listed type and intensity. Each must also have
// range 1 and a black shadow colour, since the fixture sets neither.
TEST(ColladaEffect, LightsTypesColoursIntensityAndKitDefaults) {
  auto doc = LoadColladaFixture("materials.dae");
  ASSERT_TRUE(doc);
  FCDLibrary<FCDLight>* lights = doc->GetLightLibrary();
  ASSERT_EQ(lights->GetEntityCount(), 4u);
  const struct {
    const char* id;
    FCDLight::LightType type;
    float intensity;
  } kCases[] = {{"pointLight1", FCDLight::POINT, 2.5f},
                {"spot", FCDLight::SPOT, 1.0f},
                {"amb", FCDLight::AMBIENT, 1.0f},
                {"sun", FCDLight::DIRECTIONAL, 1.0f}};
  // SCOPED_TRACE tags any failure inside the loop with the light id, so a mismatch names the light
  // it came from.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id);
    FCDLight* light = lights->FindDaeId(c.id);
    ASSERT_NE(light, nullptr);
    EXPECT_EQ(light->GetLightType(), c.type);
    EXPECT_EQ(light->GetIntensity(), c.intensity);
    EXPECT_EQ(light->GetRange(), 1.0f);
    // The three channels are summed so that one assertion checks the shadow colour is black.
    EXPECT_EQ(light->GetShadowColor().x + light->GetShadowColor().y + light->GetShadowColor().z, 0.0f);
  }
  EXPECT_EQ(lights->FindDaeId("pointLight1")->GetColor().y, 0.5f);
  EXPECT_EQ(lights->FindDaeId("pointLight1")->GetLinearAttenuationFactor(), 0.1f);
  EXPECT_EQ(lights->FindDaeId("spot")->GetFallOffAngle(), 30.0f);
  // SetRange writes through the pointer FindDaeId returns, so the next lookup of the same id sees
  // 10000.
  lights->FindDaeId("pointLight1")->SetRange(10000.0f);
  EXPECT_EQ(lights->FindDaeId("pointLight1")->GetRange(), 10000.0f);
}

// Checks the stored projection values of a perspective and an orthographic camera. It also checks
// the values derived from them: the vertical field of view from the horizontal one, and the aspect
// ratio from the two magnifications.
TEST(ColladaEffect, CamerasProjectionViewsAndDerivedValues) {
  auto doc = LoadColladaFixture("materials.dae");
  ASSERT_TRUE(doc);
  FCDCamera* persp = doc->GetCameraLibrary()->FindDaeId("persp");
  ASSERT_NE(persp, nullptr);
  EXPECT_EQ(persp->GetProjectionType(), FCDCamera::PERSPECTIVE);
  EXPECT_EQ(persp->GetFovX(), 45.0f);
  EXPECT_EQ(persp->GetAspectRatio(), 1.5f);
  EXPECT_EQ(persp->GetNearZ(), 0.1f);
  EXPECT_EQ(persp->GetFarZ(), 1000.0f);
  // With xfov 45 and aspect 1.5, yfov is 2 atan(tan 22.5° / 1.5) = 2 atan(0.41421 / 1.5) = 2
  // atan(0.27614), about 2 × 15.44° = 30.87°.
  EXPECT_NEAR(persp->GetFovY(), 2.0 * std::atan(std::tan(22.5 * M_PI / 180.0) / 1.5) * 180.0 / M_PI, 1e-4);
  FCDCamera* ortho = doc->GetCameraLibrary()->FindDaeId("ortho");
  EXPECT_EQ(ortho->GetProjectionType(), FCDCamera::ORTHOGRAPHIC);
  EXPECT_EQ(ortho->GetMagX(), 10.0f);
  // An aspect of 2 with an x magnification of 10 means the y magnification is 5.
  EXPECT_EQ(ortho->GetAspectRatio(), 2.0f);  // xmag / ymag
  // yfov 30 with aspect 1.5: xfov = 2 atan(1.5 tan 15 degrees).
  auto zup = LoadColladaFixture("zup_centimeters.dae");
  ASSERT_TRUE(zup);
  FCDCamera* derived = zup->GetCameraLibrary()->GetEntity(0);
  // tan 15° = 0.26795, times 1.5 gives 0.40192, whose atan is about 21.90°, so the derived xfov is
  // about 43.79°.
  EXPECT_NEAR(derived->GetFovX(), 2.0 * std::atan(1.5 * std::tan(15.0 * M_PI / 180.0)) * 180.0 / M_PI, 1e-4);
  // Only the vertical view came from the document, so the horizontal one above was derived and the
  // flag stays false.
  EXPECT_FALSE(derived->HasHorizontalView());
}

}  // namespace
}  // namespace tarvi
