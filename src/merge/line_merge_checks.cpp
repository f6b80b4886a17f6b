#include "merge/line_merge_checks.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>

#include "codecs/json_equality.h"
#include "codecs/tree_codecs.h"
#include "common/json.h"
#include "common/utf8.h"
#include "merge/structured_merge.h"

namespace rerev::merge {
namespace {

bool same(const json::Value* a, const json::Value* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return codecs::sameValue(*a, *b);
}

const json::Value* member(const json::Value* v, const std::string& key) {
  if (v == nullptr || !v->is_object()) return nullptr;
  auto it = v->find(key);
  return it == v->end() ? nullptr : &*it;
}

bool whereNotFit(const json::Value* m, const json::Value* b, const json::Value* o, const json::Value* t,
                 std::string& path) {
  // Tables are followed key by key, so that the answer names the value that moved.
  if (m != nullptr && o != nullptr && t != nullptr && m->is_object() && o->is_object() && t->is_object() &&
      (b == nullptr || b->is_object())) {
    std::set<std::string> keys;
    for (const json::Value* v : {m, o, t}) {
      for (auto it = v->begin(); it != v->end(); ++it) keys.insert(it.key());
    }
    for (const auto& k : keys) {
      const size_t at = path.size();
      path += "/" + k;
      if (whereNotFit(member(m, k), member(b, k), member(o, k), member(t, k), path)) return true;
      path.resize(at);
    }
    return false;
  }
  if (same(o, t)) return !same(m, o);
  if (same(b, o)) return !same(m, t);
  if (same(b, t)) return !same(m, o);
  if (same(m, o) || same(m, t)) return false;
  if (m != nullptr && o != nullptr && t != nullptr) {
    auto both = deepThreeWayMerge(b != nullptr ? *b : json::Value(nullptr), *o, *t);
    if (both && codecs::sameValue(*m, *both)) return false;
  }
  return true;
}

// A line of three dashes (alone or before a blank) or three dots at its start ends a
// YAML document wherever it stands, even inside a block scalar.
bool marksDocument(std::string_view line) {
  if (!line.starts_with("---") && !line.starts_with("...")) return false;
  return line.size() == 3 || line[3] == ' ' || line[3] == '\t' || line[3] == '\r' || line[3] == '\n';
}

// Whether a piece of a stream holds no document: blanks and comments only.
bool holdsNoDocument(std::string_view piece) {
  size_t i = 0;
  while (i < piece.size()) {
    size_t end = piece.find('\n', i);
    if (end == std::string_view::npos) end = piece.size();
    std::string_view line = piece.substr(i, end - i);
    size_t first = line.find_first_not_of(" \t\r");
    if (first != std::string_view::npos && line[first] != '#' && !line.starts_with("...")) {
      if (!(line.starts_with("---") && line.find_first_not_of(" \t\r", 3) == std::string_view::npos)) return false;
    }
    i = end + 1;
  }
  return true;
}

// Whether a piece of a stream holds directives ("%YAML 1.2", "%TAG ...") and otherwise
// blanks and comments only: the directives of the document that follows.
bool holdsOnlyDirectives(std::string_view piece) {
  bool directive = false;
  for (size_t i = 0; i < piece.size();) {
    size_t end = piece.find('\n', i);
    if (end == std::string_view::npos) end = piece.size();
    std::string_view line = piece.substr(i, end - i);
    size_t first = line.find_first_not_of(" \t\r");
    if (!line.empty() && line[0] == '%') {
      directive = true;
    } else if (first != std::string_view::npos && line[first] != '#') {
      return false;
    }
    i = end + 1;
  }
  return directive;
}

// The line of `text` that starts at `i`, without its line feed; `i` moves past it.
std::string_view takeLine(std::string_view text, size_t& i) {
  size_t end = text.find('\n', i);
  if (end == std::string_view::npos) end = text.size();
  const std::string_view line = text.substr(i, end - i);
  i = end + 1;
  return line;
}

bool readYamlStream(std::string_view text, json::Value* into) {
  *into = json::Value::array();
  std::vector<size_t> starts{0};
  for (size_t i = 0; i < text.size();) {
    size_t end = text.find('\n', i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(i, end - i);
    if (marksDocument(line)) {
      if (line.starts_with("...")) {
        // A document's end marker is its own last line; directives may follow it.
        if (end < text.size()) starts.push_back(end + 1);
      } else if (i > 0 && !holdsOnlyDirectives(text.substr(starts.back(), i - starts.back()))) {
        // Directives belong to the document after them.
        starts.push_back(i);
      }
    }
    i = end + 1;
  }
  starts.push_back(text.size());
  for (size_t k = 0; k + 1 < starts.size(); ++k) {
    std::string_view piece = text.substr(starts[k], starts[k + 1] - starts[k]);
    if (holdsNoDocument(piece)) continue;
    std::string lost;
    auto doc = codecs::decodeYaml(piece, &lost);
    if (!doc) return false;
    into->push_back(std::move(*doc));
  }
  return true;
}

// The text of a quoted key between its quotes as the reader holds it, its escapes
// decoded: JSON's, a TOML basic string's and a YAML double-quoted text's share them
// ("\u0078" is "x"). Escapes that do not decode so leave the text as written.
std::string decodedEscapes(std::string_view inner) {
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  auto v = json::parse("\"" + std::string(inner) + "\"");
  if (v && v->is_string()) return v->get<std::string>();
  return std::string(inner);
}

// Keys repeated in one JSON object, by path. Keys are compared as the reader holds
// them: "x" and "\u0078" are one key.
void jsonKeysTwice(std::string_view t, std::set<std::string>& out) {
  struct Frame {
    bool object = false;
    std::string path;
    std::set<std::string> keys;
    size_t index = 0;
    bool expectKey = false;
  };
  std::vector<Frame> stack;
  std::string lastKey;
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '"') {
      size_t end = i + 1;
      while (end < t.size() && t[end] != '"') end += t[end] == '\\' ? 2 : 1;
      end = std::min(end, t.size());
      std::string_view s = t.substr(i + 1, end - i - 1);
      i = end;
      if (!stack.empty() && stack.back().object && stack.back().expectKey) {
        Frame& f = stack.back();
        f.expectKey = false;
        lastKey = decodedEscapes(s);
        if (!f.keys.insert(lastKey).second) out.insert(f.path + "/" + lastKey);
      }
    } else if (c == '{' || c == '[') {
      std::string path;
      if (!stack.empty()) {
        const Frame& up = stack.back();
        path = up.path + "/" + (up.object ? lastKey : std::to_string(up.index));
      }
      stack.push_back(Frame{c == '{', std::move(path), {}, 0, c == '{'});
    } else if (c == '}' || c == ']') {
      if (!stack.empty()) stack.pop_back();
    } else if (c == ',' && !stack.empty()) {
      if (stack.back().object) {
        stack.back().expectKey = true;
      } else {
        ++stack.back().index;
      }
    }
  }
}

std::string_view trimmedBlanks(std::string_view s) {
  size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

// The change in bracket depth over a line of TOML or flow YAML, strings and comments
// left out.
int bracketDelta(std::string_view s) {
  int d = 0;
  char quote = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quote != 0) {
      if (c == '\\' && quote == '"') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#') {
      break;
    } else if (c == '[' || c == '{') {
      ++d;
    } else if (c == ']' || c == '}') {
      --d;
    }
  }
  return d;
}

