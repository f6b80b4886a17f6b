#include "merge/line_merge_checks.h"

#include <nlohmann/json.hpp>

#include <map>
#include <set>

#include "codecs/json_equality.h"
#include "codecs/tree_codecs.h"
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

bool readYamlStream(std::string_view text, json::Value* into) {
  *into = json::Value::array();
  std::vector<size_t> starts{0};
  for (size_t i = 0; i < text.size();) {
    size_t end = text.find('\n', i);
    if (end == std::string_view::npos) end = text.size();
    if (i > 0 && marksDocument(text.substr(i, end - i))) starts.push_back(i);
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
  if (resolver == "yaml_object") return readYamlStream(text, into);
  json::Value doc;
  if (resolver == "toml_object") {
    std::string lost;
    auto v = codecs::decodeToml(text, &lost);
    if (!v) return false;
    doc = std::move(*v);
  } else if (resolver == "json_object" || resolver == "npm_package_lock_v3") {
    doc = json::Value::parse(text.begin(), text.end(), nullptr, false);
    if (doc.is_discarded()) return false;
  } else {
    return false;
  }
  *into = json::Value::array();
  into->push_back(std::move(doc));
  return true;
}

std::string byLinesMergeMovesValues(const std::string& resolver, std::string_view base, std::string_view ours,
                                    std::string_view theirs, std::string_view merged) {
  json::Value b, o, t, m;
  if (!readDocuments(resolver, base, &b) || !readDocuments(resolver, ours, &o) ||
      !readDocuments(resolver, theirs, &t) || !readDocuments(resolver, merged, &m)) {
    return "";
  }
  std::string where = whereDocumentsLeaveTheSides(m, b, o, t);
  if (where.empty()) return "";
  return "merged by lines, it reads as another document than the merge of the sides' values (at " + where + ")";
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
  if (resolver != "yaml_object" && resolver != "toml_object" && resolver != "json_object" &&
      resolver != "npm_package_lock_v3") {
    return "";
  }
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
