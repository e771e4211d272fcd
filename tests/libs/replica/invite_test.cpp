/*
 * Tests joining a workspace by invite between loopback devices. A founder records itself as a
 * device, signs its changes and opens invitations. It then makes a time-limited invite inside a
 * transaction on its document. The joiner follows membership and sends a join request carrying the
 * invite's secret, its own actor, a person and the ticket it is reached at. Pumping every device
 * then shows whether the joiner's record and the workspace arrive, or whether the founder refuses
 * the request and records why. A second test checks that invite text and encoded join requests are
 * read strictly.
 */
#include "replica/invite.h"

#include <gtest/gtest.h>

#include "devices.h"
#include "replica/membership.h"

namespace {

using namespace replica_test;
using replica::WallClock;

// A device that founds a workspace: it records itself, signs what it writes and takes
// requests to join.
void found(Device& d, const std::string& person) {
  {
    // The braces end this transaction before secure runs, so the founder's own record is written
    // before it starts signing.
    auto tx = d.doc.transaction();
    ASSERT_TRUE(replica::add_device(tx, {d.key.public_key(), d.doc.actor(), person, d.ticket(), false}));
  }
  replica::secure(d.doc, d.key);
  d.replicator->follow_membership();
  d.replicator->open_invitations(true);
}

// EXPECT_TRUE is used instead of ASSERT_TRUE because gtest's fatal assertions can only appear in
// functions returning void. A negative valid_for gives an invite that has already expired, as the
// refusal cases need.
replica::Invite invite(Device& inviter, WallClock::duration valid_for) {
  auto tx = inviter.doc.transaction();
  auto made = replica::make_invite(tx, inviter.ticket(), WallClock::now() + valid_for);
  EXPECT_TRUE(made) << made.error();
  return *made;
}

// A non-null reached_at makes the request name that ticket instead of the joiner's own, as the "as
// another device" case does with bo's ticket.
void ask_to_join(Device& d, const replica::Invite& with, const std::string& person,
                 const p2p::Ticket* reached_at = nullptr) {
  d.replicator->follow_membership();
  d.replicator->join(with, {with.secret, d.doc.actor(), person, reached_at ? *reached_at : d.ticket()});
}

// True once the device's document holds a device record for its own actor, meaning the joiner has
// received a record of itself.
bool recorded(const Device& d) { return replica::device_of(d.doc, d.doc.actor()).has_value(); }

// Invited, a device joins with nothing of its own, takes the whole workspace, and from then
// on both sides' signed changes travel; the invite cannot be used again.
TEST(Invite, ADeviceJoinsWithItsInviteAndTheInviteIsSpent) {
  Device ada, bo;
  found(ada, "u_ada");
  ada.write("before", 1);
  const replica::Invite inv = invite(ada, std::chrono::hours(1));
  // The invite goes through its text form, and bo joins with the parsed copy, so the round trip
  // must keep the inviter and the secret.
  const auto text = replica::serialize_invite(inv);
  const auto parsed = replica::parse_invite(text);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->inviter, inv.inviter);
  EXPECT_EQ(parsed->secret, inv.secret);

  ask_to_join(bo, *parsed, "u_bo");
  // bo must hold both its own record and ada's earlier write, which shows that it took the
  // existing workspace.
  ASSERT_TRUE(pump_until({&ada, &bo}, [&] { return recorded(bo) && bo.read("before") == 1; }));
  // bo starts signing only once it holds the membership records that name its key.
  replica::secure(bo.doc, bo.key);
  bo.write("from bo", 2);
  ASSERT_TRUE(pump_until({&ada, &bo}, [&] { return ada.read("from bo") == 2; }));
  ada.write("from ada", 3);
  ASSERT_TRUE(pump_until({&ada, &bo}, [&] { return bo.read("from ada") == 3; }));
  EXPECT_EQ(replica::device_of(ada.doc, bo.doc.actor())->person, "u_bo");

  // Whoever comes with a spent, expired or made-up secret, or names another device as
  // itself, gets nothing and is told why.
  const replica::Invite expired = invite(ada, -std::chrono::seconds(1));
  // This invite is fresh and unused, so the ticket that names another device is the only reason
  // left to refuse that case.
  const replica::Invite fresh = invite(ada, std::chrono::hours(1));
  replica::Invite made_up = inv;
  // Flipping one bit of a real secret gives one that matches no invite ada made.
  made_up.secret[0] ^= 1;
  const struct {
    const char* what;
    replica::Invite with;
    const char* refusal;
    const p2p::Ticket* reached_at = nullptr;
  } refused[] = {
      {"spent", inv, "the invite was used already"},
      {"expired", expired, "the invite has expired"},
      {"made up", made_up, "the invite is not one of this workspace's"},
      {"as another device", fresh, "the joiner's ticket is not its own", &bo.ticket()},
  };
  // Each case uses a new stranger, so one refusal cannot carry over into the next.
  for (const auto& c : refused) {
    Device stranger;
    ask_to_join(stranger, c.with, "u_mallory", c.reached_at);
    // The wait ends when ada's most recent refusal reason equals the text expected for this case.
    ASSERT_TRUE(pump_until({&ada, &bo, &stranger}, [&] {
      const auto& r = ada.replicator->refused_invitations();
      return !r.empty() && r.back() == c.refusal;
    })) << c.what;
    // Pumping the stranger alone a while longer gives any late data a chance to arrive before the
    // checks that it received nothing.
    for (int i = 0; i < 50; ++i) stranger.replicator->pump(stranger.doc);
    EXPECT_FALSE(stranger.read("before")) << c.what;
    EXPECT_FALSE(replica::device_of(ada.doc, stranger.doc.actor())) << c.what;
  }
  // After all four refusals, only ada and bo are recorded.
  EXPECT_EQ(replica::devices(ada.doc).size(), 2u);
}

// ada never founds a workspace here, because making and serializing an invite needs only a
// transaction and a ticket.
TEST(Invite, InvitesAndRequestsReadStrictly) {
  Device ada;
  const replica::Invite inv = invite(ada, std::chrono::hours(1));
  const std::string good = replica::serialize_invite(inv);
  // The tail of the good text from the "secret" key onward, reused below to build an invite whose
  // inviter is an empty object.
  const std::string secret = good.substr(good.find("\"secret\""));
  for (const std::string& bad : {std::string("{}"), std::string("not json"),
                                 good.substr(0, good.size() - 1) + ",\"more\":1}",
                                 std::string("{\"inviter\":{},") + secret, std::string(9000, ' ')}) {
    EXPECT_FALSE(replica::parse_invite(bad)) << bad;
  }
  const auto request = replica::encode_join_request({inv.secret, ada.doc.actor(), "u_ada", ada.ticket()});
  ASSERT_TRUE(replica::decode_join_request(request));
  // Dropping the last byte leaves a truncated request.
  std::vector<uint8_t> cut(request.begin(), request.end() - 1);
  EXPECT_FALSE(replica::decode_join_request(cut));
  // A request one byte over max_join_request_bytes is refused whatever it contains.
  EXPECT_FALSE(replica::decode_join_request(std::vector<uint8_t>(replica::max_join_request_bytes + 1, ' ')));
}

}  // namespace