size_t countOf(std::string_view s, std::string_view what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string_view::npos; at = s.find(what, at + what.size())) ++n;
  return n;
}

// A TOML key or table name as a path: its dotted parts as segments, blanks around them
// left out, a quoted part by its text (a basic string's escapes decoded), so that x,
// "x" and 'x' are the one key they are to the reader.
std::string slashedKey(std::string_view dotted) {
  std::string p;
  for (size_t i = 0; i < dotted.size(); ++i) {
    const char c = dotted[i];
    if (c == '"' || c == '\'') {
      size_t close = i + 1;
      while (close < dotted.size() && dotted[close] != c) close += c == '"' && dotted[close] == '\\' ? 2 : 1;
      close = std::min(close, dotted.size());
      std::string_view inner = dotted.substr(i + 1, close - i - 1);
      p += c == '"' ? decodedEscapes(inner) : std::string(inner);
      i = close;
    } else if (c != ' ' && c != '\t') {
      p += c == '.' ? '/' : c;
    }
  }
  return p;
}

// Keys repeated in one TOML table, and table headers repeated, by path.
void tomlKeysTwice(std::string_view text, std::set<std::string>& out) {
  std::set<std::string> seen;
  std::string table;
  size_t arrayTables = 0;
  // Each array of tables by name, with its latest entry: a table below one ("[a.b]" after
  // "[[a]]") is that entry's.
  std::map<std::string, size_t> arrays;
  auto inArray = [&](const std::string& name) {
    for (size_t cut = name.rfind('/'); cut != std::string::npos && cut > 0; cut = name.rfind('/', cut - 1)) {
      auto it = arrays.find(name.substr(0, cut));
      if (it != arrays.end()) return it->first + "/" + std::to_string(it->second) + name.substr(cut);
    }
    return name;
  };
  std::string_view inString;  // the delimiter of a multi-line string the line is in
  int depth = 0;              // of a multi-line array or inline table
  size_t i = 0;
  while (i < text.size()) {
    const std::string_view line = takeLine(text, i);
    if (!inString.empty()) {
      if (countOf(line, inString) % 2 == 1) inString = {};
      continue;
    }
    if (depth > 0) {
      depth += bracketDelta(line);
      continue;
    }
    std::string_view t = trimmedBlanks(line);
    if (t.empty() || t[0] == '#') continue;
    if (t.starts_with("[[")) {
      size_t close = t.find("]]");
      std::string name = inArray(slashedKey(t.substr(2, close == std::string_view::npos ? t.size() - 2 : close - 2)));
      arrays[name] = arrayTables;
      table = name + "/" + std::to_string(arrayTables++);
      continue;
    }
    if (t[0] == '[') {
      size_t close = t.find(']');
      table = inArray(slashedKey(t.substr(1, close == std::string_view::npos ? t.size() - 1 : close - 1)));
      if (!seen.insert("[" + table + "]").second) out.insert("/" + table);
      continue;
    }
    size_t eq = std::string_view::npos;
    char quote = 0;
    for (size_t k = 0; k < t.size(); ++k) {
      if (quote != 0) {
        if (t[k] == quote) quote = 0;
      } else if (t[k] == '"' || t[k] == '\'') {
        quote = t[k];
      } else if (t[k] == '=') {
        eq = k;
        break;
      }
    }
    if (eq == std::string_view::npos) continue;
    std::string path = "/" + (table.empty() ? "" : table + "/") + slashedKey(trimmedBlanks(t.substr(0, eq)));
    if (!seen.insert(path).second) out.insert(path);
    std::string_view value = t.substr(eq + 1);
    for (std::string_view delim : {std::string_view("\"\"\""), std::string_view("'''")}) {
      if (countOf(value, delim) % 2 == 1) inString = delim;
    }
    if (inString.empty()) depth = std::max(0, bracketDelta(value));
  }
}

