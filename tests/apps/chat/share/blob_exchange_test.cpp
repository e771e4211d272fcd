// Attachments between devices on 127.0.0.1: a blob fetched whole and verified, a member that
// sends other bytes or more than the store takes passed over, a member that vanishes halfway
// replaced by another from where it got to, and a blob nobody holds given up on.

#include "share/blob_exchange.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "mirvane/blob_id.h"
#include "mirvane/fs_blobstore.h"
#include "scratch_dir.h"

namespace chat {
namespace {

using namespace std::chrono_literals;
using mirvane::blobstore::BlobStore;

std::vector<uint8_t> bytes_of(size_t size, uint32_t seed) {
  std::vector<uint8_t> b(size);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<uint8_t>(x);
  }
  return b;
}

// The device's store with faults switched on at will: handing out other bytes than it was
// given, under the same ids (a member gone bad), or refusing to keep anything (a full disk).
class FaultyStore : public BlobStore {
 public:
  explicit FaultyStore(std::shared_ptr<BlobStore> real) : real_(std::move(real)) {}
  base::Result<std::string> put(std::span<const uint8_t> b) override { return real_->put(b); }
  base::Result<std::string> put_checked(std::span<const uint8_t> b, std::string_view id) override {
    ++puts;
    if (full) return base::err("No space left on device", base::ErrorKind::Io);
    return real_->put_checked(b, id);
  }
  std::optional<std::vector<uint8_t>> get(std::string_view id) override {
    auto b = real_->get(id);
    if (lying && b && !b->empty()) (*b)[b->size() / 2] ^= 0x5a;
    return b;
  }
  bool has(std::string_view id) override { return real_->has(id); }
  std::optional<mirvane::blobstore::Sniffed> sniff(std::span<const uint8_t> b) override { return real_->sniff(b); }
  mirvane::blobstore::BlobState state(std::string_view id) override { return real_->state(id); }
  bool remove(std::string_view id) override { return real_->remove(id); }

  bool lying = false;
  bool full = false;
  int puts = 0;

 private:
  std::shared_ptr<BlobStore> real_;
};

struct Device {
  std::shared_ptr<FaultyStore> store;
  std::unique_ptr<p2p::Endpoint> endpoint;
  std::unique_ptr<BlobExchange> exchange;

