// Reads <image>, <effect> (COMMON and CG/GLSL/HLSL/GLES profiles) and <material>.
#include <cmath>
#include <cstring>

#include "platform/collada/detail/reader.h"

namespace tarvi {

using namespace colladaxml;

namespace {

// An image reference as a file path: a file:// prefix removed (and the slash before a drive letter),
// %XX escapes decoded.
std::string FilenameOfUri(std::string text) {
  const size_t start = text.find_first_not_of(" \t\r\n");
  text = start == std::string::npos ? std::string() : text.substr(start);
  while (!text.empty() && std::strchr(" \t\r\n", text.back())) text.pop_back();
  if (text.rfind("file://", 0) == 0) {
    text = text.substr(7);
    if (text.size() >= 3 && text[0] == '/' && std::isalpha(static_cast<unsigned char>(text[1]))
        && text[2] == ':')
      text = text.substr(1);
  }
  std::string out;
  out.reserve(text.size());
  // Each %XX with two hex digits becomes one byte; a lone or malformed percent sign is copied
  // unchanged. Continuing the example, "%20" becomes a space, so the result is "C:/tex/a b.png".
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1]))
        && std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      // Skips the two hex digits here; the loop's own increment then steps past the second one.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Looks up a pass-state token by exact, case-sensitive name with a linear scan. out_known
// separates a real zero (as for "ZERO") from an unknown token, since both return 0.
uint32_t GlEnum(std::string_view name, bool& out_known) {
  static const struct {
    const char* name;
    uint32_t value;
  } kEnums[] = {{"NEVER", 0x200},
                {"LESS", 0x201},
                {"EQUAL", 0x202},
                {"LEQUAL", 0x203},
                {"GREATER", 0x204},
                {"NOTEQUAL", 0x205},
                {"GEQUAL", 0x206},
                {"ALWAYS", 0x207},
                {"ZERO", 0},
                {"ONE", 1},
                {"SRC_COLOR", 0x300},
                {"ONE_MINUS_SRC_COLOR", 0x301},
                {"SRC_ALPHA", 0x302},
                {"ONE_MINUS_SRC_ALPHA", 0x303},
                {"DEST_ALPHA", 0x304},
                {"ONE_MINUS_DEST_ALPHA", 0x305},
                {"DEST_COLOR", 0x306},
                {"ONE_MINUS_DEST_COLOR", 0x307},
                {"SRC_ALPHA_SATURATE", 0x308},
                {"CONSTANT_COLOR", 0x8001},
                {"ONE_MINUS_CONSTANT_COLOR", 0x8002},
                {"CONSTANT_ALPHA", 0x8003},
                {"ONE_MINUS_CONSTANT_ALPHA", 0x8004},
                {"FRONT", 0x404},
                {"BACK", 0x405},
                {"FRONT_AND_BACK", 0x408},
                {"FUNC_ADD", 0x8006},
                {"MIN", 0x8007},
                {"MAX", 0x8008},
                {"FUNC_SUBTRACT", 0x800A},
                {"FUNC_REVERSE_SUBTRACT", 0x800B},
                {"KEEP", 0x1E00},
                {"REPLACE", 0x1E01},
                {"INCR", 0x1E02},
                {"DECR", 0x1E03},
                {"INVERT", 0x150A},
                {"INCR_WRAP", 0x8507},
                {"DECR_WRAP", 0x8508}};
  for (const auto& entry : kEnums)
    if (name == entry.name) {
      out_known = true;
      return entry.value;
    }
  // Unknown names report false so the caller can try the token as a boolean or a number instead.
  out_known = false;
  return 0;
}

// Copies the float's bits into an unsigned word, so float and integer state values share one
// uint32_t vector. memcpy avoids pointer type-punning.
uint32_t FloatWord(float value) {
  uint32_t word;
  std::memcpy(&word, &value, sizeof word);
  return word;
}

// Leaves out untouched when there is no <color> child or fewer than three numbers, so the caller's
// current value survives. A missing fourth component reads as alpha 1. Example: "0.5 0.2 0.1"
// gives (0.5, 0.2, 0.1, 1).
void ReadColor(pugi::xml_node element, FMVector4& out) {
  pugi::xml_node color = FirstChild(element, "color");
  if (!color) return;
  std::vector<float> values;
  ParseFloats(color, values, nullptr);
  if (values.size() >= 3) {
    out = {values[0], values[1], values[2], values.size() >= 4 ? values[3] : 1.0f};
  }
}