// A YAML key as its mapping holds it: a quoted key by its text (a single-quoted one with
// '' as ', a double-quoted one with its escapes decoded), which is the plain key of the
// same text where that plain key reads as a text too ("x" is x, "1" is not 1).
std::string yamlKeyName(std::string_view written) {
  if (written.size() < 2 || (written.front() != '"' && written.front() != '\'')) return std::string(written);
  std::string_view inner = written.substr(1, written.size() - 2);
  std::string text;
  if (written.front() == '"') {
    text = decodedEscapes(inner);
  } else {
    for (size_t i = 0; i < inner.size(); ++i) {
      text += inner[i];
      if (inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'') ++i;
    }
  }
  std::string lower;
  for (char c : text) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  // The core schema's plain words that are not texts (the reader's: yes and on are texts).
  static constexpr std::string_view kNotTexts[] = {"true", "false", "null"};
  const bool readsAsText =
      !text.empty() && ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z') || text[0] == '_') &&
      text.find_first_of(":#\n\t") == std::string::npos && text.back() != ' ' &&
      std::find(std::begin(kNotTexts), std::end(kNotTexts), lower) == std::end(kNotTexts);
  return readsAsText ? text : std::string(written);
}

// Keys repeated in one YAML block mapping, by path: a key's mapping is told by its
// indentation, each sequence entry ("- ") is a mapping of its own, block scalars and
// flow collections that span lines are skipped, and "---" starts another document.
void yamlKeysTwice(std::string_view text, std::set<std::string>& out) {
  struct Frame {
    size_t col;
    std::string path;
    bool entry;
    size_t entries = 0;
  };
  std::vector<Frame> stack;
  std::set<std::string> seen;
  size_t document = 1, rootEntries = 0;
  size_t blockAbove = std::string_view::npos;  // in a block scalar: lines indented past this
  int depth = 0;
  size_t i = 0;
  while (i < text.size()) {
    const std::string_view line = takeLine(text, i);
    const size_t col = line.find_first_not_of(' ');
    if (col == std::string_view::npos || trimmedBlanks(line).empty()) continue;
    if (blockAbove != std::string_view::npos) {
      if (col > blockAbove) continue;
      blockAbove = std::string_view::npos;
    }
    if (depth > 0) {
      depth += bracketDelta(line);
      continue;
    }
    if (line[col] == '#' || (col == 0 && line[0] == '%')) continue;
    if (marksDocument(line)) {
      stack.clear();
      seen.clear();
      rootEntries = 0;
      ++document;
      continue;
    }
    auto blankAt = [&](size_t k) { return k >= line.size() || line[k] == ' ' || line[k] == '\t' || line[k] == '\r'; };
    size_t pos = col;
    while (pos < line.size() && line[pos] == '-' && blankAt(pos + 1)) {
      while (!stack.empty() && (stack.back().col > pos || (stack.back().col == pos && stack.back().entry))) {
        stack.pop_back();
      }
      size_t n = stack.empty() ? rootEntries++ : stack.back().entries++;
      std::string path = (stack.empty() ? std::string() : stack.back().path) + "/" + std::to_string(n);
      stack.push_back(Frame{pos, std::move(path), true});
      size_t next = line.find_first_not_of(" \t\r", pos + 1);
      pos = next == std::string_view::npos ? line.size() : next;
    }
    if (pos >= line.size()) continue;
    std::string_view rest = line.substr(pos);
    if (rest[0] == '|' || rest[0] == '>') {
      blockAbove = stack.empty() ? 0 : stack.back().col;
      continue;
    }
    // The key: quoted, or plain up to a colon that a blank or the line's end follows.
    size_t colon = std::string_view::npos;
    std::string_view key;
    if (rest[0] == '"' || rest[0] == '\'') {
      // The closing quote: not one escaped ("\"") or doubled ('').
      size_t close = 1;
      for (; close < rest.size(); ++close) {
        if (rest[0] == '"' && rest[close] == '\\') {
          ++close;
        } else if (rest[close] == rest[0]) {
          if (rest[0] == '\'' && close + 1 < rest.size() && rest[close + 1] == '\'') {
            ++close;
          } else {
            break;
          }
        }
      }
      if (close + 1 < rest.size() && rest[close + 1] == ':') {
        colon = close + 1;
        key = rest.substr(0, close + 1);
      }
    } else if (std::string_view("[{&*!?|>%@`#").find(rest[0]) == std::string_view::npos) {
      for (size_t k = 0; k < rest.size(); ++k) {
        if (rest[k] == ':' && (k + 1 == rest.size() || rest[k + 1] == ' ' || rest[k + 1] == '\t' ||
                               rest[k + 1] == '\r')) {
          colon = k;
          break;
        }
        if (rest[k] == '#' && k > 0 && rest[k - 1] == ' ') break;
      }
      if (colon != std::string_view::npos) key = trimmedBlanks(rest.substr(0, colon));
    }
    if (colon == std::string_view::npos) {
      depth = std::max(0, bracketDelta(rest));
      continue;
    }
    while (!stack.empty() && stack.back().col >= pos) stack.pop_back();
    std::string path = (stack.empty() ? std::string() : stack.back().path) + "/" + yamlKeyName(key);
    std::string id = path + (document > 1 ? " of document " + std::to_string(document) : "");
    if (!seen.insert(id).second) out.insert(id);
    stack.push_back(Frame{pos, std::move(path), false});
    std::string_view value = trimmedBlanks(rest.substr(colon + 1));
    if (!value.empty() && (value[0] == '|' || value[0] == '>')) {
      blockAbove = pos;
    } else if (!value.empty() && (value[0] == '[' || value[0] == '{')) {
      depth = std::max(0, bracketDelta(value));
    }
  }
}

