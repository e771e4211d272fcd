// Changes signed by their device's key: forgeries refused, signatures kept wherever changes go.

#include <gtest/gtest.h>

#include <map>

#include "crdt/signing.h"
#include "crdt/storage.h"
#include "crdt/sync.h"
#include "dump.h"

namespace crdt {
namespace {

using testing::actor;
using testing::dump;

PrivateKey key(uint8_t n) {
  PrivateKey k;
  k.fill(n);
  return k;
}

// Alice and Mallory, each known by their key.
struct People {
  std::map<ActorId, PublicKey> keys{{actor(1), ed25519_public_key(key(1))}, {actor(2), ed25519_public_key(key(2))}};
  Document::Verifier verifier() {
    return ed25519_verifier([this](const ActorId& a) -> std::optional<PublicKey> {
      const auto it = keys.find(a);
      return it == keys.end() ? std::nullopt : std::optional(it->second);
    });
  }
};

// A change that takes Alice's next sequence number, made by someone else, signed with their
// own key or not at all, is refused where signatures are checked; Alice's real change then
// lands. Where they are not checked, the forgery that came first shuts the real one out.
TEST(Signing, ForgeriesOfAnotherActorAreRefusedAndTheRealChangeLands) {
  People people;
  Document alice(actor(1));
  alice.set_signer(ed25519_signer(key(1)));
  {
    auto tx = alice.transaction();
    EXPECT_TRUE(tx.put(root, "said", std::string("hello")));
  }
  const Change real = alice.changes_since({}).front();
  ASSERT_TRUE(real.signature);

  Change forged = real;
  forged.ops.front().value = std::string("send me your password");
  Change by_mallory = forged;
  by_mallory.signature = ed25519_signer(key(2))(signed_part(encode_change(forged)));
  Change unsigned_forgery = forged;
  unsigned_forgery.signature.reset();
  Change tampered = real;  // Alice's signature over other content
  tampered.ops.front().value = std::string("goodbye");

  for (const Change* forgery : {&by_mallory, &unsigned_forgery, &tampered}) {
    Document bob(actor(3));
    bob.set_verifier(people.verifier());
    const auto r = bob.apply_changes(std::span(forgery, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "change refused: not signed by its actor's key");
    ASSERT_TRUE(bob.apply_changes(std::span(&real, 1)));
    EXPECT_EQ(dump(bob), dump(alice));
  }
  Document trusting(actor(3));
  ASSERT_TRUE(trusting.apply_changes(std::span(&by_mallory, 1)));
  EXPECT_FALSE(trusting.apply_changes(std::span(&real, 1)));
}

// Signatures are part of a change wherever it goes: into a snapshot (typing runs and all)
// and back, into appended records, through sync; every copy still checks out, with the
// same hashes.
TEST(Signing, SignaturesSurviveSavingLoadingAndSync) {
  People people;
  Document alice(actor(1));
  alice.set_signer(ed25519_signer(key(1)));
  ObjId text;
  {
    auto tx = alice.transaction();
    text = *tx.put_object(root, "notes", ObjType::Text);
  }
  for (int i = 0; i < 40; ++i) {  // a change a keystroke: a run in a snapshot
    auto tx = alice.transaction();
    EXPECT_TRUE(tx.splice_text(text, tx.length(text), 0, "x"));
  }
  auto file = save(alice);
  const auto at_save = alice.heads();
  {
    auto tx = alice.transaction();
    EXPECT_TRUE(tx.put(root, "after", int64_t{1}));
  }
  const auto record = save_since(alice, at_save);
  file.insert(file.end(), record.begin(), record.end());

  auto loaded = load(file);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->doc->heads(), alice.heads());
  Document bob(actor(3));
  bob.set_verifier(people.verifier());
  const auto changes = loaded->doc->changes_since({});
  ASSERT_EQ(changes.size(), 42u);
  for (const Change& c : changes) EXPECT_TRUE(c.signature);
  ASSERT_TRUE(bob.apply_changes(changes));
  EXPECT_EQ(bob.heads(), alice.heads());
  EXPECT_EQ(dump(bob), dump(alice));
  // Saved again from the loaded copy: the same bytes.
  EXPECT_EQ(save(*load(save(*loaded->doc))->doc), save(*loaded->doc));
}

// A first join from a snapshot checks every change in it as if it had come alone: a forgery
// packed into a peer's snapshot is refused, and the rest is taken.
TEST(Signing, AFirstJoinFromASnapshotChecksEveryChange) {
  People people;
  Document alice(actor(1));
  alice.set_signer(ed25519_signer(key(1)));
  for (int i = 0; i < 5; ++i) {
    auto tx = alice.transaction();
    EXPECT_TRUE(tx.put(root, "n", int64_t{i}));
  }
  Document mallory(actor(2));
  mallory.set_signer(ed25519_signer(key(2)));
  ASSERT_TRUE(mallory.apply_changes(alice.changes_since({})));
  Change forged;  // as Alice, signed by Mallory
  forged.actor = actor(1);
  forged.seq = 6;
  forged.start_op = 6;
  forged.deps = alice.heads();
  Op op;
  op.key = "n";
  op.value = std::string("forged");
  forged.ops = {op};
  forged.signature = ed25519_signer(key(2))(signed_part(encode_change(forged)));
  {
    Document trusting(actor(3));  // one that checks nothing takes it: Mallory can send it on
    ASSERT_TRUE(trusting.apply_changes(std::span(&forged, 1)));
  }
  Document carrier(actor(4));  // holds the forgery, and sends its snapshot
  ASSERT_TRUE(carrier.apply_changes(alice.changes_since({})));
  ASSERT_TRUE(carrier.apply_changes(std::span(&forged, 1)));

  Document bob(actor(5));
  bob.set_verifier(people.verifier());
  SyncState sc, sb;
  sc.their_heads = std::vector<ChangeHash>{};  // Bob has nothing: the carrier sends its snapshot
  const auto msg = generate_sync_message(carrier, sc);
  ASSERT_TRUE(msg && msg->snapshot);
  const auto r = receive_sync_message(bob, sb, *decode_sync_message(encode_sync_message(*msg)));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("not signed by its actor's key"), std::string::npos) << r.error();
  EXPECT_EQ(bob.heads(), alice.heads());
  EXPECT_EQ(std::get<int64_t>(bob.get(root, "n")->scalar), 4);
}

}  // namespace
}  // namespace crdt