// Returns fallback when the <float> child is absent, unparsable, NaN or infinite, so the caller's
// default is kept on bad input.
float ReadFloatParam(pugi::xml_node element, float fallback) {
  float value = fallback;
  if (pugi::xml_node node = FirstChild(element, "float"))
    if (!ParseFloat(Text(node), value) || !std::isfinite(value)) value = fallback;
  return value;
}

// Parameter scopes searched for a sampler's surface or a texture's sampler: innermost first.
using ParameterList = std::vector<std::unique_ptr<FCDEffectParameter>>;

// Scopes are searched in the order given, so the innermost list wins when the same sid appears at
// several levels. A parameter matches only if it has the requested type and its reference string
// equals sid.
FCDEffectParameter* FindParameter(const std::vector<const ParameterList*>& scopes, const std::string& sid,
                                  FCDEffectParameter::Type type) {
  for (const ParameterList* scope : scopes)
    for (const auto& parameter : *scope)
      if (parameter->GetType() == type && parameter->GetReference() == sid) return parameter.get();
  return nullptr;
}

}  // namespace

// Every <image> adds an entity even without <init_from>, in which case the filename stays unset.
// The function always returns true.
bool ColladaReader::readImage(pugi::xml_node element) {
  FCDImage* image = doc.images_.AddEntity();
  readEntityCommon(element, *image);
  if (pugi::xml_node init = FirstChild(element, "init_from")) {
    pugi::xml_node ref = FirstChild(init, "ref");  // COLLADA 1.5 form
    image->SetFilename(FilenameOfUri(Text(ref ? ref : init)));
  }
  return true;
}

