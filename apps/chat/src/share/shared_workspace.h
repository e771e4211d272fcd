#pragma once
// A workspace kept in step with the devices it is shared with: the data directory's device
// key, an endpoint, the replicator, and this device's record in the document. The document
// is the caller's (its saving too); everything here runs on the thread that owns it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "crdt/document.h"
#include "p2p/endpoint.h"
#include "replica/invite.h"
#include "replica/replicator.h"
#include "share/blob_exchange.h"

namespace chat {

// For a writer of a shared workspace that does not take part in replication itself (the
// command-line tool): when the document lists this device, what is written from now on is
// signed with its key, so that the other members take it. False when the workspace is not
// shared, or this device is not (or no longer) a member; an error when the key cannot be read.
base::Result<bool> sign_as_this_device(crdt::Document& doc, const std::filesystem::path& data_dir);

// The data directory of a workspace file: the folder it is in, where the device key lives.
inline std::filesystem::path data_dir_of(const std::filesystem::path& file) {
  return file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
}

// How long an invite lets someone in, as the window and the tool make them.
inline constexpr std::chrono::hours invite_lifetime{24 * 7};

class SharedWorkspace {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    // Where attachments are kept: those of the workspace's messages travel between its
    // devices through it. None: they stay where they are.
    std::shared_ptr<mirvane::blobstore::BlobStore> blobs;
  };

  // Whether the document records devices it is shared with.
  static bool is_shared(const crdt::ReadDoc& doc);
  // A workspace this device holds already: founded here if no device is recorded yet, else
  // this device's record must be there (its address is brought up to date).
  static base::Result<std::unique_ptr<SharedWorkspace>> open(crdt::Document& doc, const std::filesystem::path& data_dir,
                                                             std::string person, Options options);
  // A workspace joined with an invite: `doc` must be empty, and fills by replication once
  // the inviter has let this device in.
  static base::Result<std::unique_ptr<SharedWorkspace>> join(crdt::Document& doc, const std::filesystem::path& data_dir,
                                                             std::string person, const replica::Invite& invite,
                                                             Options options);
  ~SharedWorkspace();

  // Whether this device is a member: its record is in the document (at once for `open`).
  bool joined() const { return joined_; }
  // A new invite to this workspace, valid for `valid_for`.
  base::Result<replica::Invite> invite(std::chrono::seconds valid_for);
  // Records that `device` is refused from now on; the others refuse it once this reaches them.
  base::Result<void> remove_device(const p2p::PublicKey& device);
  // Takes what arrived and offers what is new; true when the document took changes.
  bool pump();

  // Called from the endpoint's thread whenever something arrives to pump; null stops it.
  void on_arrival(std::function<void()> wake) { endpoint_->on_arrival(std::move(wake)); }
  // The people the document records devices for, and those of them with a device connected
  // now (read together: the devices are read once).
  struct People {
    std::set<std::string> with_devices, connected;
  };
  People people() const;

  // Attachments: fetching one this device lacks from the members that hold it.
  bool want_blob(std::string_view id) { return blobs_ && blobs_->want(id); }
  bool fetching_blob(std::string_view id) const { return blobs_ && blobs_->fetching(id); }
  std::vector<std::string> take_arrived_blobs() { return blobs_ ? blobs_->take_arrived() : std::vector<std::string>{}; }

  const p2p::Ticket& ticket() const { return endpoint_->ticket(); }
  std::vector<replica::PeerStatus> peers() const { return replicator_->peers(); }
  const replica::Replicator& replicator() const { return *replicator_; }

 private:
  SharedWorkspace(crdt::Document& doc, p2p::SecretKey key, std::unique_ptr<p2p::Endpoint> endpoint,
                  std::shared_ptr<mirvane::blobstore::BlobStore> blobs);
  void become_member();
  // Changes waiting for their dependencies are kept beside the document, so that a restart
  // does not drop them: given back when the workspace opens, written again when they differ.
  void take_back_waiting();
  void keep_waiting();

  crdt::Document& doc_;
  p2p::SecretKey key_;
  std::unique_ptr<p2p::Endpoint> endpoint_;
  std::unique_ptr<replica::Replicator> replicator_;
  std::unique_ptr<BlobExchange> blobs_;
  std::vector<crdt::ChangeHash> members_read_at_;  // the heads the blob exchange's members are of
  bool joined_ = false;
  std::filesystem::path waiting_file_;
  std::vector<crdt::ChangeHash> waiting_kept_;  // what the file holds
};

}  // namespace chat
