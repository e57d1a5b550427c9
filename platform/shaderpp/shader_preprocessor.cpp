// The shader preprocessor: a C-style tokenizer, directive processing and macro expansion with hide sets
// (Prosser's algorithm, as in the C standard's examples).
#include "platform/shaderpp/shader_preprocessor.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarvi::shaderpp {
namespace {

// Token categories. kString covers both double- and single-quoted literals. kOther takes a lone
// quote and any one character that is neither an identifier start, a digit nor listed in kPunct1,
// such as '@', '$' or a non-ASCII byte.
enum class Kind : uint8_t { kIdentifier, kNumber, kString, kPunct, kOther };

// A token's text views either the source string or a string in arena_, so a token stays readable
// only while both of these live.
struct Token {
  std::string_view text;
  int line = 0;
  Kind kind = Kind::kOther;
  bool space_before = false;  // whitespace or a comment precedes it
  bool bol = false;           // first token of a logical line
  // An index into hidesets_, not a bit mask. Equal sets share one index, so comparing ids compares
  // sets.
  uint32_t hideset = 0;       // macros that must not expand this token; 0 = none
};

// Checked both against output_ and against the pending work list, so a self-feeding expansion
// stops with an error instead of growing without bound.
constexpr size_t kMaxOutputTokens = 1u << 18;  // a generated program has some 20 thousand

// ASCII letters and underscore only.
bool isIdentStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isIdentChar(char c) {
  return isIdentStart(c) || isDigit(c);
}

// Tried longest first, so "<<=" is one token and not "<<" followed by "=".
constexpr std::string_view kPunct3[] = {"<<=", ">>=", "..."};
constexpr std::string_view kPunct2[] = {"##", "->", "++", "--", "<<", ">>", "<=", ">=", "==", "!=",
                                        "&&", "||", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^="};
// A single character outside this list still becomes a one-character token, but of kind kOther.
constexpr std::string_view kPunct1 = "{}[]()#;:,.?~!%^&*-+=<>|/";

// Splits text into preprocessing tokens. Fails only on an unterminated block comment.
bool tokenize(std::string_view src, std::vector<Token>& out, PreprocessError* err) {
  // bol is true at the start and after every newline; space records whitespace or a comment since
  // the last token.
  int line = 1;
  bool bol = true;
  bool space = false;
  size_t i = 0;
  const size_t n = src.size();
  while (i < n) {
    const char c = src[i];
    if (c == '\n') {
      ++line;
      ++i;
      bol = true;
      space = false;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
      space = true;
      ++i;
      continue;
    }
    // A backslash-newline continues the logical line (bol stays false) but counts as whitespace,
    // so "ab\\\ncd" gives two identifiers, not "abcd".
    if (c == '\\' && (src.substr(i + 1, 1) == "\n" || src.substr(i + 1, 2) == "\r\n")) {
      // The substr test above guarantees src[i + 1] exists: skip 2 bytes for "\\\n", 3 for
      // "\\\r\n".
      i += src[i + 1] == '\r' ? 3 : 2;
      ++line;
      space = true;
      continue;
    }
    // The newline itself is left for the branch above, so it still bumps line and sets bol.
    if (c == '/' && i + 1 < n && src[i + 1] == '/') {
      while (i < n && src[i] != '\n') ++i;
      space = true;
      continue;
    }
    if (c == '/' && i + 1 < n && src[i + 1] == '*') {
      const size_t close = src.find("*/", i + 2);
      if (close == std::string_view::npos) {
        *err = {line, "unterminated comment"};
        return false;
      }
      // Newlines inside the comment are counted so later tokens keep their source line, but bol is
      // not set, so a comment spanning lines does not end a directive.
      line += static_cast<int>(std::count(src.begin() + static_cast<std::ptrdiff_t>(i),
                                          src.begin() + static_cast<std::ptrdiff_t>(close), '\n'));
      i = close + 2;
      space = true;
      continue;
    }

    Token t;
    t.line = line;
    t.bol = bol;
    t.space_before = space;
    const size_t start = i;
    if (isIdentStart(c)) {
      while (i < n && isIdentChar(src[i])) ++i;
      t.kind = Kind::kIdentifier;
    } else if (isDigit(c) || (c == '.' && i + 1 < n && isDigit(src[i + 1]))) {
      ++i;
      while (i < n) {
        const char d = src[i];
        if ((d == '+' || d == '-')
            && (src[i - 1] == 'e' || src[i - 1] == 'E' || src[i - 1] == 'p' || src[i - 1] == 'P')) {
          ++i;
        } else if (isIdentChar(d) || d == '.') {
          ++i;
        } else {
          break;
        }
      }
      t.kind = Kind::kNumber;
    } else if (c == '"' || c == '\'') {
      size_t j = i + 1;
      while (j < n && src[j] != c && src[j] != '\n') j += (src[j] == '\\' && j + 1 < n) ? 2 : 1;
      if (j < n && src[j] == c) {
        i = j + 1;
        t.kind = Kind::kString;
      } else {
        // An unclosed literal yields only its quote character, and scanning resumes right after
        // it, so the rest of the line is tokenized normally.
        i = i + 1;  // a lone quote stands for itself
        t.kind = Kind::kOther;
      }
    } else {
      const std::string_view rest = src.substr(i);
      size_t len = 1;
      for (std::string_view p : kPunct3) {
        if (rest.substr(0, 3) == p) len = 3;
      }
      if (len == 1) {
        for (std::string_view p : kPunct2) {
          if (rest.substr(0, 2) == p) len = 2;
        }
      }
      i += len;
      // Multi-character matches always come from the tables and are kPunct; a single character is
      // kPunct only when kPunct1 lists it.
      t.kind = (len > 1 || kPunct1.find(c) != std::string_view::npos) ? Kind::kPunct : Kind::kOther;
    }
    t.text = src.substr(start, i - start);
    out.push_back(t);
    bol = false;
    space = false;
  }
  return true;
}

// A stored #define. Body tokens keep their space_before, which stringize uses; hideset and bol are
// cleared when defined.
struct Macro {
  bool function_like = false;
  bool variadic = false;
  std::vector<std::string_view> params;  // "__VA_ARGS__" last when variadic
  std::vector<Token> body;
};

// One entry per open #if group, innermost last. A group opened inside an inactive region has
// parent_active false and any_taken true, so no later branch of it can turn on.
struct Conditional {
  int line;
  bool parent_active;
  bool any_taken;  // a branch of this group has been taken (or none may be)
  bool active;
  bool seen_else;
};

// Meant for one run() per instance. Macros, interned hide sets, stored texts and output_ all
// accumulate across the call.
class Preprocessor {
 public:
  explicit Preprocessor(PreprocessError* err) : err_(err) {
    // Id 0 is registered in both tables as the empty set, so intern of an empty vector returns 0
    // and unite/intersect can treat 0 as empty.
    hidesets_.emplace_back();
    hideset_ids_.emplace(std::vector<uint32_t>{}, 0);
  }

  // Groups tokens into logical lines, each starting at a bol token. Text lines of active regions
  // are collected in text_run and expanded in one batch. A macro invocation can therefore span
  // lines, but not a directive, because each directive first flushes the batch.
  bool run(std::string_view source, std::string* out_text) {
    std::vector<Token> tokens;
    if (!tokenize(source, tokens, err_)) return false;
    std::vector<Token> text_run;
    const size_t n = tokens.size();
    size_t i = 0;
    while (i < n) {
      size_t end = i + 1;
      while (end < n && !tokens[end].bol) ++end;
      // '#' opens a directive only as the first token of a logical line; elsewhere it is ordinary
      // text.
      if (tokens[i].bol && tokens[i].text == "#") {
        // Text before the directive is expanded first, so a #define or #undef affects only text
        // that follows it.
        if (!expandList(text_run, output_)) return false;
        text_run.clear();
        if (!directive(std::vector<Token>(tokens.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                          tokens.begin() + static_cast<std::ptrdiff_t>(end)),
                       tokens[i].line)) {
          return false;
        }
      } else if (active()) {
        text_run.insert(text_run.end(), tokens.begin() + static_cast<std::ptrdiff_t>(i),
                        tokens.begin() + static_cast<std::ptrdiff_t>(end));
      }
      i = end;
    }
    if (!expandList(text_run, output_)) return false;
    // Reported at the line of the innermost #if still open.
    if (!conditionals_.empty()) return fail(conditionals_.back().line, "unterminated conditional directive");
    writeText(out_text);
    return true;
  }

 private:
  // Always returns false so callers can write return fail(...). The first failure ends processing,
  // so only one error is recorded.
  bool fail(int line, std::string message) {
    *err_ = {line, std::move(message)};
    return false;
  }

  // Only the innermost group matters, since a nested group of an inactive region is itself pushed
  // as inactive.
  bool active() const { return conditionals_.empty() || conditionals_.back().active; }

  // ---- hide sets: sorted name ids, interned ----

  uint32_t nameId(std::string_view name) {
    const auto [it, inserted] = name_ids_.try_emplace(name, static_cast<uint32_t>(name_ids_.size()));
    return it->second;
  }

  // Sets must be sorted, because hidden() binary-searches them. Every set built here comes from
  // set_union, set_intersection or a single element, so each is sorted.
  uint32_t intern(std::vector<uint32_t> set) {
    const auto [it, inserted] = hideset_ids_.try_emplace(set, static_cast<uint32_t>(hidesets_.size()));
    if (inserted) hidesets_.push_back(std::move(set));
    return it->second;
  }

  bool hidden(const Token& t, uint32_t name) const {
    const std::vector<uint32_t>& set = hidesets_[t.hideset];
    return std::binary_search(set.begin(), set.end(), name);
  }

  // Cached per ordered pair, so (a, b) and (b, a) are separate entries with the same result id.
  // Example: {3} with {1,5} gives the interned {1,3,5}.
  uint32_t unite(uint32_t a, uint32_t b) {
    if (a == b || b == 0) return a;
    if (a == 0) return b;
    const uint64_t key = (uint64_t{a} << 32) | b;
    if (const auto it = union_cache_.find(key); it != union_cache_.end()) return it->second;
    std::vector<uint32_t> set;
    std::set_union(hidesets_[a].begin(), hidesets_[a].end(), hidesets_[b].begin(), hidesets_[b].end(),
                   std::back_inserter(set));
    const uint32_t id = intern(std::move(set));
    union_cache_.emplace(key, id);
    return id;
  }

  // Not cached. Either side empty gives the empty set 0.
  uint32_t intersect(uint32_t a, uint32_t b) {
    if (a == b) return a;
    if (a == 0 || b == 0) return 0;
    std::vector<uint32_t> set;
    std::set_intersection(hidesets_[a].begin(), hidesets_[a].end(), hidesets_[b].begin(), hidesets_[b].end(),
                          std::back_inserter(set));
    return intern(std::move(set));
  }

  // The singleton {name} is interned once per name and then merged through unite's cache.
  uint32_t with(uint32_t set, uint32_t name) {
    auto [it, inserted] = singletons_.try_emplace(name, 0);
    if (inserted) it->second = intern(std::vector<uint32_t>{name});
    return unite(set, it->second);
  }

  // Expansion runs no directives, so the macro found here cannot change while its pointer is in
  // use.
  const Macro* findMacro(std::string_view name) const {
    const auto it = macros_.find(name);
    return it == macros_.end() ? nullptr : &it->second;
  }

  // emplace_back on a deque keeps earlier elements in place, so every view returned here stays
  // valid for the Preprocessor's lifetime.
  std::string_view store(std::string text) { return arena_.emplace_back(std::move(text)); }

  // ---- macro expansion ----

  // Expands every macro in in (rescanning each expansion with the tokens that follow it) and appends the
  // result to out.
  bool expandList(const std::vector<Token>& in, std::vector<Token>& out) {
    // Reversed so the next token is at the back. Expansions are pushed back the same way (see the
    // end of the loop), so they are rescanned before the rest and can take arguments from tokens
    // that follow the invocation.
    std::vector<Token> pending(in.rbegin(), in.rend());  // next token at the back
    while (!pending.empty()) {
      Token t = pending.back();
      pending.pop_back();
      // The name id is fetched only for identifiers that name a macro; when macro is null,
      // hidden() is never called.
      const Macro* macro = t.kind == Kind::kIdentifier ? findMacro(t.text) : nullptr;
      const uint32_t name = macro != nullptr ? nameId(t.text) : 0;
      // A token is left alone when its own hide set names the macro. Example: after "#define X X +
      // 1", X expands to "X + 1" whose X carries {X} and is output as is.
      if (macro == nullptr || hidden(t, name)) {
        out.push_back(t);
        if (out.size() > kMaxOutputTokens) return fail(t.line, "macro expansion is too large");
        continue;
      }
      std::vector<Token> expansion;
      if (!macro->function_like) {
        if (!substitute(*macro, {}, {}, t, with(t.hideset, name), expansion)) return false;
      } else {
        // Arguments are looked for only in what is still pending, so a name at the very end of the
        // batch stays an identifier.
        if (pending.empty() || pending.back().text != "(") {
          out.push_back(t);  // a function-like macro name without arguments is an ordinary identifier
          continue;
        }
        pending.pop_back();
        // Starts with one empty argument; each top-level comma opens the next, and depth keeps
        // "f((a,b),c)" at two arguments.
        std::vector<std::vector<Token>> args(1);
        int depth = 0;
        bool closed = false;
        Token rparen;
        while (!pending.empty()) {
          Token a = pending.back();
          pending.pop_back();
          if (a.text == "(") {
            ++depth;
          } else if (a.text == ")") {
            if (depth == 0) {
              rparen = a;
              closed = true;
              break;
            }
            --depth;
          } else if (a.text == "," && depth == 0
                     && !(macro->variadic && args.size() == macro->params.size())) {
            args.emplace_back();
            continue;
          }
          // Nested parentheses and inner commas belong to the current argument.
          args.back().push_back(a);
        }
        if (!closed)
          return fail(t.line, "unterminated argument list invoking macro \"" + std::string(t.text) + "\"");
        // "f()" for a macro with no parameters yields one empty argument; it is dropped so the
        // count is 0.
        if (macro->params.empty() && args.size() == 1 && args[0].empty()) args.clear();
        // A variadic macro called with no variadic part, such as F(1) for F(a, ...), gets an empty
        // __VA_ARGS__.
        if (macro->variadic && args.size() + 1 == macro->params.size()) args.emplace_back();
        if (args.size() != macro->params.size()) {
          return fail(t.line, "macro \"" + std::string(t.text) + "\" expects "
                                  + std::to_string(macro->params.size()) + " arguments, but "
                                  + std::to_string(args.size()) + " given");
        }
        // Each argument is fully expanded on its own first; the raw args are still passed for '#'
        // and '##', which use the text as written.
        std::vector<std::vector<Token>> expanded(args.size());
        for (size_t a = 0; a < args.size(); ++a) {
          if (!expandList(args[a], expanded[a])) return false;
        }
        // The result is hidden from whatever hides both the macro name and the closing
        // parenthesis, plus the macro itself.
        if (!substitute(*macro, args, expanded, t, with(intersect(t.hideset, rparen.hideset), name),
                        expansion)) {
          return false;
        }
      }
      // Counts the work still pending, so expansions that keep producing more tokens fail here
      // before they reach the output.
      if (pending.size() + expansion.size() > kMaxOutputTokens) {
        return fail(t.line, "macro expansion is too large");
      }
      pending.insert(pending.end(), expansion.rbegin(), expansion.rend());
    }
    return true;
  }

  // Returns -1 for object-like macros and non-identifiers. The index matches the position in args,
  // and "__VA_ARGS__" matches the last parameter of a variadic macro.
  int paramIndex(const Macro& m, const Token& t) const {
    if (!m.function_like || t.kind != Kind::kIdentifier) return -1;
    for (size_t p = 0; p < m.params.size(); ++p) {
      if (m.params[p] == t.text) return static_cast<int>(p);
    }
    return -1;
  }

  // Replaces the parameters of macro's body; every result token stands on the invocation's line and gets
  // hideset added.
  bool substitute(const Macro& m, const std::vector<std::vector<Token>>& args,
                  const std::vector<std::vector<Token>>& expanded, const Token& invocation, uint32_t hideset,
                  std::vector<Token>& out) {
    const std::vector<Token>& body = m.body;
    // Only tokens appended by this call are fixed up at the end.
    const size_t first = out.size();
    for (size_t j = 0; j < body.size(); ++j) {
      const Token& tok = body[j];
      // Only function-like macros stringize; in an object-like body '#' is copied as a plain
      // token.
      if (m.function_like && tok.text == "#") {  // the define checked that a parameter follows
        out.push_back(stringize(args[static_cast<size_t>(paramIndex(m, body[j + 1]))], tok));
        ++j;
        continue;
      }
      // The right operand's first token is pasted onto the last token produced so far and the rest
      // is appended. An empty right argument adds nothing; when nothing has been produced yet, the
      // right operand stands alone.
      if (tok.text == "##") {  // the define checked that tokens stand on both sides
        const Token& rhs = body[j + 1];
        const int p = paramIndex(m, rhs);
        ++j;
        if (p >= 0) {
          const std::vector<Token>& arg = args[static_cast<size_t>(p)];
          if (arg.empty()) continue;
          if (out.size() == first) {
            out.insert(out.end(), arg.begin(), arg.end());
            continue;
          }
          if (!paste(out.back(), arg.front(), invocation.line)) return false;
          out.insert(out.end(), arg.begin() + 1, arg.end());
        } else if (out.size() == first) {
          out.push_back(rhs);
        } else if (!paste(out.back(), rhs, invocation.line)) {
          return false;
        }
        continue;
      }
      const int p = paramIndex(m, tok);
      if (p >= 0) {
        const size_t index = static_cast<size_t>(p);
        // Example: with "#define CAT(a,b) a##b" and "#define X 1", CAT(X, 2) yields "X2", not
        // "12", because the raw argument is used.
        if (j + 1 < body.size() && body[j + 1].text == "##") {
          // The operand of '##' is the argument as written. An empty one is a placemarker: the right
          // operand then stands alone.
          if (args[index].empty()) {
            const Token& rhs = body[j + 2];
            const int q = paramIndex(m, rhs);
            if (q >= 0) {
              const std::vector<Token>& rhs_arg = args[static_cast<size_t>(q)];
              out.insert(out.end(), rhs_arg.begin(), rhs_arg.end());
            } else {
              out.push_back(rhs);
            }
            // Skips both '##' and its right operand, so CAT(, y) gives just y.
            j += 2;
          } else {
            out.insert(out.end(), args[index].begin(), args[index].end());
          }
          continue;
        }
        // Any other use of a parameter gets the fully expanded argument.
        out.insert(out.end(), expanded[index].begin(), expanded[index].end());
        continue;
      }
      out.push_back(tok);
    }
    for (size_t k = first; k < out.size(); ++k) {
      // All result tokens sit on the invocation's line, so writeText keeps an expansion on the
      // line where it was invoked.
      out[k].line = invocation.line;
      out[k].bol = false;
      out[k].hideset = unite(out[k].hideset, hideset);
    }
    // The first token inherits the invocation's spacing, so stringizing an argument that holds
    // this expansion spaces it as in the source.
    if (out.size() > first) out[first].space_before = invocation.space_before;
    return true;
  }

  // Tokens are joined with one space wherever the source had whitespace or a comment before them.
  // Quotes and backslashes are escaped only inside literal tokens: the argument a "x\n" becomes "a
  // \"x\\n\"".
  Token stringize(const std::vector<Token>& arg, const Token& hash) {
    std::string text = "\"";
    for (size_t k = 0; k < arg.size(); ++k) {
      if (k > 0 && arg[k].space_before) text += ' ';
      if (arg[k].kind == Kind::kString) {
        for (char c : arg[k].text) {
          if (c == '"' || c == '\\') text += '\\';
          text += c;
        }
      } else {
        text += arg[k].text;
      }
    }
    text += '"';
    // Copies the '#' token for its line and spacing; substitute later overwrites line and hideset.
    Token t = hash;
    t.text = store(std::move(text));
    t.kind = Kind::kString;
    return t;
  }

  // Joins lhs and rhs into lhs; the result must be one token.
  bool paste(Token& lhs, const Token& rhs, int line) {
    // The joined text is tokenized again and must form exactly one token covering all of it. "+"
    // and "=" give "+=". "+" and "-" give two tokens and fail, and "/" with "/" gives a line
    // comment with no token, which also fails.
    const std::string joined = std::string(lhs.text) + std::string(rhs.text);
    const std::string_view stored = store(joined);
    std::vector<Token> pieces;
    PreprocessError ignored;
    if (!tokenize(stored, pieces, &ignored) || pieces.size() != 1 || pieces[0].text.size() != stored.size()) {
      return fail(line, "pasting \"" + std::string(lhs.text) + "\" and \"" + std::string(rhs.text)
                            + "\" does not give a valid preprocessing token");
    }
    lhs.text = stored;
    lhs.kind = pieces[0].kind;
    // The pasted token is hidden only from macros that hide both operands.
    lhs.hideset = intersect(lhs.hideset, rhs.hideset);
    return true;
  }

  // ---- directives ----

  bool directive(const std::vector<Token>& d, int line) {
    if (d.empty()) return true;  // the null directive
    const std::string_view name = d[0].text;
    if (name == "if" || name == "ifdef" || name == "ifndef") {
      // Nested in an inactive region, the condition is not evaluated (so errors in it are
      // ignored), and the group can never become active.
      if (!active()) {
        conditionals_.push_back({line, false, true, false, false});
        return true;
      }
      bool value = false;
      if (name == "if") {
        if (!evaluate(d, line, value)) return false;
      } else {
        // Tokens after the macro name are ignored.
        if (d.size() < 2 || d[1].kind != Kind::kIdentifier) {
          return fail(line, "#" + std::string(name) + " needs a macro name");
        }
        // True for #ifdef of a defined name or #ifndef of an undefined one.
        value = (findMacro(d[1].text) != nullptr) == (name == "ifdef");
      }
      // any_taken starts as the first branch's value, so a taken #if keeps every later #elif and
      // #else off.
      conditionals_.push_back({line, true, value, value, false});
      return true;
    }
    if (name == "elif") {
      if (conditionals_.empty()) return fail(line, "#elif without #if");
      Conditional& c = conditionals_.back();
      if (c.seen_else) return fail(line, "#elif after #else");
      // The condition is evaluated only when it could be chosen, so an invalid expression in a
      // skipped #elif raises no error.
      if (c.parent_active && !c.any_taken) {
        bool value = false;
        if (!evaluate(d, line, value)) return false;
        c.active = value;
        c.any_taken = value;
      } else {
        c.active = false;
      }
      return true;
    }
    if (name == "else") {
      if (conditionals_.empty()) return fail(line, "#else without #if");
      Conditional& c = conditionals_.back();
      if (c.seen_else) return fail(line, "#else after #else");
      // The #else branch runs only if the group's parent is active and no earlier branch ran.
      c.active = c.parent_active && !c.any_taken;
      c.any_taken = true;
      c.seen_else = true;
      return true;
    }
    if (name == "endif") {
      if (conditionals_.empty()) return fail(line, "#endif without #if");
      conditionals_.pop_back();
      return true;
    }
    // Directives below, and unknown ones, are skipped inside inactive regions.
    if (!active()) return true;
    if (name == "define") return define(d, line);
    if (name == "undef") {
      if (d.size() < 2 || d[1].kind != Kind::kIdentifier) return fail(line, "#undef needs a macro name");
      // Undefining a name that is not defined does nothing.
      macros_.erase(d[1].text);
      return true;
    }
    if (name == "error") {
      // The message is #error followed by the line's tokens, each after one space; processing
      // stops here.
      std::string message = "#error";
      for (size_t k = 1; k < d.size(); ++k) {
        message += ' ';
        message += d[k].text;
      }
      return fail(line, message);
    }
    if (name == "include") return fail(line, "#include: no include files are available");
    return true;  // #version, #extension, #pragma, #line and the rest are dropped
  }

  // A macro is function-like only when '(' follows the name with no space before it, so "#define F
  // (x)" is object-like with body "(x)".
  bool define(const std::vector<Token>& d, int line) {
    if (d.size() < 2) return fail(line, "#define needs a macro name");
    if (d[1].kind != Kind::kIdentifier) return fail(line, "macro names must be identifiers");
    if (d[1].text == "defined") return fail(line, "\"defined\" cannot be used as a macro name");
    Macro m;
    size_t k = 2;
    if (k < d.size() && d[k].text == "(" && !d[k].space_before) {
      m.function_like = true;
      ++k;
      const std::string name(d[1].text);
      if (k < d.size() && d[k].text == ")") {
        ++k;
      } else {
        // Parameters and separators alternate. After "..." only ')' is accepted, and "__VA_ARGS__"
        // cannot be named as a parameter.
        for (;;) {
          if (k >= d.size())
            return fail(line, "unterminated parameter list in the definition of \"" + name + "\"");
          const Token& p = d[k++];
          if (p.text == "...") {
            m.variadic = true;
            m.params.push_back("__VA_ARGS__");
          } else if (p.kind == Kind::kIdentifier && p.text != "__VA_ARGS__") {
            if (std::find(m.params.begin(), m.params.end(), p.text) != m.params.end()) {
              return fail(line, "duplicate macro parameter \"" + std::string(p.text) + "\"");
            }
            m.params.push_back(p.text);
          } else {
            return fail(line, "invalid parameter list in the definition of \"" + name + "\"");
          }
          if (k >= d.size())
            return fail(line, "unterminated parameter list in the definition of \"" + name + "\"");
          const Token& separator = d[k++];
          if (separator.text == ")") break;
          if (separator.text != "," || m.variadic) {
            return fail(line, "invalid parameter list in the definition of \"" + name + "\"");
          }
        }
      }
    }
    // The body is the rest of the logical line.
    m.body.assign(d.begin() + static_cast<std::ptrdiff_t>(k), d.end());
    for (Token& t : m.body) {
      t.hideset = 0;
      t.bol = false;
    }
    // Rejecting '##' at either end lets substitute read body[j + 1] after any '##' without a
    // bounds check.
    if (!m.body.empty() && (m.body.front().text == "##" || m.body.back().text == "##")) {
      return fail(line, "'##' cannot appear at either end of a macro expansion");
    }
    if (m.function_like) {
      for (size_t j = 0; j < m.body.size(); ++j) {
        // This check lets substitute assume a parameter after every '#' in a function-like body.
        if (m.body[j].text == "#" && (j + 1 == m.body.size() || paramIndex(m, m.body[j + 1]) < 0)) {
          return fail(line, "'#' is not followed by a macro parameter");
        }
      }
    }
    // A redefinition replaces the old macro without complaint. The key views the source text,
    // which outlives the map.
    macros_[d[1].text] = std::move(m);
    return true;
  }

  // ---- #if expressions ----

  bool evaluate(const std::vector<Token>& d, int line, bool& out_value) {
    // "defined NAME" and "defined ( NAME )" are decided before expansion.
    std::vector<Token> resolved;
    // d[0] is the directive name; "defined" operands are resolved before expansion, so the names
    // they test are never expanded.
    for (size_t k = 1; k < d.size(); ++k) {
      if (d[k].text != "defined") {
        resolved.push_back(d[k]);
        continue;
      }
      size_t at = k + 1;
      const bool paren = at < d.size() && d[at].text == "(";
      if (paren) ++at;
      if (at >= d.size() || d[at].kind != Kind::kIdentifier) {
        return fail(line, "operator \"defined\" requires an identifier");
      }
      if (paren && (at + 1 >= d.size() || d[at + 1].text != ")")) {
        return fail(line, "missing ')' after \"defined\"");
      }
      // The replacement number token keeps the position and spacing of "defined".
      Token value = d[k];
      value.kind = Kind::kNumber;
      value.text = findMacro(d[at].text) != nullptr ? "1" : "0";
      resolved.push_back(value);
      // Moves past the name or the closing ')'; the loop's ++k then goes to the next token.
      k = paren ? at + 1 : at;
    }
    std::vector<Token> expanded;
    if (!expandList(resolved, expanded)) return false;
    if (expanded.empty()) return fail(line, "#if with no expression");
    ExpressionParser parser{expanded, 0, line, this};
    int64_t value = 0;
    if (!parser.conditional(true, value)) return false;
    // Everything must be consumed: "1 2" fails at the "2".
    if (parser.pos != expanded.size()) {
      return fail(line, "unexpected \"" + std::string(expanded[parser.pos].text) + "\" in #if expression");
    }
    out_value = value != 0;
    return true;
  }

  // Recursive descent over the C operator precedence; live = false parses without evaluating (the
  // untaken side of &&, || and ?:), so a division by zero there is no error.
  struct ExpressionParser {
    // A view of evaluate's expanded tokens; the parser lives only inside evaluate.
    const std::vector<Token>& tokens;
    size_t pos;
    int line;
    Preprocessor* pp;

    bool at(std::string_view s) const { return pos < tokens.size() && tokens[pos].text == s; }
    bool fail(const std::string& message) { return pp->fail(line, message); }

    // Right-associative by recursion. Both arms are always parsed but only the chosen one is live,
    // so "1 ? 2 : 1/0" gives 2 without an error.
    bool conditional(bool live, int64_t& v) {
      if (!logicalOr(live, v)) return false;
      if (!at("?")) return true;
      ++pos;
      int64_t a = 0;
      int64_t b = 0;
      if (!conditional(live && v != 0, a)) return false;
      if (!at(":")) return fail("missing ':' in #if expression");
      ++pos;
      if (!conditional(live && v == 0, b)) return false;
      v = v != 0 ? a : b;
      return true;
    }
    // The result is normalized to 0 or 1, and the right side is live only when the left is 0.
    bool logicalOr(bool live, int64_t& v) {
      if (!logicalAnd(live, v)) return false;
      while (at("||")) {
        ++pos;
        int64_t r = 0;
        if (!logicalAnd(live && v == 0, r)) return false;
        v = (v != 0 || r != 0) ? 1 : 0;
      }
      return true;
    }
    // The right side is live only when the left is nonzero, so "0 && 1/0" gives 0 without an
    // error.
    bool logicalAnd(bool live, int64_t& v) {
      if (!binary(0, live, v)) return false;
      while (at("&&")) {
        ++pos;
        int64_t r = 0;
        if (!binary(0, live && v != 0, r)) return false;
        v = (v != 0 && r != 0) ? 1 : 0;
      }
      return true;
    }
    // Levels: | ^ & (== !=) (< > <= >=) (<< >>) (+ -) (* / %)
    bool binary(int level, bool live, int64_t& v) {
      // Rows are padded with empty strings, which the search skips. Level 8 stands for unary. The
      // loop folds left: "8 - 2 - 1" is (8 - 2) - 1 = 5.
      static constexpr std::string_view kLevels[][4] = {
          {"|"},        {"^"},      {"&"},          {"==", "!="}, {"<", ">", "<=", ">="},
          {"<<", ">>"}, {"+", "-"}, {"*", "/", "%"}};
      if (level == 8) return unary(live, v);
      if (!binary(level + 1, live, v)) return false;
      for (;;) {
        std::string_view op;
        for (std::string_view candidate : kLevels[level]) {
          // Tokens are whole punctuators and at() compares the full text, so a "<=" token never
          // matches "<".
          if (!candidate.empty() && at(candidate)) op = candidate;
        }
        if (op.empty()) return true;
        ++pos;
        int64_t r = 0;
        if (!binary(level + 1, live, r)) return false;
        // Shifts, +, - and * are done in unsigned arithmetic, so overflow wraps: INT64_MAX + 1
        // gives INT64_MIN. The shift count is taken mod 64, so "1 << 64" is 1.
        const uint64_t ul = static_cast<uint64_t>(v);
        const uint64_t ur = static_cast<uint64_t>(r);
        if (op == "|")
          v = v | r;
        else if (op == "^")
          v = v ^ r;
        else if (op == "&")
          v = v & r;
        else if (op == "==")
          v = v == r;
        else if (op == "!=")
          v = v != r;
        else if (op == "<")
          v = v < r;
        else if (op == ">")
          v = v > r;
        else if (op == "<=")
          v = v <= r;
        else if (op == ">=")
          v = v >= r;
        else if (op == "<<")
          v = static_cast<int64_t>(ul << (ur & 63));
        else if (op == ">>")
          v = v >> (ur & 63);
        else if (op == "+")
          v = static_cast<int64_t>(ul + ur);
        else if (op == "-")
          v = static_cast<int64_t>(ul - ur);
        else if (op == "*")
          v = static_cast<int64_t>(ul * ur);
        else {
          // Values are computed even when not live; live only decides whether a zero divisor or
          // INT64_MIN / -1 is an error or simply 0.
          if (r == 0 || (v == INT64_MIN && r == -1)) {
            if (live) return fail("division by zero in #if expression");
            v = 0;
          } else {
            v = op == "/" ? v / r : v % r;
          }
        }
      }
    }
    // Prefix operators recurse, so "- - 1" is 1, and "+" leaves the value unchanged.
    bool unary(bool live, int64_t& v) {
      if (pos >= tokens.size()) return fail("missing operand in #if expression");
      const Token& t = tokens[pos];
      if (t.text == "+" || t.text == "-" || t.text == "!" || t.text == "~") {
        ++pos;
        if (!unary(live, v)) return false;
        // Negating through uint64_t keeps -INT64_MIN defined; it wraps back to INT64_MIN.
        if (t.text == "-") v = static_cast<int64_t>(0 - static_cast<uint64_t>(v));
        if (t.text == "!") v = v == 0;
        if (t.text == "~") v = ~v;
        return true;
      }
      if (t.text == "(") {
        ++pos;
        if (!conditional(live, v)) return false;
        if (!at(")")) return fail("missing ')' in #if expression");
        ++pos;
        return true;
      }
      // The token is consumed before it is classified, so the error below reports it but pos is
      // already past it.
      ++pos;
      if (t.kind == Kind::kIdentifier) {
        v = t.text == "true" ? 1 : 0;  // any other name left after expansion is 0
        return true;
      }
      // Float literals fail in number(), because '.' is not a digit.
      if (t.kind == Kind::kNumber) return number(t.text, v);
      return fail("unexpected \"" + std::string(t.text) + "\" in #if expression");
    }
    bool number(std::string_view text, int64_t& v) {
      // Suffixes u, U, l and L are stripped from the end in any order and count, so "10uL" reads
      // as 10.
      std::string_view digits = text;
      while (
          !digits.empty()
          && (digits.back() == 'u' || digits.back() == 'U' || digits.back() == 'l' || digits.back() == 'L')) {
        digits.remove_suffix(1);
      }
      int base = 10;
      // "0x" needs at least one digit after it to count as hex. A lone "0x" falls to base 8, where
      // 'x' is not a digit and fails; "017" is 15, "0x1F" is 31.
      if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
      } else if (digits.size() > 1 && digits[0] == '0') {
        base = 8;
        digits.remove_prefix(1);
      }
      uint64_t value = 0;
      for (char c : digits) {
        int d = 0;
        if (c >= '0' && c <= '9')
          d = c - '0';
        else if (c >= 'a' && c <= 'f')
          d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
          d = c - 'A' + 10;
        else
          d = 99;
        if (d >= base) return fail("invalid integer \"" + std::string(text) + "\" in #if expression");
        // Values past 64 bits wrap without an error.
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
      }
      v = static_cast<int64_t>(value);
      return true;
    }
  };

  // ---- output ----

  void writeText(std::string* out_text) const {
    std::string text;
    size_t size = 0;
    for (const Token& t : output_) size += t.text.size() + 1;
    // The estimate covers each token plus one separator, and one newline per line up to the last
    // token's line.
    text.reserve(size + static_cast<size_t>(output_.empty() ? 0 : output_.back().line));
    int line = 1;
    bool line_has_token = false;
    for (const Token& t : output_) {
      if (t.line > line) {
        text.append(static_cast<size_t>(t.line - line), '\n');
        line = t.line;
        line_has_token = false;
      }
      if (line_has_token) text += ' ';
      text += t.text;
      line_has_token = true;
    }
    *out_text = std::move(text);
  }

  PreprocessError* err_;
  // Keys view the source text or arena strings, which outlive the map.
  std::unordered_map<std::string_view, Macro> macros_;
  std::unordered_map<std::string_view, uint32_t> name_ids_;
  std::vector<std::vector<uint32_t>> hidesets_;  // [0] is the empty set
  // An ordered map, since std::hash has no specialization for vectors; it maps each set to its id.
  std::map<std::vector<uint32_t>, uint32_t> hideset_ids_;
  std::unordered_map<uint64_t, uint32_t> union_cache_;
  std::unordered_map<uint32_t, uint32_t>
      singletons_;                 // name id -> hide set {name}  // (a << 32 | b) -> a united with b
  std::deque<std::string> arena_;  // texts made by '#' and '##'; a deque keeps them in place
  // The stack of open #if groups, innermost last; run() reports any left open.
  std::vector<Conditional> conditionals_;
  // Every expanded token of active text, in order; writeText turns it into the result.
  std::vector<Token> output_;
};

}  // namespace

// A fresh Preprocessor per call, so no macros carry over between sources. out_text is written only
// on success, and out_error only on failure when it is non-null.
bool preprocess(std::string_view source, std::string* out_text, PreprocessError* out_error) {
  PreprocessError error;
  Preprocessor pp(&error);
  std::string text;
  if (!pp.run(source, &text)) {
    if (out_error != nullptr) *out_error = std::move(error);
    return false;
  }
  *out_text = std::move(text);
  return true;
}

}  // namespace tarvi::shaderpp
