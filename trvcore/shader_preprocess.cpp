// Finishing a generated program: preprocessing with the version line, and reading its declarations back.
#include <ostream>
#include <string_view>

#include "platform/shaderpp/shader_preprocessor.h"
#include "trvcore/engine_log.h"
#include "trvcore/tarviShaderGen.h"

namespace tarvi {
namespace {

// Maps the target name to the version directive written before the preprocessed text. Any other
// name, including an empty one, gives an empty view, so nothing comes before the text.
std::string_view versionLine(const std::string& target) {
  if (target == "GL3VP" || target == "GL3FP") return "#version 330\n";
  if (target == "GLES2VP" || target == "GLES2FP") return "#version 100\n";
  if (target == "GLES3VP" || target == "GLES3FP") return "#version 300 es\n";
  return {};
}

bool isOneOf(char c, const std::string& set) {
  return set.find(c) != std::string::npos;
}

}  // namespace

// Preprocesses the whole source before writing anything. On failure it logs the reported line and
// message and leaves out untouched. On success out receives the version line, then the text, then
// one newline, and is flushed.
bool tarviShaderGen::PreprocessShaderSource(const std::string& source, std::ostream& out) const {
  std::string text;
  shaderpp::PreprocessError error;
  if (!shaderpp::preprocess(source, &text, &error)) {
    EngineLog("shader:%d: %s\n", error.line, error.message.c_str());
    return false;
  }
  const std::string_view version = versionLine(target_);
  out.write(version.data(), static_cast<std::streamsize>(version.size()));
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.put('\n');
  out.flush();
  return true;
}

void tarviShaderGen::CollectShaderDeclarations(const std::string& source,
                                               std::vector<ShaderDeclaration>& decls,
                                               const char* keyword) const {
  std::vector<std::string> tokens;
  // Spaces, tabs, newlines, commas, equals signs and semicolons split tokens and are dropped, and
  // single or double quotes group text. No characters are kept as tokens and none act as escapes.
  Tokenize(source, tokens, " \t\n,=;", "", "'\"", "");
  // A null keyword becomes an empty key, which matches nothing because Tokenize never stores an
  // empty token.
  const std::string_view key = keyword != nullptr ? keyword : "";
  size_t i = 0;
  while (i < tokens.size()) {
    if (tokens[i] != key) {
      ++i;
      continue;
    }
    size_t type = i + 1;
    // A precision qualifier between the keyword and the type is skipped. For example, "uniform
    // mediump vec4 tint" gives type vec4 and name tint.
    if (type < tokens.size() && (tokens[type] == "mediump" || tokens[type] == "lowp")) ++type;
    const size_t name = type + 1;
    if (name >= tokens.size()) break;  // no declaration can end the text
    decls.emplace_back(tokens[name], tokens[type]);
    // Scanning resumes past the name, so a name is never taken for the next keyword.
    i = name + 1;
  }
}

// Clears tokens, then reads text once. An escape character copies the following character
// literally. A quote collects everything, delimiters included, up to the same quote character. A
// kept delimiter becomes a one-character token. Empty tokens are never stored.
void Tokenize(const std::string& text, std::vector<std::string>& tokens, const std::string& delimiters,
              const std::string& kept_delimiters, const std::string& quotes, const std::string& escapes) {
  tokens.clear();
  std::string token;
  bool in_quote = false;
  char quote = '\0';
  const auto push = [&] {
    if (!token.empty()) tokens.push_back(std::move(token));
    token.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // An escape character that is the last character of the text is dropped.
    if (!escapes.empty() && isOneOf(c, escapes)) {
      if (i + 1 < text.size()) token += text[++i];
      continue;
    }
    if (in_quote) {
      if (c == quote) {
        in_quote = false;
      } else {
        token += c;
      }
      continue;
    }
    if (isOneOf(c, quotes)) {
      in_quote = true;
      quote = c;
    } else if (isOneOf(c, delimiters)) {
      push();
    } else if (isOneOf(c, kept_delimiters)) {
      push();
      tokens.emplace_back(1, c);
    } else {
      token += c;
    }
  }
  push();
}

}  // namespace tarvi