// The format of a resolver whose documents the checks read ("" for none).
std::string_view checkedFormat(const std::string& resolver) {
  const StructuredResolver* r = findStructuredResolver(resolver);
  return r == nullptr ? std::string_view() : r->format;
}

std::set<std::string> keysTwice(const std::string& resolver, std::string_view text) {
  std::set<std::string> out;
  const std::string_view format = checkedFormat(resolver);
  if (format == "YAML") {
    yamlKeysTwice(text, out);
  } else if (format == "TOML") {
    tomlKeysTwice(text, out);
  } else if (format == "JSON") {
    jsonKeysTwice(text, out);
  }
  return out;
}

// The documents compared one by one when the texts hold as many (a base that holds none
// is an absent document to sides that hold one), else the streams as lists.
std::string whereDocumentsLeaveTheSides(const json::Value& m, const json::Value& b, const json::Value& o,
                                        const json::Value& t);

}  // namespace

std::string whereMergeLeavesTheSides(const json::Value* merged, const json::Value* base, const json::Value* ours,
                                     const json::Value* theirs) {
  std::string path;
  if (!whereNotFit(merged, base, ours, theirs, path)) return "";
  return path.empty() ? "/" : path;
}

bool readDocuments(const std::string& resolver, std::string_view text, json::Value* into) {
  // Bytes that are not UTF-8 are held to the bar the sides met, where they stood for U+FFFD.
  std::string replaced;
  if (!utf8::isValid(text)) {
    replaced = utf8::replaceInvalid(text);
    text = replaced;
  }
  const std::string_view format = checkedFormat(resolver);
  if (format == "YAML") return readYamlStream(text, into);
  json::Value doc;
  if (format == "TOML") {
    std::string lost;
    auto v = codecs::decodeToml(text, &lost);
    if (!v) return false;
    doc = std::move(*v);
  } else if (format == "JSON") {
    // The reader of the merge itself: a text the merge read (a lone surrogate escape
    // among its strings) is one the check reads. A blank text holds no document.
    *into = json::Value::array();
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return true;
    auto v = json::parseKeepingDigits(text);
    if (!v) return false;
    doc = std::move(*v);
  } else {
    return false;
  }
  *into = json::Value::array();
  into->push_back(std::move(doc));
  return true;
}

