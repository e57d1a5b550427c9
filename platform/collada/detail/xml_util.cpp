// libxml2 helpers of the COLLADA reader: element walking, attributes, text and number lists.
#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/collada/detail/reader.h"

namespace tarvi::colladaxml {

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// Calls visit(chunk) for the element's text; a single text child is visited in place, several are joined.
template <class Visit>
void WithText(const xmlNode* node, Visit&& visit) {
  const xmlNode* only = nullptr;
  int count = 0;
  for (const xmlNode* child = node->children; child; child = child->next) {
    if (child->type != XML_TEXT_NODE && child->type != XML_CDATA_SECTION_NODE) continue;
    only = child;
    ++count;
  }
  if (count == 0) {
    visit(std::string_view());
  } else if (count == 1) {
    const char* text = reinterpret_cast<const char*>(only->content);
    visit(text ? std::string_view(text) : std::string_view());
  } else {
    visit(std::string_view(Text(node)));
  }
}

template <class T, class Parse>
bool ParseList(const xmlNode* node, std::vector<T>& out, std::string* out_error, Parse&& parse) {
  bool ok = true;
  WithText(node, [&](std::string_view text) {
    size_t i = 0;
    const size_t n = text.size();
    while (true) {
      while (i < n && IsSpace(text[i])) ++i;
      if (i >= n) break;
      size_t end = i;
      while (end < n && !IsSpace(text[end])) ++end;
      T value{};
      if (!parse(text.substr(i, end - i), value)) {
        if (out_error) {
          *out_error = "<" + std::string(Name(node)) + ">: '"
                       + std::string(text.substr(i, std::min<size_t>(end - i, 32)))
                       + "' is not a valid number";
        }
        ok = false;
        return;
      }
      out.push_back(value);
      i = end;
    }
  });
  return ok;
}

bool ParseFloatToken(std::string_view token, float& out) {
  // Some localised exporters write the decimal comma ("21,920870"); tokens are separated by whitespace,
  // so a comma inside one can only be that.
  if (token.find(',') != std::string_view::npos && token.size() < 64) {
    char dotted[64];
    for (size_t i = 0; i < token.size(); ++i) dotted[i] = token[i] == ',' ? '.' : token[i];
    return ParseFloatToken(std::string_view(dotted, token.size()), out);
  }
  const char* begin = token.data();
  const char* end = begin + token.size();
  if (begin != end && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, out);
  if (ec == std::errc::result_out_of_range && ptr == end) {
    // Values beyond float range saturate; denormals flush to zero.
    double wide = 0.0;
    std::from_chars(begin, end, wide);
    out = std::fabs(wide) < 1.0 ? 0.0f : static_cast<float>(wide > 0 ? HUGE_VALF : -HUGE_VALF);
    return true;
  }
  return ec == std::errc() && ptr == end;
}

}  // namespace

xmlNode* FirstChild(const xmlNode* parent, const char* name) {
  if (!parent) return nullptr;
  for (xmlNode* child = parent->children; child; child = child->next) {
    if (child->type != XML_ELEMENT_NODE) continue;
    if (!name || std::strcmp(Name(child), name) == 0) return child;
  }
  return nullptr;
}

xmlNode* NextSibling(const xmlNode* node, const char* name) {
  for (xmlNode* next = node->next; next; next = next->next) {
    if (next->type != XML_ELEMENT_NODE) continue;
    if (!name || std::strcmp(Name(next), name) == 0) return next;
  }
  return nullptr;
}

std::string Attr(const xmlNode* node, const char* name) {
  for (const xmlAttr* attr = node->properties; attr; attr = attr->next) {
    if (std::strcmp(reinterpret_cast<const char*>(attr->name), name) != 0) continue;
    std::string value;
    for (const xmlNode* child = attr->children; child; child = child->next)
      if (child->type == XML_TEXT_NODE && child->content)
        value += reinterpret_cast<const char*>(child->content);
    return value;
  }
  return std::string();
}

bool HasAttr(const xmlNode* node, const char* name) {
  for (const xmlAttr* attr = node->properties; attr; attr = attr->next)
    if (std::strcmp(reinterpret_cast<const char*>(attr->name), name) == 0) return true;
  return false;
}

std::string Text(const xmlNode* node) {
  std::string text;
  for (const xmlNode* child = node->children; child; child = child->next)
    if ((child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) && child->content)
      text += reinterpret_cast<const char*>(child->content);
  return text;
}

bool ParseFloat(std::string_view text, float& out) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return ParseFloatToken(text, out);
}

bool ParseFloats(const xmlNode* node, std::vector<float>& out, std::string* out_error) {
  return ParseList<float>(node, out, out_error, ParseFloatToken);
}

bool ParseUInts(const xmlNode* node, std::vector<uint32_t>& out, std::string* out_error) {
  return ParseList<uint32_t>(node, out, out_error, [](std::string_view token, uint32_t& value) {
    const char* begin = token.data();
    const char* end = begin + token.size();
    if (begin != end && *begin == '+') ++begin;
    auto [ptr, ec] = std::from_chars(begin, end, value);
    return ec == std::errc() && ptr == end;
  });
}

bool ParseInts(const xmlNode* node, std::vector<int32_t>& out, std::string* out_error) {
  return ParseList<int32_t>(node, out, out_error, [](std::string_view token, int32_t& value) {
    const char* begin = token.data();
    const char* end = begin + token.size();
    if (begin != end && *begin == '+') ++begin;
    auto [ptr, ec] = std::from_chars(begin, end, value);
    return ec == std::errc() && ptr == end;
  });
}

std::vector<std::string> ParseTokens(const xmlNode* node) {
  std::vector<std::string> tokens;
  WithText(node, [&](std::string_view text) {
    size_t i = 0;
    while (true) {
      while (i < text.size() && IsSpace(text[i])) ++i;
      if (i >= text.size()) break;
      size_t end = i;
      while (end < text.size() && !IsSpace(text[end])) ++end;
      tokens.emplace_back(text.substr(i, end - i));
      i = end;
    }
  });
  return tokens;
}

void ReadFloatsInto(const xmlNode* node, float* out, size_t count) {
  if (!node) return;
  std::vector<float> values;
  ParseFloats(node, values, nullptr);  // a bad token ends the list; the values before it still count
  for (size_t i = 0; i < count && i < values.size(); ++i) out[i] = values[i];
}

std::string_view LocalId(std::string_view url) {
  if (url.empty() || url[0] != '#') return std::string_view();
  return url.substr(1);
}

}  // namespace tarvi::colladaxml