  Device(const std::filesystem::path& root, BlobExchange::Limits limits = fast(), bool lying = false) {
    store = std::make_shared<FaultyStore>(
        std::make_shared<mirvane::blobstore::FsBlobStore>(root, 32ull << 20, 256ull << 20, 1024, 16384));
    store->lying = lying;
    endpoint = p2p::Endpoint::create(*p2p::SecretKey::generate()).value();
    exchange = std::make_unique<BlobExchange>(*endpoint, store, limits);
  }
  static BlobExchange::Limits fast() {
    BlobExchange::Limits l;
    l.stall = 500ms;
    return l;
  }
  void pump() {
    for (auto& e : endpoint->events()) exchange->take(e);
    for (auto& r : endpoint->receive(64)) exchange->take(r);
    exchange->pump();
  }
};

void members(std::initializer_list<Device*> devices) {
  std::vector<p2p::Ticket> tickets;
  for (Device* d : devices) tickets.push_back(d->endpoint->ticket());
  for (Device* d : devices) d->exchange->set_members(tickets);
}

bool pump_until(std::initializer_list<Device*> devices, const std::function<bool()>& done,
                std::chrono::seconds limit = 15s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    for (Device* d : devices) {
      if (d->endpoint) d->pump();
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(BlobExchange, ABlobTravelsWholeAndOnlyWhatHashesToItsIdIsKept) {
  ScratchDir dir;
  Device liar(dir.path() / "liar", Device::fast(), true), holder(dir.path() / "holder"), asker(dir.path() / "asker");
  members({&liar, &holder, &asker});  // the liar is asked first
  const auto blob = bytes_of(3'000'000, 1);
  const std::string id = *holder.store->put(blob);
  ASSERT_TRUE(liar.store->put(blob));

  ASSERT_TRUE(asker.exchange->want(id));
  EXPECT_TRUE(asker.exchange->fetching(id));
  ASSERT_TRUE(pump_until({&liar, &holder, &asker}, [&] { return asker.store->has(id); }));
  EXPECT_EQ(asker.store->get(id), blob);
  EXPECT_EQ(asker.exchange->take_arrived(), std::vector<std::string>{id});
  EXPECT_FALSE(asker.exchange->fetching(id));
}

// Members that are connected are asked first: one listed before them that is away does not
// hold the fetch up (here it would for an hour).
TEST(BlobExchange, ConnectedMembersAreAskedFirst) {
  ScratchDir dir;
  BlobExchange::Limits patient;
  patient.stall = std::chrono::hours(1);
  Device away(dir.path() / "away"), holder(dir.path() / "holder"), asker(dir.path() / "asker", patient);
  members({&away, &holder, &asker});
  away.exchange.reset();
  away.endpoint.reset();
  const std::string id = *holder.store->put(bytes_of(100'000, 5));
  asker.exchange->set_reachable({holder.endpoint->ticket().id});
  ASSERT_TRUE(asker.exchange->want(id));
  ASSERT_TRUE(pump_until({&holder, &asker}, [&] { return asker.store->has(id); }));
}

TEST(BlobExchange, AMemberThatVanishesHalfwayIsReplacedFromWhereItGotTo) {
  ScratchDir dir;
  Device first(dir.path() / "first"), second(dir.path() / "second"), asker(dir.path() / "asker");
  members({&first, &second, &asker});
  const auto blob = bytes_of(24 << 20, 2);
  const std::string id = *first.store->put(blob);
  ASSERT_TRUE(second.store->put(blob));
  ASSERT_TRUE(asker.exchange->want(id));
  // The first member answers; once some of it has come, it is gone.
  const uint64_t before = second.endpoint->stats().bytes_out;
  ASSERT_TRUE(pump_until({&first, &asker}, [&] { return asker.endpoint->stats().bytes_in > (4u << 20); }));
  first.exchange.reset();
  first.endpoint.reset();
  ASSERT_TRUE(pump_until({&second, &asker}, [&] { return asker.store->has(id); }, 30s));
  EXPECT_EQ(asker.store->get(id), blob);
  EXPECT_LT(second.endpoint->stats().bytes_out - before, blob.size() - (3u << 20)) << "went on, not from the start";
}

// A disk full while a blob comes in keeps none of it; the blob is asked for again later, and
// arrives once there is room.
TEST(BlobExchange, ABlobTheStoreCannotKeepYetArrivesOnceItCan) {
  ScratchDir dir;
  BlobExchange::Limits soon = Device::fast();
  soon.retry_after = 1s;
  Device holder(dir.path() / "holder"), asker(dir.path() / "asker", soon);
  members({&holder, &asker});
  const std::string id = *holder.store->put(bytes_of(600'000, 6));
  asker.store->full = true;
  ASSERT_TRUE(asker.exchange->want(id));
  ASSERT_TRUE(pump_until({&holder, &asker}, [&] { return asker.store->puts >= 1; }));
  EXPECT_FALSE(asker.store->has(id));
  asker.store->full = false;
  ASSERT_TRUE(pump_until({&holder, &asker}, [&] { return asker.store->has(id); }));
  EXPECT_EQ(asker.exchange->take_arrived(), std::vector<std::string>{id});
}

TEST(BlobExchange, MoreThanTheStoreTakesOrABlobNobodyHoldsComesToNothing) {
  ScratchDir dir;
  BlobExchange::Limits small = Device::fast();
  small.max_blob_bytes = 1 << 20;
  Device holder(dir.path() / "holder"), asker(dir.path() / "asker", small);
  members({&holder, &asker});
  const std::string big = *holder.store->put(bytes_of(2 << 20, 3));
  const std::string absent = mirvane::blobstore::id_of(bytes_of(10, 4));
  ASSERT_TRUE(asker.exchange->want(big));
  ASSERT_TRUE(asker.exchange->want(absent));
  EXPECT_FALSE(asker.exchange->want("not-an-id"));
  ASSERT_TRUE(pump_until({&holder, &asker}, [&] {
    return !asker.exchange->fetching(big) && !asker.exchange->fetching(absent);
  }));
  EXPECT_FALSE(asker.store->has(big));
  EXPECT_FALSE(asker.store->has(absent));
  EXPECT_TRUE(asker.exchange->take_arrived().empty());
}

}  // namespace
}  // namespace chat
