#pragma once
// A replicated document: a root map holding maps, lists, texts and scalars.
//
// Reading goes through ReadDoc. Writing happens inside a Transaction, which commits one
// change; changes from other replicas are applied with apply_changes and may arrive in
// any order, more than once.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "crdt/change.h"
#include "crdt/types.h"

namespace crdt {

class OpSet;

class ReadDoc {
 public:
  virtual ~ReadDoc() = default;

  virtual std::optional<ObjType> object_type(ObjId obj) const = 0;
  // The winning value under a map key, or at a list index; nothing when absent.
  virtual std::optional<Value> get(ObjId obj, std::string_view key) const = 0;
  virtual std::optional<Value> get(ObjId obj, size_t index) const = 0;
  // Every value written concurrently under a key, the winner last.
  virtual std::vector<Value> get_all(ObjId obj, std::string_view key) const = 0;
  // Map keys in ascending byte order.
  virtual std::vector<std::string> keys(ObjId obj) const = 0;
  // Keys of a map, elements of a list, code points of a text.
  virtual size_t length(ObjId obj) const = 0;
  virtual std::string text(ObjId obj) const = 0;
  // Whole objects in one pass, for readers that want everything: a map's winning values in
  // key order, a list's values in order. Much cheaper than asking key by key or index by
  // index.
  virtual std::vector<std::pair<std::string, Value>> entries(ObjId map) const = 0;
  virtual std::vector<Value> values(ObjId list) const = 0;
  // Moves on whenever the content may have changed (a local operation, a change applied
  // from elsewhere). Revisions are unique across every document of the process, so a
  // cache of something derived from the content can be keyed by the revision alone.
  virtual uint64_t revision() const = 0;
  // Grows whenever the object, or anything inside it, changes; 0 for an object unchanged
  // since the document was loaded (or one that does not exist). Within one document,
  // anything derived from an object stays valid while this number stays the same.
  virtual uint64_t touched(ObjId obj) const = 0;
  // The elements of a list whose content changed after edit number `since` (as `touched`
  // gave it), when the list still remembers them all; nothing when it does not, and the
  // caller looks at every element. Elements inserted or removed are not among them: the
  // list's own elements say that.
  virtual std::optional<std::vector<ObjId>> touched_elements(ObjId list, uint64_t since) const = 0;
};

// Version 10 lets an insert go before an element (the left children of Sequence's tree) and
// marks the runs of the state that start with one. Version 9 gives every chunk of a file a checksum of its header (see storage.h), and keeps
// the signatures of signed changes after the history's heads. Version 8 writes a run of changes that each type one more character, or delete one more,
// by its length alone, and where a text's runs of elements end, and whether they are
// deleted, only where its ops do not tell; version 7 writes the state's objects in the order
// of their tree, each after the object holding it and without its id, and the one run of a
// text typed in one go without its length; version 6 packs the history's strings and
// characters (words by number, hex digits as bytes), names the object of an op by how lately
// an op named it when that is shorter, writes numbers as differences from the number before,
// and names every text of the state that its op set; version 5 writes each map key once a
// column and numbers it after; version 4 took a snapshot's texts from the history's inserts
// instead of writing them twice, and kept the history's strings and characters in columns of
// their own; version 3 kept the history in columns, version 2 in rows; all still load.
inline constexpr uint8_t storage_version = 10;
inline constexpr uint8_t oldest_storage_version = 2;

class Document;

// One change in the making. Reads see its own writes. Commit (or destruction) makes it a
// change of the document; an empty transaction leaves no change.
class Transaction : public ReadDoc {
 public:
  Transaction(Transaction&&) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction() override;

  base::Result<void> put(ObjId obj, std::string_view key, Scalar value);
  base::Result<ObjId> put_object(ObjId obj, std::string_view key, ObjType type);
  base::Result<void> insert(ObjId list, size_t index, Scalar value);
  base::Result<ObjId> insert_object(ObjId list, size_t index, ObjType type);
  base::Result<void> set(ObjId list, size_t index, Scalar value);
  base::Result<void> remove(ObjId obj, std::string_view key);
  base::Result<void> remove(ObjId list, size_t index);
  base::Result<void> increment(ObjId obj, std::string_view key, int64_t by);
  // Deletes `deleted` code points at `pos` and inserts `text` there.
  base::Result<void> splice_text(ObjId text, size_t pos, size_t deleted, std::string_view text_to_insert);

  void set_message(std::string message);
  // True when a change was recorded; false when the transaction made no operation.
  bool commit();
  size_t pending_ops() const;

  std::optional<ObjType> object_type(ObjId obj) const override;
  std::optional<Value> get(ObjId obj, std::string_view key) const override;
  std::optional<Value> get(ObjId obj, size_t index) const override;
  std::vector<Value> get_all(ObjId obj, std::string_view key) const override;
  std::vector<std::string> keys(ObjId obj) const override;
  size_t length(ObjId obj) const override;
  std::string text(ObjId obj) const override;
  std::vector<std::pair<std::string, Value>> entries(ObjId map) const override;
  std::vector<Value> values(ObjId list) const override;
  uint64_t revision() const override;
  uint64_t touched(ObjId obj) const override;
  std::optional<std::vector<ObjId>> touched_elements(ObjId list, uint64_t since) const override;

 private:
  friend class Document;
  explicit Transaction(Document& doc);
  base::Result<OpId> add(Op op);