// One <newparam> or <setparam> into result; null for kinds the model does not keep (half, fixed, int2, ...).
bool ColladaReader::readParameter(pugi::xml_node element, std::vector<PendingSampler>& samplers,
                                  std::unique_ptr<FCDEffectParameter>& result) {
  // A <newparam> declares a parameter named by its sid; a <setparam> overrides one named by its
  // ref.
  const bool generator = IsElement(element, "newparam");
  // Child elements are tried in document order, and the first one of a kept kind decides the
  // parameter. Children of other kinds fall through to the continue below.
  for (pugi::xml_node value = FirstChild(element); value; value = NextSibling(value)) {
    const std::string_view kind = Name(value);
    std::unique_ptr<FCDEffectParameter> out;
    std::vector<float> floats;
    if (kind == "float" || kind == "float2" || kind == "float3" || kind == "float4" || kind == "float4x4") {
      ParseFloats(value, floats, nullptr);
      // Padding to 16 zeros makes missing components read as 0 and keeps the fixed indexing below
      // in range, even for short or empty text. Example: "1 2" under <float3> gives (1, 2, 0).
      floats.resize(16, 0.0f);
    }
    if (kind == "float") {
      auto p = std::make_unique<FCDEffectParameterFloat>();
      p->SetValue(floats[0]);
      out = std::move(p);
    } else if (kind == "float2") {
      auto p = std::make_unique<FCDEffectParameterFloat2>();
      p->SetValue({floats[0], floats[1]});
      out = std::move(p);
    } else if (kind == "float3") {
      auto p = std::make_unique<FCDEffectParameterFloat3>();
      p->SetValue({floats[0], floats[1], floats[2]});
      out = std::move(p);
    } else if (kind == "float4") {
      auto p = std::make_unique<FCDEffectParameterVector>();
      p->SetValue({floats[0], floats[1], floats[2], floats[3]});
      out = std::move(p);
    } else if (kind == "float4x4") {
      auto p = std::make_unique<FCDEffectParameterMatrix>();
      p->SetValue(FMMatrix44::FromRowMajor(floats.data()));
      out = std::move(p);
    } else if (kind == "int") {
      auto p = std::make_unique<FCDEffectParameterInt>();
      int32_t number = 0;
      std::string message;
      // A malformed <int> is the only case here that aborts the whole read; the message names the
      // parameter by sid or ref.
      if (!ReadIntText(value, &number, &message))
        return fail("parameter '" + Attr(element, generator ? "sid" : "ref") + "': " + message);
      p->SetValue(number);
      out = std::move(p);
    } else if (kind == "bool") {
      auto p = std::make_unique<FCDEffectParameterBool>();
      std::string text = Text(value);
      const size_t start = text.find_first_not_of(" \t\r\n");
      // Leading whitespace is skipped because ToBoolean only looks at the first character. Blank
      // text reads false.
      p->SetValue(FUStringConversion::ToBoolean(start == std::string::npos ? "" : text.c_str() + start));
      out = std::move(p);
    } else if (kind == "string") {
      auto p = std::make_unique<FCDEffectParameterString>();
      p->SetValue(Text(value));
      out = std::move(p);
    } else if (kind == "surface") {
      auto p = std::make_unique<FCDEffectParameterSurface>();
      for (pugi::xml_node init = FirstChild(value, "init_from"); init;
           init = NextSibling(init, "init_from")) {
        std::string id = Text(init);
        const size_t start = id.find_first_not_of(" \t\r\n");
        // Trims both ends, then looks the id up as a "#id" fragment among images. An init_from
        // that names no image is dropped silently.
        id = start == std::string::npos ? std::string()
                                        : id.substr(start, id.find_last_not_of(" \t\r\n") - start + 1);
        if (auto* image = static_cast<FCDImage*>(findEntity("#" + id, FCDEntity::IMAGE))) p->AddImage(image);
      }
      if (pugi::xml_node format = FirstChild(value, "format")) p->format_ = Text(format);
      out = std::move(p);
    } else if (kind.rfind("sampler", 0) == 0) {
      auto p = std::make_unique<FCDEffectParameterSampler>();
      // A missing filter element gives NONE. Present text is trimmed before conversion.
      auto filter = [&](const char* name) {
        pugi::xml_node node = FirstChild(value, name);
        if (!node) return FUDaeTextureFilterFunction::NONE;
        std::string text = Text(node);
        text.erase(0, text.find_first_not_of(" \t\r\n"));
        text.erase(text.find_last_not_of(" \t\r\n") + 1);
        return FUDaeTextureFilterFunction::FromString(text.c_str());
      };
      // A missing wrap element defaults to WRAP.
      auto wrap = [&](const char* name) {
        pugi::xml_node node = FirstChild(value, name);
        if (!node) return FUDaeTextureWrapMode::WRAP;
        std::string text = Text(node);
        text.erase(0, text.find_first_not_of(" \t\r\n"));
        text.erase(text.find_last_not_of(" \t\r\n") + 1);
        return FUDaeTextureWrapMode::FromString(text.c_str());
      };
      p->wrap_s_ = wrap("wrap_s");
      p->wrap_t_ = wrap("wrap_t");
      p->wrap_p_ = wrap("wrap_p");
      p->min_filter_ = filter("minfilter");
      p->mag_filter_ = filter("magfilter");
      p->mip_filter_ = filter("mipfilter");
      // The surface cannot be linked yet, because it may be declared later or in an outer scope.
      // Instead the sampler is queued with its source sid and resolved after all scopes are read.
      // A sampler with no <source> queues an empty sid and is never linked.
      std::string source = Text(FirstChild(value, "source") ? FirstChild(value, "source") : value);
      source.erase(0, source.find_first_not_of(" \t\r\n"));
      source.erase(source.find_last_not_of(" \t\r\n") + 1);
      // The raw pointer stays valid after ownership of p moves to out and then into a parameter
      // list. The scope chain starts empty and is filled in by readParameters.
      samplers.push_back({p.get(), FirstChild(value, "source") ? source : std::string(), {}});
      out = std::move(p);
    }
    if (!out) continue;
    out->reference_ = generator ? Attr(element, "sid") : Attr(element, "ref");
    out->generator_ = generator;
    // The semantic comes from the parameter element, not from the value child.
    if (pugi::xml_node semantic = FirstChild(element, "semantic")) out->semantic_ = Text(semantic);
    result = std::move(out);
    return true;
  }
  // No child of a kept kind still counts as success. The null result tells the caller to drop the
  // parameter.
  result = nullptr;
  return true;
}

