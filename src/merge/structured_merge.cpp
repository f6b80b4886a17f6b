#include "merge/structured_merge.h"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/propagate.h"
#include "common/text.h"
#include "common/json.h"
#include "common/json_writer.h"
#include "common/utf8.h"
#include "db/json_value.h"
#include "codecs/flat_json.h"
#include "codecs/json_equality.h"
#include "merge/list_merge.h"
#include "merge/settled_parts.h"
#include "codecs/semver.h"
#include "codecs/tree_codecs.h"

namespace rerev::merge {
namespace {

StructuredMergeError overlap(std::string message) {
  return StructuredMergeError{StructuredMergeFailure::kSourceOfTruthOverlap, Error(std::move(message))};
}

// A side that does not read: no document of the format, unless the reader declined a
// well-formed one for its size.
StructuredMergeError decodeError(Error e) {
  const StructuredMergeFailure reason = e.is(ErrorKind::kReaderLimit) ? StructuredMergeFailure::kOther : kNotInFormat;
  return StructuredMergeError{reason, std::move(e)};
}

StructuredMergeError encodeError(Error e) {
  return StructuredMergeError{StructuredMergeFailure::kOther, std::move(e)};
}

StructuredMergeError notReadBack(const char* format) {
  return StructuredMergeError{StructuredMergeFailure::kNotReadBack,
                              Error(std::string(format) + ": the merged document as written reads as another one")};
}

// Where the merge stands in the document, followed only when the caller wants to know
// which parts it settled (a value or list elements both sides changed).
class Trail {
 public:
  explicit Trail(SettledParts* out) : out_(out) {}

  // One step down for as long as it lives.
  class Step {
   public:
    Step(Trail& t, PathStep step) : t_(t) {
      if (t_.out_ != nullptr) t_.path_.push_back(step);
    }
    ~Step() {
      if (t_.out_ != nullptr) t_.path_.pop_back();
    }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

   private:
    Trail& t_;
  };
  Step key(std::string_view k) { return Step(*this, PathStep{k}); }
  Step element(size_t i) { return Step(*this, PathStep{{}, i, i + 1, true}); }

  void settled(const char* kept, const char* why) { settledAt(path_, kept, why); }
  void listSettled(const std::vector<ListRange>& dropped) {
    if (out_ == nullptr) return;
    for (const ListRange& r : dropped) {
      path_.push_back(PathStep{{}, r.begin, r.end, true});
      settledAt(path_, "theirs", kWhyIncoming);
      path_.pop_back();
    }
  }
  // Where the plan of a list goes, when anyone asks.
  std::vector<ListRange>* listDrops(std::vector<ListRange>& into) const { return out_ != nullptr ? &into : nullptr; }

 private:
  void settledAt(std::span<const PathStep> path, const char* kept, const char* why) {
    if (out_ != nullptr) out_->push_back(SettledPart{SettledPart::Unit::kKey, documentPath(path), kept, why});
  }