  Document* doc_;
  bool open_ = true;
};

class Document : public ReadDoc {
 public:
  Document();
  explicit Document(ActorId actor);
  ~Document() override;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  const ActorId& actor() const;
  // Only before the first local change: the actor is part of every change it writes.
  void set_actor(ActorId actor);

  Transaction transaction();

  // Signs every change made here from now on, given the change's encoding.
  using Signer = std::function<Signature(std::span<const uint8_t> encoding)>;
  void set_signer(Signer signer);
  // Whether a change from elsewhere is signed by its actor's key: `signature` is over
  // `signed_bytes`. With a verifier set, a change it does not accept (or one without a
  // signature) is refused, so that no one can write as another actor.
  using Verifier = std::function<bool(const ActorId& actor, std::span<const uint8_t> signed_bytes,
                                      const Signature& signature)>;
  void set_verifier(Verifier verifier);

  // Hashes of the changes nothing else depends on, ascending.
  std::vector<ChangeHash> heads() const;
  size_t change_count() const;

  // Applies changes from elsewhere. A change already here is skipped; one whose
  // dependencies are missing waits until they arrive (up to a bound). A change that does
  // not fit the document (malformed, or conflicting with what is here) is refused and the
  // document is left as it was before that change.
  // `from` names who sent them (any number the caller keeps for a peer; 0 for none): what
  // waits for its dependencies is bounded per sender, so that one peer sending junk cannot
  // keep another's changes out.
  base::Result<void> apply_changes(std::span<const Change> changes, uint64_t from = 0);
  base::Result<void> apply_encoded(std::span<const std::vector<uint8_t>> changes, uint64_t from = 0);
  size_t waiting_changes() const;
  // Those changes as they arrived, by hash, in hash order: for a caller that keeps them
  // across a restart and gives them back to `apply_encoded`. Valid until the next change.
  std::vector<std::pair<ChangeHash, std::span<const uint8_t>>> waiting() const;

  // Takes `other`'s content and history whole, keeping this document's actor, when this
  // one has none of its own yet (a first join from a snapshot) and checks no signatures.
  // False, and nothing done to either, otherwise. `other` is of no use after it was taken.
  bool adopt(Document&& other);

  // Every change not reachable from `heads`, dependencies first. With no heads: all.
  std::vector<Change> changes_since(std::span<const ChangeHash> heads) const;
  std::vector<std::vector<uint8_t>> encoded_changes_since(std::span<const ChangeHash> heads) const;
  // The same, one at a time to `take` until it returns false: a sender filling a message of
  // bounded size encodes no more than it sends.
  void encoded_changes_since(std::span<const ChangeHash> heads,
                             const std::function<bool(std::vector<uint8_t>)>& take) const;
  bool has_change(const ChangeHash& hash) const;
  // Changes in the order this document recorded them, from position `first` on. The
  // history only grows, so a saver remembers a count instead of heads.
  std::vector<std::vector<uint8_t>> encoded_changes_from(size_t first) const;
  // Hashes of changes 1, 2, 4, 8, … back from the newest: a short summary of the history
  // that lets a peer find what both already share.
  std::vector<ChangeHash> history_sample() const;

  std::optional<ObjType> object_type(ObjId obj) const override;
  std::optional<Value> get(ObjId obj, std::string_view key) const override;
  std::optional<Value> get(ObjId obj, size_t index) const override;
  std::vector<Value> get_all(ObjId obj, std::string_view key) const override;
  std::vector<std::string> keys(ObjId obj) const override;
  size_t length(ObjId obj) const override;
  std::string text(ObjId obj) const override;
  std::vector<std::pair<std::string, Value>> entries(ObjId map) const override;
  std::vector<Value> values(ObjId list) const override;
  uint64_t revision() const override { return revision_; }
  uint64_t touched(ObjId obj) const override;
  std::optional<std::vector<ObjId>> touched_elements(ObjId list, uint64_t since) const override;

  // Actor table, for turning ids into something printable or portable.
  const ActorId& actor_of(OpId id) const;

  // The whole document, state and history, in the form a snapshot keeps; and back. Reading
  // is strict: a document comes back whole or not at all.
  void write_snapshot(std::vector<uint8_t>& out) const;
  // `format` is the storage version the snapshot was written with. With `keep`, the
  // document may go on reading from `bytes` for as long as it holds `keep`, instead of
  // copying the part of them it keeps.
  static base::Result<std::unique_ptr<Document>> read_snapshot(std::span<const uint8_t> bytes, ActorId actor,
                                                               uint8_t format = storage_version,
                                                               std::shared_ptr<const void> keep = {});

 private:
  friend class Transaction;
  struct History;

  base::Result<void> receive(const Change& change, const ChangeHash& hash, std::span<const uint8_t> bytes, uint64_t from);
  base::Result<void> apply_one(const Change& change, const ChangeHash& hash);
  // Applies the changes that were waiting for `arrived`, and those waiting for them.
  void drain_waiting(const ChangeHash& arrived);

  std::unique_ptr<OpSet> ops_;
  std::unique_ptr<History> history_;
  Signer signer_;
  Verifier verifier_;
  // The open transaction's ops, in the document's actor numbering.
  std::vector<Op> pending_;
  uint64_t pending_start_ = 0;
  uint64_t pending_next_ = 0;
  uint32_t self_ = 0;
  // Reused by every commit, so that a keystroke allocates as little as possible.
  std::vector<int64_t> actor_scratch_;
  std::vector<uint32_t> deps_scratch_;
  std::string pending_message_;
  bool in_transaction_ = false;
  uint64_t revision_ = 0;
};

}  // namespace crdt