std::string byLinesMergeMovesValues(const std::string& resolver, std::string_view base, std::string_view ours,
                                    std::string_view theirs, std::string_view merged) {
  if (checkedFormat(resolver).empty()) return "";
  json::Value b, o, t, m;
  // The merge read every side: a side the check cannot read leaves the merge unchecked,
  // which is no merge to write.
  if (!readDocuments(resolver, base, &b) || !readDocuments(resolver, ours, &o) ||
      !readDocuments(resolver, theirs, &t)) {
    return "merged by lines, it cannot be checked against the sides' documents (a side does not read as one)";
  }
  // The read-back check reports a result that does not read.
  if (!readDocuments(resolver, merged, &m)) return "";
  std::string where = whereDocumentsLeaveTheSides(m, b, o, t);
  if (where.empty()) return "";
  return "merged by lines, it reads as another document than the merge of the sides' values (at " + where + ")";
}

std::string keyAddedTwice(const std::string& resolver, std::string_view base, std::string_view ours,
                          std::string_view theirs, std::string_view merged) {
  std::set<std::string> twice = keysTwice(resolver, merged);
  if (twice.empty()) return "";
  for (std::string_view side : {base, ours, theirs}) {
    for (const std::string& k : keysTwice(resolver, side)) twice.erase(k);
  }
  return twice.empty() ? "" : *twice.begin();
}

