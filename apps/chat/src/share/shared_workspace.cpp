/*
 * Keeps a workspace document in step with its other devices, and holds this device's place in it.
 * `open` and `join` are the only ways to build a SharedWorkspace: each loads the data directory's
 * device key, binds an endpoint, and wires a replicator, plus a blob exchange when a store is
 * given. The caller then calls `pump` repeatedly on the document's thread. Each pump replicates,
 * feeds the blob exchange the current members and reachable peers, and promotes a joining device
 * to member once its record arrives. Changes still waiting for dependencies are mirrored to a file
 * beside the document, and read back when an existing workspace is opened.
 */
#include "share/shared_workspace.h"

#include "base/durable_file.h"
#include "doc/data_dir.h"
#include "identity/atomic_file.h"
#include "identity/device_key.h"
#include "replica/membership.h"

namespace chat {

namespace {

// The file of changes waiting for their dependencies: a tag, then each change as its length
// (4 bytes, big-endian) and its bytes. The document bounds how many wait, and so this.
constexpr std::string_view waiting_tag = "ruvo-waiting-changes 1\n";
// 300 << 20 is 314,572,800 bytes; a waiting file larger than this is not read back.
constexpr uint64_t max_waiting_file_bytes = uint64_t{300} << 20;

std::filesystem::path waiting_file_of(const std::filesystem::path& data_dir) {
  return data_dir / (std::string(document_file_name) + ".waiting");
}

// Only host and port are taken from the options; the blob store goes to the constructor instead.
base::Result<std::unique_ptr<p2p::Endpoint>> endpoint_for(const p2p::SecretKey& key, const SharedWorkspace::Options& o) {
  p2p::EndpointOptions options;
  options.host = o.host;
  options.port = o.port;
  return p2p::Endpoint::create(key, options);
}

}  // namespace

// The record is checked before the key is touched, so a document with no live record for this
// actor returns false without loading or making a key.
base::Result<bool> sign_as_this_device(crdt::Document& doc, const std::filesystem::path& data_dir) {
  const auto mine = replica::device_of(doc, doc.actor());
  if (!mine || mine->removed) return false;
  auto key = identity::load_or_make_device_key(data_dir);
  if (!key) return key.failure();
  if (key->public_key() != mine->key) return false;
  replica::secure(doc, *key);
  return true;
}

SharedWorkspace::SharedWorkspace(crdt::Document& doc, p2p::SecretKey key, std::unique_ptr<p2p::Endpoint> endpoint,
                                 std::shared_ptr<mirvane::blobstore::BlobStore> blobs)
    : doc_(doc), key_(std::move(key)), endpoint_(std::move(endpoint)) {
  replicator_ = std::make_unique<replica::Replicator>(*endpoint_);
  replicator_->follow_membership();
  if (!blobs) return;
  blobs_ = std::make_unique<BlobExchange>(*endpoint_, std::move(blobs));
  // Only arrivals and connection events on the blob exchange's protocol reach it; anything else
  // handed over here is ignored.
  replicator_->pass_others_to(
      [this](p2p::Received& r) {
        if (r.alpn == BlobExchange::alpn) blobs_->take(r);
      },
      [this](const p2p::ConnectionEvent& e) {
        if (e.alpn == BlobExchange::alpn) blobs_->take(e);
      });
}

SharedWorkspace::~SharedWorkspace() = default;

bool SharedWorkspace::is_shared(const crdt::ReadDoc& doc) { return !replica::devices(doc).empty(); }

base::Result<std::unique_ptr<SharedWorkspace>> SharedWorkspace::open(crdt::Document& doc,
                                                                     const std::filesystem::path& data_dir,
                                                                     std::string person, Options options) {
  auto key = identity::load_or_make_device_key(data_dir);
  if (!key) return key.failure();
  const auto recorded = replica::devices(doc);
  const auto mine = replica::device_of(doc, doc.actor());
  // With no devices recorded the workspace is being founded here and any key passes; otherwise
  // this actor's record must carry this key.
  if (!recorded.empty() && (!mine || mine->key != key->public_key())) {
    return base::err("this workspace does not list this device as a member");
  }
  if (mine && mine->removed) return base::err("this device was removed from the workspace");
  // Where the others will look for this device first: the address it was last reached at.
  const uint16_t asked = options.port;
  if (options.port == 0 && mine && mine->reached_at) {
    for (const auto& addr : mine->reached_at->addrs) {
      if (const auto* ip = std::get_if<p2p::IpAddr>(&addr); ip && ip->host == options.host) options.port = ip->port;
    }
  }
  auto endpoint = endpoint_for(*key, options);
  // If the remembered port cannot be bound, the asked port (any) is tried; `add_device` below then
  // records the new ticket.
  if (!endpoint && options.port != asked) {  // taken meanwhile: anywhere, and the record says where
    options.port = asked;
    endpoint = endpoint_for(*key, options);
  }
  if (!endpoint) return endpoint.failure();
  std::unique_ptr<SharedWorkspace> w(
      new SharedWorkspace(doc, std::move(*key), std::move(endpoint).value(), std::move(options.blobs)));
  // Before `add_device`, so that the change updating this device's record is itself signed.
  w->become_member();  // signing from the first change written here
  w->waiting_file_ = waiting_file_of(data_dir);
  // Needs `waiting_file_`, set on the line before.
  w->take_back_waiting();
  // Founded here, or reached somewhere new: the record says where.
  auto tx = doc.transaction();
  auto added = replica::add_device(tx, {w->key_.public_key(), doc.actor(), mine ? mine->person : std::move(person),
                                        w->ticket(), false});
  if (!added) return added.failure();
  return w;
}

base::Result<std::unique_ptr<SharedWorkspace>> SharedWorkspace::join(crdt::Document& doc,
                                                                     const std::filesystem::path& data_dir,
                                                                     std::string person, const replica::Invite& invite,
                                                                     Options options) {
  // `change_count` must be zero: the joined workspace fills only by replication.
  if (doc.change_count() != 0) return base::err("a workspace is joined into an empty document only");
  auto key = identity::load_or_make_device_key(data_dir);
  if (!key) return key.failure();
  auto endpoint = endpoint_for(*key, options);
  if (!endpoint) return endpoint.failure();
  std::unique_ptr<SharedWorkspace> w(
      new SharedWorkspace(doc, std::move(*key), std::move(endpoint).value(), std::move(options.blobs)));
  // `joined_` stays false here; `pump` makes this device a member once its own record replicates
  // in.
  w->replicator_->join(invite, {invite.secret, doc.actor(), std::move(person), w->ticket()});
  // What waited for a workspace that was here before is not this one's.
  w->waiting_file_ = waiting_file_of(data_dir);
  std::error_code ec;
  // Any error is ignored; `waiting_kept_` is empty, so `keep_waiting` starts a fresh file.
  std::filesystem::remove(w->waiting_file_, ec);
  return w;
}

void SharedWorkspace::become_member() {
  replica::secure(doc_, key_);
  replicator_->open_invitations(true);
  joined_ = true;
}

base::Result<replica::Invite> SharedWorkspace::invite(std::chrono::seconds valid_for) {
  // Both invites and removals are refused until `become_member` has run.
  if (!joined_) return base::err("this device is not a member yet");
  auto tx = doc_.transaction();
  return replica::make_invite(tx, ticket(), replica::WallClock::now() + valid_for);
}

base::Result<void> SharedWorkspace::remove_device(const p2p::PublicKey& device) {
  if (!joined_) return base::err("this device is not a member yet");
  auto tx = doc_.transaction();
  return replica::remove_device(tx, device);
}

SharedWorkspace::People SharedWorkspace::people() const {
  People people;
  const auto recorded = replica::devices(doc_);
  for (const auto& d : recorded) {
    // Removed devices count for neither set; a connected peer counts only through a live record
    // with its key.
    if (!d.removed) people.with_devices.insert(d.person);
  }
  for (const auto& peer : replicator_->peers()) {
    if (!peer.connected) continue;
    for (const auto& d : recorded) {
      if (d.key == peer.key && !d.removed) people.connected.insert(d.person);
    }
  }
  return people;
}

bool SharedWorkspace::pump() {
  const bool changed = replicator_->pump(doc_);
  if (blobs_) {
    // `members_read_at_` starts empty, so an empty document's heads match it and no members are
    // set until a change arrives.
    if (auto heads = doc_.heads(); heads != members_read_at_) {
      blobs_->set_members(replica::member_tickets(doc_));
      members_read_at_ = std::move(heads);
    }
    std::set<p2p::PublicKey> reachable;
    for (const auto& peer : replicator_->peers()) {
      if (peer.connected) reachable.insert(peer.key);
    }
    blobs_->set_reachable(std::move(reachable));
    blobs_->pump();
  }
  if (!joined_ && changed) {
    // Let in: from now on this device signs, and checks what others send.
    if (const auto mine = replica::device_of(doc_, doc_.actor()); mine && mine->key == key_.public_key()) become_member();
  }
  // Runs on every pump, so a failed write is retried at the next turn.
  keep_waiting();
  return changed;
}

void SharedWorkspace::take_back_waiting() {
  auto bytes = base::durable::read_regular_file(waiting_file_, max_waiting_file_bytes);
  if (!bytes) return;  // none kept, or none that can be read: the members send them again
  std::span<const uint8_t> in(*bytes);
  // A file without the exact tag is ignored as a whole.
  if (in.size() < waiting_tag.size() || !std::equal(waiting_tag.begin(), waiting_tag.end(), in.begin())) return;
  in = in.subspan(waiting_tag.size());
  while (in.size() >= 4) {
    // Big-endian: the bytes 00 00 01 00 give n = 256.
    const size_t n = size_t{in[0]} << 24 | size_t{in[1]} << 16 | size_t{in[2]} << 8 | in[3];
    // `in.size() >= 4` holds here, so the subtraction cannot wrap.
    if (n > in.size() - 4) break;  // cut short: what came before still counts
    const std::vector<std::vector<uint8_t>> one{std::vector<uint8_t>(in.begin() + 4, in.begin() + 4 + static_cast<ptrdiff_t>(n))};
    (void)doc_.apply_encoded(one);  // checked as when it first came; one refused is dropped
    in = in.subspan(4 + n);
  }
  // The file is marked as holding what the document keeps waiting now; a change refused above is
  // missing from this list, so the next `keep_waiting` rewrites the file.
  for (const auto& [hash, change] : doc_.waiting()) waiting_kept_.push_back(hash);
}

void SharedWorkspace::keep_waiting() {
  // Nothing was kept and nothing waits, so there is no file to write or remove.
  if (waiting_file_.empty() || (waiting_kept_.empty() && doc_.waiting_changes() == 0)) return;
  const auto waiting = doc_.waiting();
  std::vector<crdt::ChangeHash> hashes;
  hashes.reserve(waiting.size());
  for (const auto& [hash, change] : waiting) hashes.push_back(hash);
  // The lists are compared in the document's iteration order, and the file is rewritten only when
  // they differ.
  if (hashes == waiting_kept_) return;
  std::error_code ec;
  if (waiting.empty()) {
    std::filesystem::remove(waiting_file_, ec);
  } else {
    std::vector<uint8_t> out(waiting_tag.begin(), waiting_tag.end());
    for (const auto& [hash, change] : waiting) {
      // Each length is written high byte first, matching what `take_back_waiting` reads.
      for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(change.size() >> shift));
      out.insert(out.end(), change.begin(), change.end());
    }
    // Unwritten, it is tried again at the next turn; the members would send them again anyway.
    if (!atomic_file::write_private(waiting_file_, out)) return;
  }
  waiting_kept_ = std::move(hashes);
}

}  // namespace chat