bool ColladaReader::readParameters(pugi::xml_node parent, ParameterList& out,
                                   std::vector<PendingSampler>& samplers,
                                   const std::vector<const ParameterList*>& scopes) {
  // Records where this level's samplers start, so only samplers declared here receive this level's
  // scope chain.
  const size_t first = samplers.size();
  for (pugi::xml_node child = FirstChild(parent); child; child = NextSibling(child)) {
    if (!IsElement(child, "newparam") && !IsElement(child, "setparam")) continue;
    std::unique_ptr<FCDEffectParameter> parameter;
    if (!readParameter(child, samplers, parameter)) return false;
    if (parameter) out.push_back(std::move(parameter));
  }
  // Each new sampler's chain is this list first, then the outer scopes, so a surface in its own
  // scope is preferred. Example: a technique sampler in an FX profile searches the technique, then
  // the profile, then the effect list.
  for (size_t i = first; i < samplers.size(); ++i) {
    samplers[i].scopes.push_back(&out);
    samplers[i].scopes.insert(samplers[i].scopes.end(), scopes.begin(), scopes.end());
  }
  return true;
}

namespace {

// Technique-level code is searched before profile-level code; the first matching sid wins.
FCDEffectCode* FindCode(const std::vector<std::unique_ptr<FCDEffectCode>>& a,
                        const std::vector<std::unique_ptr<FCDEffectCode>>& b, const std::string& sid) {
  for (const auto& code : a)
    if (code->GetSubId() == sid) return code.get();
  for (const auto& code : b)
    if (code->GetSubId() == sid) return code.get();
  return nullptr;
}

}  // namespace