std::vector<int64_t> jointInsertAnchors(const std::vector<MergeOp>& ours, const std::vector<MergeOp>& theirs) {
  // The line merge takes blocks that differ only in the line feed after their last line
  // for one insert.
  auto text = [](const MergeOp& op) {
    std::string s = joinLines(op.addLines);
    if (s.ends_with('\n')) s.pop_back();
    return s;
  };
  std::map<int64_t, std::string> oursAt;
  for (const auto& op : ours) {
    if (op.kind == "insert") oursAt[op.start] += text(op) + "\n";
  }
  std::vector<int64_t> out;
  for (const auto& op : theirs) {
    if (op.kind != "insert") continue;
    auto it = oursAt.find(op.start);
    if (it != oursAt.end() && it->second != text(op) + "\n" && (out.empty() || out.back() != op.start)) {
      out.push_back(op.start);
    }
  }
  return out;
}

std::string joinedInsertsMisplaced(const std::string& resolver, const std::vector<MergeOp>& oursOps,
                                   const std::vector<MergeOp>& theirsOps, std::string_view base, std::string_view ours,
                                   std::string_view theirs, std::string_view merged) {
  if (checkedFormat(resolver).empty()) return "";
  auto anchors = jointInsertAnchors(oursOps, theirsOps);
  if (anchors.empty()) return "";
  const std::string place = anchors.front() == 0 ? "before line 1" : "after line " + std::to_string(anchors.front());
  const std::string joined = "both sides' lines inserted " + place + " of the base, joined, ";
  json::Value b, o, t, m;
  if (!readDocuments(resolver, merged, &m)) return joined + "do not read as a document";
  if (!readDocuments(resolver, base, &b) || !readDocuments(resolver, ours, &o) ||
      !readDocuments(resolver, theirs, &t)) {
    return joined + "cannot be checked against sides that do not read as documents";
  }
  std::string where = whereDocumentsLeaveTheSides(m, b, o, t);
  if (where.empty()) return "";
  return joined + "do not hold both sides' additions where they were made (at " + where + ")";
}

namespace {

std::string whereDocumentsLeaveTheSides(const json::Value& m, const json::Value& b, const json::Value& o,
                                        const json::Value& t) {
  if (m.size() == 1 && o.size() == 1 && t.size() == 1 && b.size() <= 1) {
    return whereMergeLeavesTheSides(&m[0], b.empty() ? nullptr : &b[0], &o[0], &t[0]);
  }
  if (m.size() == o.size() && m.size() == t.size() && m.size() == b.size()) {
    for (size_t i = 0; i < m.size(); ++i) {
      std::string where = whereMergeLeavesTheSides(&m[i], &b[i], &o[i], &t[i]);
      if (!where.empty()) return where + " of document " + std::to_string(i + 1);
    }
    return "";
  }
  // A side added or removed documents: the streams are compared whole, as lists.
  return whereMergeLeavesTheSides(&m, &b, &o, &t).empty() ? "" : "the stream's documents";
}

}  // namespace

}  // namespace rerev::merge