  SettledParts* out_;
  std::vector<PathStep> path_;
};

std::expected<json::Value, StructuredMergeError> mergeOwned(json::Value&& base, json::Value&& ours,
                                                            json::Value&& theirs, Trail& trail);

StructuredMergeError uncarried(const char* format, const char* side, const std::string& what) {
  return StructuredMergeError{kUncarriedContent, Error(std::string(format) + ": " + side + " holds " + what +
                                                       ", which a merged document cannot keep")};
}

// Sides this large together are read at once, ours and theirs each on a thread of its
// own: reading is most of a large document's merge, and the three readings share
// nothing. Below it a thread would cost more than it saves.
constexpr size_t kReadTogetherBytes = 256 * 1024;

// read(0), read(1) and read(2), at once when the sides are large; each writes only its
// own result, which the caller looks at once all three are done.
template <class Read>
void readSides(std::string_view base, std::string_view ours, std::string_view theirs, const Read& read) {
  std::thread helpers[2];
  if (base.size() + ours.size() + theirs.size() >= kReadTogetherBytes) {
    for (int i = 1; i < 3; ++i) {
      try {
        helpers[i - 1] = std::thread(read, i);
      } catch (const std::system_error&) {
        // No thread to be had: that side is read on this one, after the base.
      }
    }
  }
  read(0);
  for (int i = 1; i < 3; ++i) {
    if (helpers[i - 1].joinable()) {
      helpers[i - 1].join();
    } else {
      read(i);
    }
  }
}

// A thread joined when it goes out of scope, whichever way the call ends.
struct LetGo {
  std::thread thread;
  LetGo() = default;
  LetGo(const LetGo&) = delete;
  LetGo& operator=(const LetGo&) = delete;
  ~LetGo() {
    if (thread.joinable()) thread.join();
  }
};

// Every side is decoded before any is declined, so that a side that does not decode is
// reported as such whatever the others hold; the first side that does not, in the order
// base, ours, theirs, is the one reported.
// `writeBack`, when the format has one, writes the merged tree and reads it back in one
// (for YAML, a large document in pieces at once); otherwise `encode` and `decode` do.
using TreeWriteBack = Result<codecs::WrittenTree> (*)(const json::Value& v);

StructuredMergeResult resolveWith(const char* format, TreeDecoder decode, TreeEncoder encode, TreeWriteBack writeBack,
                                  std::string_view base, std::string_view ours, std::string_view theirs,
                                  SettledParts* settled) {
  const std::string_view texts[3] = {base, ours, theirs};
  std::string lost[3];
  std::array<std::optional<Result<json::Value>>, 3> trees;
  readSides(base, ours, theirs, [&](int i) { trees[i].emplace(decode(texts[i], &lost[i])); });
  for (const auto& tree : trees) {
    if (!*tree) return std::unexpected(decodeError(tree->error()));
  }
  const char* sides[3] = {"base", "ours", "theirs"};
  for (int i = 0; i < 3; ++i) {
    if (!lost[i].empty()) return std::unexpected(uncarried(format, sides[i], lost[i]));
  }
  Trail trail(settled);
  REREV_ASSIGN_OR_RETURN(auto merged,
                         mergeOwned(std::move(**trees[0]), std::move(**trees[1]), std::move(**trees[2]), trail));
  // What is left of the sides' trees (all of a side the merge took nothing from) is let
  // go beside the writing and reading back, which for a large document take as long.
  LetGo letGo;
  if (base.size() + ours.size() + theirs.size() >= kReadTogetherBytes) {
    try {
      letGo.thread = std::thread([sides = std::move(trees)]() mutable {
        for (auto& side : sides) side.reset();
      });
    } catch (const std::system_error&) {
      // No thread to be had: they go when this call ends.
    }
  }
  // What the writer put down must read back, with the same reader, as the merged tree:
  // a text it misspells would otherwise be a clean result that is another document.
  if (writeBack != nullptr) {
    auto written = writeBack(merged);
    if (!written) return std::unexpected(encodeError(written.error()));
    if (!written->readsBack) return std::unexpected(notReadBack(format));
    return std::move(written->text);
  }
  auto text = encode(merged);
  if (!text) return std::unexpected(encodeError(text.error()));
  std::string lostAgain;
  auto again = decode(*text, &lostAgain);
  if (!again || !lostAgain.empty() || !codecs::sameValue(*again, merged)) return std::unexpected(notReadBack(format));
  return *text;
}

// The JSON resolver's merge. Each side is read once into a flat tree; values are
// compared by hash before any walk, and the merged value is written while it is being
// decided, straight from the sides' trees, so no merged tree is built. It gives the
// text that the generic merge of json::Value trees followed by json::encodeIndent gives.
using Ref = codecs::FlatJson::Ref;

StructuredMergeError keyConflict(const char* kind, std::string_view key) {
  return overlap(std::string("Structured ") + kind + " conflict on key " + quote(key) + ".");
}

std::expected<void, StructuredMergeError> mergeFlat(Ref base, Ref ours, Ref theirs, json::Writer& w, Trail& trail);

// Two lists that both sides changed, merged element by element. A base that is not a
// list counts as an empty one.
std::expected<void, StructuredMergeError> mergeFlatLists(Ref base, Ref ours, Ref theirs, json::Writer& w,
                                                         Trail& trail) {
  using Kind = codecs::FlatJson::Kind;
  std::span<const codecs::FlatJson::NodeId> sides[3];
  if (base.kind() == Kind::kArray) sides[0] = base.elements();
  sides[1] = ours.elements();
  sides[2] = theirs.elements();
  const Ref owners[3] = {base, ours, theirs};
  std::vector<uint64_t> hashes[3];
  for (int s = 0; s < 3; ++s) {
    hashes[s].reserve(sides[s].size());
    for (codecs::FlatJson::NodeId id : sides[s]) hashes[s].push_back(owners[s].at(id).hash());
  }
  auto element = [&](ListSide s, size_t i) {
    auto k = static_cast<size_t>(s);
    return owners[k].at(sides[k][i]);
  };
  ListMergeInput in{hashes[0], hashes[1], hashes[2],
                    [&](ListSide a, size_t i, ListSide b, size_t j) {
                      return codecs::FlatJson::equal(element(a, i), element(b, j));
                    },
                    [&](size_t b, size_t o, size_t t) {
                      Kind kb = element(ListSide::kBase, b).kind();
                      return (kb == Kind::kObject || kb == Kind::kArray) && element(ListSide::kOurs, o).kind() == kb &&
                             element(ListSide::kTheirs, t).kind() == kb;
                    }};
  std::vector<ListRange> dropped;
  std::vector<ListPiece> plan = planListMerge(in, trail.listDrops(dropped));
  trail.listSettled(dropped);
  w.beginArray();
  for (const ListPiece& p : plan) {
    if (p.kind == ListPiece::Kind::kMerge) {
      auto step = trail.element(p.base);
      REREV_RETURN_IF_ERROR(mergeFlat(element(ListSide::kBase, p.base), element(ListSide::kOurs, p.ours),
                                      element(ListSide::kTheirs, p.theirs), w, trail));
      continue;
    }
    for (size_t i = p.begin; i < p.end; ++i) codecs::FlatJson::write(element(p.side, i), w);
  }
  w.endArray();
  return {};
}

// How the members that both sides of an object hold are merged: by the plain merge, or,
// in a lock file, as units of their own.
using FlatMemberMerge = std::expected<void, StructuredMergeError> (*)(std::string_view key, Ref base, Ref ours,
                                                                      Ref theirs, json::Writer& w, Trail& trail);

std::expected<void, StructuredMergeError> mergeFlatMember(std::string_view, Ref base, Ref ours, Ref theirs,
                                                          json::Writer& w, Trail& trail) {
  return mergeFlat(base, ours, theirs, w, trail);
}

// Two objects that both sides changed, key by key: a key one side deleted and the other
// changed is a conflict; the members both hold are merged by `member`.
std::expected<void, StructuredMergeError> mergeFlatObject(Ref base, Ref ours, Ref theirs, json::Writer& w, Trail& trail,
                                                          FlatMemberMerge member) {
  using Kind = codecs::FlatJson::Kind;
  std::span<const codecs::FlatJson::Member> bm;
  if (base.kind() == Kind::kObject) bm = base.members();
  auto om = ours.members();
  auto tm = theirs.members();
  size_t bi = 0, oi = 0, ti = 0;
  w.beginObject();
  // The three member lists are sorted: walk their union in ascending key order.
  while (oi < om.size() || ti < tm.size()) {
    std::string_view k;
    bool haveKey = false;
    auto consider = [&](Ref side, std::span<const codecs::FlatJson::Member> ms, size_t i) {
      if (i >= ms.size()) return;
      std::string_view c = side.key(ms[i]);
      if (!haveKey || c < k) {
        k = c;
        haveKey = true;
      }
    };
    consider(ours, om, oi);
    consider(theirs, tm, ti);
    // Base keys below every key of ours and theirs are in neither: left out.
    while (bi < bm.size() && base.key(bm[bi]) < k) ++bi;
    bool inBase = bi < bm.size() && base.key(bm[bi]) == k;
    bool inOurs = oi < om.size() && ours.key(om[oi]) == k;
    bool inTheirs = ti < tm.size() && theirs.key(tm[ti]) == k;
    Ref b = inBase ? base.at(bm[bi++].value) : Ref{};
    Ref o = inOurs ? ours.at(om[oi++].value) : Ref{};
    Ref t = inTheirs ? theirs.at(tm[ti++].value) : Ref{};
    if (!inOurs) {
      if (inBase && codecs::FlatJson::equal(b, t)) continue;
      if (inBase) return std::unexpected(keyConflict("delete/edit", k));
      w.key(k);
      codecs::FlatJson::write(t, w);
      continue;
    }
    if (!inTheirs) {
      if (inBase && codecs::FlatJson::equal(b, o)) continue;
      if (inBase) return std::unexpected(keyConflict("edit/delete", k));
      w.key(k);
      codecs::FlatJson::write(o, w);
      continue;
    }
    w.key(k);
    auto step = trail.key(k);
    REREV_RETURN_IF_ERROR(member(k, b, o, t, w, trail));
  }
  w.endObject();
  return {};
}

// A value both sides changed: the side with the higher semantic version (`oursVersion`
// and `theirsVersion`, each a string of its side), ours on an equal one, theirs where a
// side names no semantic version.
std::expected<void, StructuredMergeError> keepHigherVersion(Ref oursVersion, Ref theirsVersion, Ref ours, Ref theirs,
                                                            json::Writer& w, Trail& trail) {
  using Kind = codecs::FlatJson::Kind;
  if (oursVersion.kind() == Kind::kString && theirsVersion.kind() == Kind::kString &&
      codecs::parseSemver(oursVersion.text()) && codecs::parseSemver(theirsVersion.text())) {
    int order = codecs::compareSemver(oursVersion.text(), theirsVersion.text());
    trail.settled(order >= 0 ? "ours" : "theirs", order == 0 ? kWhyEqualVersion : kWhyHigherVersion);
    codecs::FlatJson::write(order >= 0 ? ours : theirs, w);
    return {};
  }
  trail.settled("theirs", kWhyIncoming);
  codecs::FlatJson::write(theirs, w);
  return {};
}

std::expected<void, StructuredMergeError> mergeFlat(Ref base, Ref ours, Ref theirs, json::Writer& w, Trail& trail) {
  if (codecs::FlatJson::equal(ours, theirs)) {
    codecs::FlatJson::write(ours, w);
    return {};
  }
  if (codecs::FlatJson::equal(ours, base)) {
    codecs::FlatJson::write(theirs, w);
    return {};
  }
  if (codecs::FlatJson::equal(theirs, base)) {
    codecs::FlatJson::write(ours, w);
    return {};
  }
  using Kind = codecs::FlatJson::Kind;
  if (ours.kind() == Kind::kObject && theirs.kind() == Kind::kObject) {
    return mergeFlatObject(base, ours, theirs, w, trail, &mergeFlatMember);
  }
  if (ours.kind() == Kind::kArray && theirs.kind() == Kind::kArray) {
    return mergeFlatLists(base, ours, theirs, w, trail);
  }
  return keepHigherVersion(ours, theirs, ours, theirs, w, trail);
}

// npm's lock file. An installed package's entry (`packages."node_modules/a"`, and in
// the older form `dependencies.a`, whose nested `dependencies` hold entries of their
// own) names one package: its version, the address it is fetched from (`resolved`) and
// the hash of what is fetched there (`integrity`). Merged member by member, two sides
// that each moved the package to another version would give a version fetched from the
// other's address with the other's hash: an entry of neither side, which installs
// another package than it names. So an entry both sides changed differently is taken
// whole from one side. The entries of the project itself and of its workspaces
// (`packages.""`, `packages."web"`) list what the project depends on, which both sides
// may extend: those merge key by key.
std::expected<void, StructuredMergeError> mergeLockEntries(Ref base, Ref ours, Ref theirs, json::Writer& w,
                                                           Trail& trail, bool olderForm);

// The shortcuts of mergeFlat: a side that did not change, or two that changed alike.
bool mergedWithoutWalk(Ref base, Ref ours, Ref theirs, json::Writer& w) {
  if (codecs::FlatJson::equal(ours, theirs) || codecs::FlatJson::equal(theirs, base)) {
    codecs::FlatJson::write(ours, w);
    return true;
  }
  if (codecs::FlatJson::equal(ours, base)) {
    codecs::FlatJson::write(theirs, w);
    return true;
  }
  return false;
}

// The member `key` of an object (a null Ref when it has none).
Ref memberOf(Ref object, std::string_view key) {
  if (object.kind() != codecs::FlatJson::Kind::kObject) return Ref{};
  auto ms = object.members();
  auto it = std::lower_bound(ms.begin(), ms.end(), key,
                             [&](const codecs::FlatJson::Member& m, std::string_view k) { return object.key(m) < k; });
  if (it == ms.end() || object.key(*it) != key) return Ref{};
  return object.at(it->value);
}

// Whether two entries are the same apart from the entries nested in them (the older
// form's `dependencies`, each a unit of its own); anything but an object is compared whole.
bool sameOwnMembers(Ref a, Ref b, bool olderForm) {
  using Kind = codecs::FlatJson::Kind;
  if (!olderForm || a.kind() != Kind::kObject || b.kind() != Kind::kObject) return codecs::FlatJson::equal(a, b);
  auto am = a.members();
  auto bm = b.members();
  size_t i = 0, j = 0;
  for (;;) {
    while (i < am.size() && a.key(am[i]) == "dependencies") ++i;
    while (j < bm.size() && b.key(bm[j]) == "dependencies") ++j;
    if (i == am.size() || j == bm.size()) return i == am.size() && j == bm.size();
    if (a.key(am[i]) != b.key(bm[j]) || !codecs::FlatJson::equal(a.at(am[i].value), b.at(bm[j].value))) return false;
    ++i;
    ++j;
  }
}

std::expected<void, StructuredMergeError> mergeOlderFormMember(std::string_view key, Ref base, Ref ours, Ref theirs,
                                                               json::Writer& w, Trail& trail) {
  if (key == "dependencies") return mergeLockEntries(base, ours, theirs, w, trail, true);
  return mergeFlat(base, ours, theirs, w, trail);
}

// One package's entry.
std::expected<void, StructuredMergeError> mergeLockEntry(Ref base, Ref ours, Ref theirs, json::Writer& w, Trail& trail,
                                                         bool olderForm) {
  if (mergedWithoutWalk(base, ours, theirs, w)) return {};
  using Kind = codecs::FlatJson::Kind;
  if (ours.kind() != Kind::kObject || theirs.kind() != Kind::kObject) return mergeFlat(base, ours, theirs, w, trail);
  bool oursOwn = !sameOwnMembers(ours, base, olderForm);
  bool theirsOwn = !sameOwnMembers(theirs, base, olderForm);
  if (!oursOwn || !theirsOwn || sameOwnMembers(ours, theirs, olderForm)) {
    // (The older form only.) The sides meet in the nested entries alone: the entry's
    // own members come from the side that changed them.
    return mergeFlatObject(base, ours, theirs, w, trail, &mergeOlderFormMember);
  }
  // The entry is settled as a value both sides changed is: the higher version, ours on
  // an equal one, theirs where a side names no semantic version (a git address, say).
  return keepHigherVersion(memberOf(ours, "version"), memberOf(theirs, "version"), ours, theirs, w, trail);
}

// Whether a key of `packages` names an installed package rather than the project or
// one of its workspaces.
bool installedPackageKey(std::string_view key) {
  return key.starts_with("node_modules/") || key.find("/node_modules/") != std::string_view::npos;
}

std::expected<void, StructuredMergeError> mergePackagesMember(std::string_view key, Ref base, Ref ours, Ref theirs,
                                                              json::Writer& w, Trail& trail) {
  if (!installedPackageKey(key)) return mergeFlat(base, ours, theirs, w, trail);
  return mergeLockEntry(base, ours, theirs, w, trail, false);
}

std::expected<void, StructuredMergeError> mergeOlderFormEntry(std::string_view, Ref base, Ref ours, Ref theirs,
                                                              json::Writer& w, Trail& trail) {
  return mergeLockEntry(base, ours, theirs, w, trail, true);
}

std::expected<void, StructuredMergeError> mergeLockEntries(Ref base, Ref ours, Ref theirs, json::Writer& w,
                                                           Trail& trail, bool olderForm) {
  if (mergedWithoutWalk(base, ours, theirs, w)) return {};
  using Kind = codecs::FlatJson::Kind;
  if (ours.kind() != Kind::kObject || theirs.kind() != Kind::kObject) return mergeFlat(base, ours, theirs, w, trail);
  return mergeFlatObject(base, ours, theirs, w, trail, olderForm ? &mergeOlderFormEntry : &mergePackagesMember);
}

std::expected<void, StructuredMergeError> mergeLockRootMember(std::string_view key, Ref base, Ref ours, Ref theirs,
                                                              json::Writer& w, Trail& trail) {
  if (key == "packages") return mergeLockEntries(base, ours, theirs, w, trail, false);
  if (key == "dependencies") return mergeLockEntries(base, ours, theirs, w, trail, true);
  return mergeFlat(base, ours, theirs, w, trail);
}

std::expected<void, StructuredMergeError> mergeLockFile(Ref base, Ref ours, Ref theirs, json::Writer& w, Trail& trail) {
  if (mergedWithoutWalk(base, ours, theirs, w)) return {};
  using Kind = codecs::FlatJson::Kind;
  if (ours.kind() != Kind::kObject || theirs.kind() != Kind::kObject) return mergeFlat(base, ours, theirs, w, trail);
  return mergeFlatObject(base, ours, theirs, w, trail, &mergeLockRootMember);
}

// The JSON merge builds no merged tree, so its written text is read back and written
// again: the writer gives one text for one value, so a text that reads back as the
// document it was written from is written again byte for byte.
std::expected<void, StructuredMergeError> readsBackAsWritten(std::string_view text) {
  if (!writtenJsonReadsBack(text)) return std::unexpected(notReadBack("json"));
  return {};
}

using FlatRootMerge = std::expected<void, StructuredMergeError> (*)(Ref base, Ref ours, Ref theirs, json::Writer& w,
                                                                    Trail& trail);

StructuredMergeResult resolveJsonFlat(std::string_view base, std::string_view ours, std::string_view theirs,
                                      SettledParts* settled, FlatRootMerge merge = &mergeFlat) {
  const std::string_view texts[3] = {base, ours, theirs};
  std::optional<Result<codecs::FlatJson>> docs[3];
  readSides(base, ours, theirs, [&](int i) { docs[i].emplace(codecs::FlatJson::parse(texts[i])); });
  for (const auto& doc : docs) {
    if (!*doc) return std::unexpected(decodeError(doc->error()));
  }
  const codecs::FlatJson& b = **docs[0];
  const codecs::FlatJson& o = **docs[1];
  const codecs::FlatJson& t = **docs[2];
  // The reader stands U+FFFD in for bytes that are not UTF-8 and for lone surrogate
  // escapes: the merge would lose them, and two keys that differ only there would fold
  // into one.
  const std::pair<const char*, std::string_view> sides[] = {{"base", base}, {"ours", ours}, {"theirs", theirs}};
  for (const auto& [side, text] : sides) {
    if (!utf8::isValid(text)) return std::unexpected(uncarried("json", side, "bytes that are not UTF-8"));
    if (json::holdsLoneSurrogateEscape(text)) {
      return std::unexpected(uncarried("json", side, "an escape of a lone surrogate"));
    }
  }
  std::string out;
  out.reserve(2 * std::max(ours.size(), theirs.size()) + 64);  // indented output outgrows compact sides
  json::Writer w(out, 2);
  Trail trail(settled);
  REREV_RETURN_IF_ERROR(merge(b.root(), o.root(), t.root(), w, trail));
  if (w.failed()) return std::unexpected(encodeError(Error(w.failure())));
  out.push_back('\n');
  REREV_RETURN_IF_ERROR(readsBackAsWritten(out));
  return out;
}

}  // namespace

namespace {

// Two lists that both sides changed, merged element by element (a base that is not a
// list counts as an empty one); elements are moved out of the sides.
std::expected<json::Value, StructuredMergeError> mergeOwnedLists(json::Value&& base, json::Value&& ours,
                                                                 json::Value&& theirs, Trail& trail) {
  json::Value::array_t noElements;
  json::Value::array_t* sides[3] = {base.is_array() ? &base.get_ref<json::Value::array_t&>() : &noElements,
                                    &ours.get_ref<json::Value::array_t&>(), &theirs.get_ref<json::Value::array_t&>()};
  std::vector<uint64_t> hashes[3];
  for (int s = 0; s < 3; ++s) {
    hashes[s].reserve(sides[s]->size());
    for (const json::Value& e : *sides[s]) hashes[s].push_back(codecs::valueHash(e));
  }
  auto element = [&](ListSide s, size_t i) -> json::Value& { return (*sides[static_cast<size_t>(s)])[i]; };
  ListMergeInput in{hashes[0], hashes[1], hashes[2],
                    [&](ListSide a, size_t i, ListSide b, size_t j) {
                      return codecs::sameValue(element(a, i), element(b, j));
                    },
                    [&](size_t b, size_t o, size_t t) {
                      const json::Value& e = element(ListSide::kBase, b);
                      auto type = e.type();
                      return e.is_structured() && element(ListSide::kOurs, o).type() == type &&
                             element(ListSide::kTheirs, t).type() == type;
                    }};
  // The plan is made before any element moves: it compares elements.
  std::vector<ListRange> dropped;
  std::vector<ListPiece> plan = planListMerge(in, trail.listDrops(dropped));
  trail.listSettled(dropped);
  json::Value out = json::Value::array();
  auto& outList = out.get_ref<json::Value::array_t&>();
  for (const ListPiece& p : plan) {
    if (p.kind == ListPiece::Kind::kMerge) {
      auto step = trail.element(p.base);
      REREV_ASSIGN_OR_RETURN(auto merged, mergeOwned(std::move(element(ListSide::kBase, p.base)),
                                                     std::move(element(ListSide::kOurs, p.ours)),
                                                     std::move(element(ListSide::kTheirs, p.theirs)), trail));
      outList.push_back(std::move(merged));
      continue;
    }
    for (size_t i = p.begin; i < p.end; ++i) outList.push_back(std::move(element(p.side, i)));
  }
  return out;
}

// The merge on values the caller gives up: the result is moved out of them, so no
// subtree is copied.
std::expected<json::Value, StructuredMergeError> mergeOwned(json::Value&& base, json::Value&& ours,
                                                            json::Value&& theirs, Trail& trail) {
  if (codecs::sameValue(ours, theirs)) return std::move(ours);
  if (codecs::sameValue(ours, base)) return std::move(theirs);
  if (codecs::sameValue(theirs, base)) return std::move(ours);
  if (ours.is_object() && theirs.is_object()) {
    json::Value out = json::Value::object();
    auto& outMap = out.get_ref<json::Value::object_t&>();
    auto& oursMap = ours.get_ref<json::Value::object_t&>();
    auto& theirsMap = theirs.get_ref<json::Value::object_t&>();
    json::Value::object_t emptyMap;
    auto& baseMap = base.is_object() ? base.get_ref<json::Value::object_t&>() : emptyMap;
    // The maps are sorted: their keys are walked together in ascending order, each map
    // once, rather than gathered and each looked up in all three.
    auto bi = baseMap.begin(), oIt = oursMap.begin(), tIt = theirsMap.begin();
    while (oIt != oursMap.end() || tIt != theirsMap.end()) {
      bool oursFirst = tIt == theirsMap.end() || (oIt != oursMap.end() && oIt->first < tIt->first);
      const std::string& k = oursFirst ? oIt->first : tIt->first;
      // Base keys below every key of ours and theirs are in neither: left out.
      while (bi != baseMap.end() && bi->first < k) ++bi;
      bool inBase = bi != baseMap.end() && bi->first == k;
      bool inOurs = oIt != oursMap.end() && oIt->first == k;
      bool inTheirs = tIt != theirsMap.end() && tIt->first == k;
      auto bo = inBase ? bi++ : baseMap.end();
      auto oi = inOurs ? oIt++ : oursMap.end();
      auto ti = inTheirs ? tIt++ : theirsMap.end();
      if (!inOurs) {
        if (inBase && codecs::sameValue(bo->second, ti->second)) continue;
        if (inBase) return std::unexpected(overlap("Structured delete/edit conflict on key " + quote(k) + "."));
        outMap.emplace_hint(outMap.end(), k, std::move(ti->second));
        continue;
      }
      if (!inTheirs) {
        if (inBase && codecs::sameValue(bo->second, oi->second)) continue;
        if (inBase) return std::unexpected(overlap("Structured edit/delete conflict on key " + quote(k) + "."));
        outMap.emplace_hint(outMap.end(), k, std::move(oi->second));
        continue;
      }
      auto step = trail.key(k);
      REREV_ASSIGN_OR_RETURN(auto merged, mergeOwned(inBase ? std::move(bo->second) : json::Value(),
                                                     std::move(oi->second), std::move(ti->second), trail));
      outMap.emplace_hint(outMap.end(), k, std::move(merged));
    }
    return out;
  }
  if (ours.is_array() && theirs.is_array()) {
    return mergeOwnedLists(std::move(base), std::move(ours), std::move(theirs), trail);
  }
  if (ours.is_string() && theirs.is_string()) {
    const auto& a = ours.get_ref<const std::string&>();
    const auto& b = theirs.get_ref<const std::string&>();
    if (codecs::parseSemver(a) && codecs::parseSemver(b)) {
      int order = codecs::compareSemver(a, b);
      trail.settled(order >= 0 ? "ours" : "theirs", order == 0 ? kWhyEqualVersion : kWhyHigherVersion);
      return order >= 0 ? std::move(ours) : std::move(theirs);
    }
  }
  trail.settled("theirs", kWhyIncoming);
  return std::move(theirs);
}

}  // namespace

StructuredMergeResult resolveTreeWith(const char* format, TreeDecoder decode, TreeEncoder encode, std::string_view base,
                                      std::string_view ours, std::string_view theirs) {
  return resolveWith(format, decode, encode, nullptr, base, ours, theirs, nullptr);
}

namespace {

// Whether `text` reads and is written again as the same bytes, and its object's first
// and last keys (an object's members come sorted, a repeated key once).
struct RewrittenPiece {
  bool same = false;
  bool members = false;
  std::string first, last;
};

RewrittenPiece rewriteWhole(std::string_view text) {
  RewrittenPiece out;
  auto again = codecs::FlatJson::parse(text);
  if (!again) return out;
  std::string rewritten;
  rewritten.reserve(text.size());
  json::Writer w(rewritten, 2);
  codecs::FlatJson::write(again->root(), w);
  rewritten.push_back('\n');
  out.same = !w.failed() && rewritten == text;
  if (again->root().kind() == codecs::FlatJson::Kind::kObject) {
    auto members = again->root().members();
    if (!members.empty()) {
      out.members = true;
      out.first = again->root().key(members.front());
      out.last = again->root().key(members.back());
    }
  }
  return out;
}

// A written text this large, an object, is read back in pieces at once.
constexpr size_t kReadBackPieceBytes = 256 * 1024;
constexpr int kJsonReadBackPieces = 3;

}  // namespace

bool writtenJsonReadsBack(std::string_view text) {
  // The writer puts an object down as "{", its members one to a line at two spaces,
  // separated by ",", and "}"; no text holds a raw line break. So every line that starts
  // with two spaces and a quote starts a member, and the text reads back as itself
  // exactly when each run of members does, wrapped as an object of its own, and each
  // run's keys all sort before the next run's.
  if (text.size() >= kReadBackPieceBytes && text.starts_with("{\n  \"") && text.ends_with("\n}\n")) {
    std::string_view members = text.substr(2, text.size() - 5);
    std::vector<std::string> pieces;
    size_t from = 0;
    for (int i = 1; i < kJsonReadBackPieces; ++i) {
      size_t cut = members.find(",\n  \"", std::max(from, members.size() * static_cast<size_t>(i) / kJsonReadBackPieces));
      if (cut == std::string_view::npos) break;
      pieces.push_back("{\n" + std::string(members.substr(from, cut - from)) + "\n}\n");
      from = cut + 2;
    }
    pieces.push_back("{\n" + std::string(members.substr(from)) + "\n}\n");
    std::vector<RewrittenPiece> done(pieces.size());
    std::vector<std::thread> helpers;
    for (size_t i = 1; i < pieces.size(); ++i) {
      try {
        helpers.emplace_back([&done, &pieces, i] { done[i] = rewriteWhole(pieces[i]); });
      } catch (const std::system_error&) {
        done[i] = rewriteWhole(pieces[i]);  // no thread to be had: on this one
      }
    }
    done[0] = rewriteWhole(pieces[0]);
    for (std::thread& h : helpers) h.join();
    for (size_t i = 0; i < done.size(); ++i) {
      if (!done[i].same || !done[i].members) return false;
      if (i > 0 && !(done[i - 1].last < done[i].first)) return false;
    }
    return true;
  }
  return rewriteWhole(text).same;
}

std::expected<json::Value, StructuredMergeError> deepThreeWayMerge(const json::Value& base, const json::Value& ours,
                                                                   const json::Value& theirs, SettledParts* settled) {
  Trail trail(settled);
  return mergeOwned(json::deepCopy(base), json::deepCopy(ours), json::deepCopy(theirs), trail);
}

StructuredMergeResult resolveJsonLike(std::string_view base, std::string_view ours, std::string_view theirs) {
  return resolveJsonFlat(base, ours, theirs, nullptr);
}

StructuredMergeResult resolveYaml(std::string_view base, std::string_view ours, std::string_view theirs) {
  return resolveWith("yaml", &codecs::decodeYaml, &codecs::encodeYaml, &codecs::encodeYamlReadBack, base, ours, theirs,
                     nullptr);
}

StructuredMergeResult resolveToml(std::string_view base, std::string_view ours, std::string_view theirs) {
  return resolveWith("toml", &codecs::decodeToml, &codecs::encodeToml, nullptr, base, ours, theirs, nullptr);
}

std::string resolveGoSum(std::string_view ours, std::string_view theirs) {
  std::string all = std::string(ours) + "\n" + std::string(theirs);
  std::set<std::string> lines;
  for (const auto& l : split(all, "\n")) {
    std::string t = trimSpace(l);
    if (!t.empty()) lines.insert(std::move(t));
  }
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

namespace {

StructuredMergeResult mergeJson(std::string_view base, std::string_view ours, std::string_view theirs,
                                SettledParts* settled) {
  return resolveJsonFlat(base, ours, theirs, settled);
}
StructuredMergeResult mergeNpmLock(std::string_view base, std::string_view ours, std::string_view theirs,
                                   SettledParts* settled) {
  return resolveJsonFlat(base, ours, theirs, settled, &mergeLockFile);
}
StructuredMergeResult mergeYaml(std::string_view base, std::string_view ours, std::string_view theirs,
                                SettledParts* settled) {
  return resolveWith("yaml", &codecs::decodeYaml, &codecs::encodeYaml, &codecs::encodeYamlReadBack, base, ours, theirs,
                     settled);
}
StructuredMergeResult mergeToml(std::string_view base, std::string_view ours, std::string_view theirs,
                                SettledParts* settled) {
  return resolveWith("toml", &codecs::decodeToml, &codecs::encodeToml, nullptr, base, ours, theirs, settled);
}
StructuredMergeResult mergeGoSum(std::string_view, std::string_view ours, std::string_view theirs, SettledParts*) {
  return resolveGoSum(ours, theirs);
}

constexpr StructuredResolver kResolvers[] = {
    {"json_object", "JSON", nullptr, nullptr, &mergeJson, true},
    {"npm_package_lock_v3", "JSON", nullptr, nullptr, &mergeNpmLock, true},
    {"yaml_object", "YAML", &codecs::decodeYaml, &codecs::encodeYaml, &mergeYaml, true},
    {"toml_object", "TOML", &codecs::decodeToml, &codecs::encodeToml, &mergeToml, true},
    {"go_sum_graph", "", nullptr, nullptr, &mergeGoSum, true},
    {"manual", "", nullptr, nullptr, nullptr, true},
    {"text", "", nullptr, nullptr, nullptr, false},
    {"ts_ast", "", nullptr, nullptr, nullptr, false},
    {"js_ast", "", nullptr, nullptr, nullptr, false},
};

}  // namespace

const StructuredResolver* findResolverWord(std::string_view name) {
  for (const StructuredResolver& r : kResolvers) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

const StructuredResolver* findStructuredResolver(std::string_view name) {
  const StructuredResolver* r = findResolverWord(name);
  return r != nullptr && r->merge != nullptr ? r : nullptr;
}

bool decodesInFormat(const std::string& resolver, std::string_view text) {
  return decodesInFormat(findStructuredResolver(resolver), text);
}

bool decodesInFormat(const StructuredResolver* resolver, std::string_view text) {
  if (resolver == nullptr || resolver->format.empty()) return true;
  // Bytes that are not UTF-8 are held to the bar the sides met, where they stood
  // for U+FFFD.
  std::string replaced;
  if (!utf8::isValid(text)) {
    replaced = utf8::replaceInvalid(text);
    text = replaced;
  }
  if (resolver->decode == nullptr) return codecs::FlatJson::parse(text).has_value();
  return resolver->decode(text, nullptr).has_value();
}

StructuredMergeResult resolveStructuredMerge(const ResolvedZenkPathPolicy& policy, std::string_view base,
                                             std::string_view ours, std::string_view theirs, SettledParts* settled) {
  const std::string& r = policy.resolver;
  if (const StructuredResolver* resolver = findStructuredResolver(r)) {
    return resolver->merge(base, ours, theirs, settled);
  }
  if (r == "text" || r == "js_ast" || r == "ts_ast") return std::string(ours);
  if (r == "manual") return std::unexpected(overlap("Manual resolution required for this file classification."));
  return std::unexpected(
      StructuredMergeError{StructuredMergeFailure::kResolverUnavailable, Error("Unsupported merge resolver: " + r)});
}

}  // namespace rerev::merge