// Steps run in a fixed order: images first, then effect-level parameters, then each profile.
// Sampler surfaces are resolved last, once every scope's parameters exist.
bool ColladaReader::readEffect(pugi::xml_node element) {
  // Images may sit inside an effect or profile (COLLADA 1.4.1); read them first so surfaces find them.
  for (pugi::xml_node image = FirstChild(element, "image"); image; image = NextSibling(image, "image"))
    readImage(image);
  // Every child is scanned for nested <image> elements, not only profile children.
  for (pugi::xml_node profile = FirstChild(element); profile; profile = NextSibling(profile))
    for (pugi::xml_node image = FirstChild(profile, "image"); image; image = NextSibling(image, "image"))
      readImage(image);

  FCDEffect* effect = doc.effects_.AddEntity();
  readEntityCommon(element, *effect);
  std::vector<PendingSampler> samplers;
  // Effect-level parameters have no enclosing scope, so their samplers search only this list.
  if (!readParameters(element, effect->parameters_, samplers, {})) return false;

  for (pugi::xml_node child = FirstChild(element); child; child = NextSibling(child)) {
    const std::string_view name = Name(child);
    // Non-profile children such as <image>, <newparam> and <extra> are skipped here; they were
    // handled above.
    if (name.rfind("profile_", 0) != 0) continue;
    if (name == "profile_COMMON") {
      auto* profile = static_cast<FCDEffectStandard*>(effect->AddProfile(FUDaeProfileType::COMMON));
      if (!readParameters(child, profile->parameters_, samplers, {&effect->parameters_})) return false;
      pugi::xml_node technique = FirstChild(child, "technique");
      // Only the first lighting-model element is used; any later one is ignored.
      pugi::xml_node lighting = FirstChild(technique);
      while (lighting
             && !(IsElement(lighting, "constant") || IsElement(lighting, "lambert")
                  || IsElement(lighting, "phong") || IsElement(lighting, "blinn")))
        lighting = NextSibling(lighting);
      // Technique parameters go into the same profile list as the profile's own, so both share one
      // scope.
      if (technique && !readParameters(technique, profile->parameters_, samplers, {&effect->parameters_}))
        return false;
      // Textures look for their sampler in the profile list first, then in the effect list.
      const std::vector<const ParameterList*> scopes{&profile->parameters_, &effect->parameters_};
      // A texture's "texture" attribute names a sampler sid. If no sampler matches, the same name
      // is tried as an image id, so the texture may end up with neither.
      auto add_texture = [&](uint32_t channel, pugi::xml_node texture) {
        auto out = std::make_unique<FCDTexture>();
        const std::string sid = Attr(texture, "texture");
        out->set_ = Attr(texture, "texcoord");
        if (auto* sampler = static_cast<FCDEffectParameterSampler*>(
                FindParameter(scopes, sid, FCDEffectParameter::SAMPLER))) {
          out->sampler_ = sampler;
        } else {
          out->direct_image_ = static_cast<FCDImage*>(findEntity("#" + sid, FCDEntity::IMAGE));
        }
        profile->textures_[channel].push_back(std::move(out));
      };
      if (lighting) {
        const std::string_view model = Name(lighting);
        // Only the four names found by the loop above can reach here, so the last branch means
        // "blinn".
        profile->lighting_type_ = model == "constant"  ? FCDEffectStandard::CONSTANT
                                  : model == "lambert" ? FCDEffectStandard::LAMBERT
                                  : model == "phong"   ? FCDEffectStandard::PHONG
                                                       : FCDEffectStandard::BLINN;
        // Maps each colour element to its texture channel. The switch below turns that channel
        // into the matching profile field, and its default branch takes TRANSPARENT.
        static const struct {
          const char* name;
          uint32_t channel;
        } kColors[] = {{"emission", FUDaeTextureChannel::EMISSION},
                       {"ambient", FUDaeTextureChannel::AMBIENT},
                       {"diffuse", FUDaeTextureChannel::DIFFUSE},
                       {"specular", FUDaeTextureChannel::SPECULAR},
                       {"reflective", FUDaeTextureChannel::REFLECTION},
                       {"transparent", FUDaeTextureChannel::TRANSPARENT}};
        for (const auto& entry : kColors) {
          pugi::xml_node color = FirstChild(lighting, entry.name);
          if (!color) continue;
          FMVector4* target = nullptr;
          switch (entry.channel) {
            case FUDaeTextureChannel::EMISSION:
              target = &profile->emission_;
              break;
            case FUDaeTextureChannel::AMBIENT:
              target = &profile->ambient_;
              break;
            case FUDaeTextureChannel::DIFFUSE:
              target = &profile->diffuse_;
              break;
            case FUDaeTextureChannel::SPECULAR:
              target = &profile->specular_;
              break;
            case FUDaeTextureChannel::REFLECTION:
              target = &profile->reflective_color_;
              break;
            default:
              target = &profile->transparent_;
              break;
          }
          // A colour given only by a texture reads white: the texture's colour is not scaled down.
          if (!FirstChild(color, "color") && FirstChild(color, "texture")) *target = {1.0f, 1.0f, 1.0f, 1.0f};
          // When <color> is present it overwrites the target. Otherwise the profile default or the
          // white set above is kept.
          ReadColor(color, *target);
          for (pugi::xml_node texture = FirstChild(color, "texture"); texture;
               texture = NextSibling(texture, "texture"))
            add_texture(entry.channel, texture);
        }
        // The presence of either element marks the profile reflective, even if its value cannot be
        // parsed.
        profile->reflective_ = FirstChild(lighting, "reflective") || FirstChild(lighting, "reflectivity");
        // Each scalar passes the profile's current value as fallback, so absent or bad values keep
        // the defaults.
        profile->shininess_ = ReadFloatParam(FirstChild(lighting, "shininess"), profile->shininess_);
        profile->reflectivity_ = ReadFloatParam(FirstChild(lighting, "reflectivity"), profile->reflectivity_);
        profile->transparency_ = ReadFloatParam(FirstChild(lighting, "transparency"), profile->transparency_);
        profile->index_of_refraction_ =
            ReadFloatParam(FirstChild(lighting, "index_of_refraction"), profile->index_of_refraction_);
      }
      // Bump maps are not in COLLADA 1.4.1: exporters write <bump><texture/></bump> in an <extra> of the
      // technique, the profile or the effect.
      for (pugi::xml_node holder : {technique, child, element}) {
        // Bump textures from all three holders accumulate in one BUMP channel, in technique,
        // profile, effect order.
        for (pugi::xml_node extra = FirstChild(holder, "extra"); extra; extra = NextSibling(extra, "extra"))
          for (pugi::xml_node tech = FirstChild(extra, "technique"); tech;
               tech = NextSibling(tech, "technique"))
            for (pugi::xml_node bump = FirstChild(tech, "bump"); bump; bump = NextSibling(bump, "bump"))
              for (pugi::xml_node texture = FirstChild(bump, "texture"); texture;
                   texture = NextSibling(texture, "texture"))
                add_texture(FUDaeTextureChannel::BUMP, texture);
      }
      // The COMMON profile is finished here; the FX profile path below does not apply.
      continue;
    }

    // Only these four FX profiles are kept. Any other "profile_" child is skipped without a
    // profile being added.
    FUDaeProfileType::Type type = FUDaeProfileType::UNKNOWN;
    if (name == "profile_CG")
      type = FUDaeProfileType::CG;
    else if (name == "profile_HLSL")
      type = FUDaeProfileType::HLSL;
    else if (name == "profile_GLSL")
      type = FUDaeProfileType::GLSL;
    else if (name == "profile_GLES")
      type = FUDaeProfileType::GLES;
    else
      continue;
    auto* profile = static_cast<FCDEffectProfileFX*>(effect->AddProfile(type));
    profile->platform_ = Attr(child, "platform");
    // <code> and <include> children are kept in document order. An include stores a decoded path
    // from its url, while code keeps its raw text.
    auto read_codes = [&](pugi::xml_node parent, std::vector<std::unique_ptr<FCDEffectCode>>& out) {
      for (pugi::xml_node code = FirstChild(parent); code; code = NextSibling(code)) {
        if (!IsElement(code, "code") && !IsElement(code, "include")) continue;
        auto item = std::make_unique<FCDEffectCode>();
        item->sid_ = Attr(code, "sid");
        if (IsElement(code, "include")) {
          item->type_ = FCDEffectCode::INCLUDE;
          item->filename_ = FilenameOfUri(Attr(code, "url"));
        } else {
          item->code_ = Text(code);
        }
        out.push_back(std::move(item));
      }
    };
    read_codes(child, profile->codes_);
    // Profile-level parameters have only the effect list as an outer scope.
    if (!readParameters(child, profile->parameters_, samplers, {&effect->parameters_})) return false;
    // Each technique reads its own code and parameters. Its samplers search the technique, then
    // the profile, then the effect parameters.
    for (pugi::xml_node technique = FirstChild(child, "technique"); technique;
         technique = NextSibling(technique, "technique")) {
      auto out = std::make_unique<FCDEffectTechnique>();
      out->sid_ = Attr(technique, "sid");
      read_codes(technique, out->codes_);
      if (!readParameters(technique, out->parameters_, samplers,
                          {&profile->parameters_, &effect->parameters_}))
        return false;
      for (pugi::xml_node pass = FirstChild(technique, "pass"); pass; pass = NextSibling(pass, "pass")) {
        auto pass_out = std::make_unique<FCDEffectPass>();
        pass_out->sid_ = Attr(pass, "sid");
        for (pugi::xml_node item = FirstChild(pass); item; item = NextSibling(item)) {
          const std::string_view item_name = Name(item);
          if (item_name == "shader") {
            auto shader = std::make_unique<FCDEffectPassShader>();
            const std::string stage = Attr(item, "stage");
            // The stage counts as fragment if its attribute contains "FRAGMENT" anywhere;
            // otherwise, including when the attribute is missing, fragment_ is false.
            shader->fragment_ = stage.find("FRAGMENT") != std::string::npos;
            if (pugi::xml_node target = FirstChild(item, "compiler_target"))
              shader->compiler_target_ = Text(target);
            if (pugi::xml_node entry = FirstChild(item, "name")) {
              shader->name_ = Text(entry);
              // The source sid is resolved against the technique's code first, then the profile's.
              // It is null when neither has that sid.
              shader->code_ = FindCode(out->codes_, profile->codes_, Attr(entry, "source"));
            }
            for (pugi::xml_node bind = FirstChild(item, "bind"); bind; bind = NextSibling(bind, "bind")) {
              FCDEffectPassShader::Binding binding;
              binding.symbol = Attr(bind, "symbol");
              if (pugi::xml_node param = FirstChild(bind, "param")) binding.reference = Attr(param, "ref");
              shader->bindings_.push_back(std::move(binding));
            }
            pass_out->shaders_.push_back(std::move(shader));
            continue;
          }
          // These children are not render states. Names containing "_target" or "_clear" cover the
          // render-target and clear elements of a pass.
          if (item_name == "annotate" || item_name == "extra" || item_name == "draw"
              || item_name.find("_target") != std::string_view::npos
              || item_name.find("_clear") != std::string_view::npos)
            continue;
          // Every remaining child becomes a state whatever its name; FromString decides its type.
          auto state = std::make_unique<FCDEffectPassState>();
          state->name_ = std::string(item_name);
          state->type_ = FUDaePassState::FromString(state->name_.c_str());
          // These two states store truncated integers instead of float bits.
          const bool integers = item_name == "scissor" || item_name == "stencil_mask";
          // Splits on whitespace and emits exactly one word per token, so the word count always
          // equals the token count. A GL name gives its table value and true/false gives 1/0. A
          // number gives an integer or float bits, and anything else gives 0.
          auto add_tokens = [&](const std::string& text, bool as_integer) {
            size_t i = 0;
            while (i < text.size()) {
              while (i < text.size() && std::strchr(" \t\r\n", text[i])) ++i;
              size_t end = i;
              while (end < text.size() && !std::strchr(" \t\r\n", text[end])) ++end;
              if (end == i) break;
              const std::string token = text.substr(i, end - i);
              bool known = false;
              const uint32_t gl = GlEnum(token, known);
              float number = 0.0f;
              if (known)
                state->words_.push_back(gl);
              else if (token == "true" || token == "TRUE")
                state->words_.push_back(1);
              else if (token == "false" || token == "FALSE")
                state->words_.push_back(0);
              else if (ParseFloat(token, number)) {
                // Converting through int64_t makes negatives wrap into the unsigned word. Example:
                // scissor "0 0 640 480" gives 0, 0, 640, 480, and -1 gives 4294967295.
                state->words_.push_back(as_integer ? static_cast<uint32_t>(static_cast<int64_t>(number))
                                                   : FloatWord(number));
              } else {
                state->words_.push_back(0);
              }
              i = end;
            }
          };
          // A value attribute on the state element is read first. Then each child's value
          // attribute is appended in document order.
          if (HasAttr(item, "value")) add_tokens(Attr(item, "value"), integers);
          for (pugi::xml_node part = FirstChild(item); part; part = NextSibling(part))
            if (HasAttr(part, "value"))
              add_tokens(Attr(part, "value"),
                         integers || (item_name == "stencil_func" && !IsElement(part, "func")));
          pass_out->states_.push_back(std::move(state));
        }
        out->passes_.push_back(std::move(pass_out));
      }
      profile->techniques_.push_back(std::move(out));
    }
  }

  // Runs after every profile is read, so a sampler can find a surface declared later in any list
  // on its chain.
  for (PendingSampler& pending : samplers) {
    if (pending.source.empty()) continue;
    pending.sampler->surface_ = static_cast<FCDEffectParameterSurface*>(
        FindParameter(pending.scopes, pending.source, FCDEffectParameter::SURFACE));
  }
  return true;
}

bool ColladaReader::readMaterial(pugi::xml_node element) {
  FCDMaterial* material = doc.materials_.AddEntity();
  readEntityCommon(element, *material);
  pugi::xml_node instance = FirstChild(element, "instance_effect");
  // A material without <instance_effect> is kept with no effect and no parameters.
  if (!instance) return true;
  // An unresolved effect leaves the material without one; the loaders then use the default descriptor.
  material->effect_ = static_cast<FCDEffect*>(findEntity(Attr(instance, "url"), FCDEntity::EFFECT));
  std::vector<PendingSampler> samplers;
  std::vector<const ParameterList*> scopes;
  // The material's <setparam>s can resolve surfaces in the effect's top-level list only when the
  // effect was found.
  if (material->effect_) scopes.push_back(&material->effect_->parameters_);
  if (!readParameters(instance, material->parameters_, samplers, scopes)) return false;
  // Resolves surfaces the same way as readEffect, but only for this material's samplers.
  for (PendingSampler& pending : samplers) {
    if (pending.source.empty()) continue;
    pending.sampler->surface_ = static_cast<FCDEffectParameterSurface*>(
        FindParameter(pending.scopes, pending.source, FCDEffectParameter::SURFACE));
  }
  return true;
}

}  // namespace tarvi
