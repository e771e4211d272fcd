// The drawn window: regions at each width, what is recorded for pointing and for assistive
// technology, and the message list's rules.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include "actions/action_codec.h"
#include "actions/dispatch.h"
#include "app/window_fixture.h"
#include "app/chat_app.h"
#include "app/regions.h"
#include "app/shell_draw.h"
#include "ruvo_ui/offscreen.h"
#include "ruvo_ui/permission.h"
#include "ruvo_ui/presence.h"
#include "ruvo_ui/text.h"
#include "ruvo_ui/theme.h"

namespace chat {
namespace {

// Each row gives width, text scale and the expected flags; 1500 at scale 2 expects narrow, as 759
// does at scale 1, while 1500 at 1.25 stays wide.
TEST(Regions, BreakpointsFollowTheLogicalWidth) {
  const struct {
    double width, scale;
    bool narrow, compact;
  } cases[] = {{1280, 1, false, false}, {1040, 1, false, false}, {1000, 1, false, true}, {759, 1, true, true},
               {1500, 2, true, true},   {1500, 1.25, false, false}, {900, 0.5, false, true}, {0.5, 1, false, false}};
  for (const auto& c : cases) {
    const Breakpoints bp = breakpoints_for(c.width, c.scale);
    EXPECT_EQ(bp.narrow, c.narrow) << c.width << " at " << c.scale;
    EXPECT_EQ(bp.compact, c.compact) << c.width << " at " << c.scale;
  }
  ChatState s;
  // The right pane is forced open so each layout below has a detail pane to place.
  s.right.override_choice = FlapState::open;
  const Regions wide = compute_regions({0, 0, 1280, 800}, 1, breakpoints_for(1280, 1), s);
  EXPECT_EQ(wide.conversation_left, 316);
  EXPECT_EQ(wide.conversation_right, 920);
  EXPECT_EQ(wide.header.bottom, 60);
  const Regions compact = compute_regions({0, 0, 1000, 800}, 1, breakpoints_for(1000, 1), s);
  EXPECT_EQ(compact.conversation_right, 1000);  // the detail pane overlays
  EXPECT_EQ(compact.detail.left, 316);          // a thread takes the conversation's place
  const Regions narrow = compute_regions({0, 0, 700, 800}, 1, breakpoints_for(700, 1), s);
  EXPECT_EQ(narrow.detail.left, 0);  // with the navigation folded away, the whole window
  // Doubling the text scale doubles the header to 120 and the navigation no longer sits beside.
  const Regions big_text = compute_regions({0, 0, 1280, 800}, 2, breakpoints_for(1280, 2), s);
  EXPECT_EQ(big_text.header.bottom, 120);
  EXPECT_FALSE(big_text.left_beside);
}

TEST(WindowDraw, WhatIsRecordedAtEachWidth) {
  Window w;
  // Tall enough that every row and control of the open channel gets recorded.
  w.render(1280, 1800);
  EXPECT_TRUE(w.has("chat.channel:c_crit"));
  EXPECT_TRUE(w.has("chat.voice-channel:c_huddle"));
  EXPECT_TRUE(w.has("chat.add-channel:ws_acme:cat_acme_main"));
  EXPECT_TRUE(w.has("chat.start-call"));
  EXPECT_TRUE(w.has("chat.open-thread:m_concept"));
  EXPECT_FALSE(w.has("chat.toggle-navigation"));  // the navigation sits beside
  EXPECT_TRUE(w.has("chat.control:MessageMenu(\"m_me2\")"));

  w.render(700);  // narrower than before: the navigation starts sliding away
  EXPECT_TRUE(w.has("chat.toggle-navigation"));
  // A frame is requested while the navigation slides.
  EXPECT_TRUE(w.app.needs_animation_frame());
  // A window first drawn narrow starts with its navigation closed, so no channel is recorded and
  // nothing animates.
  Window narrow;
  narrow.render(700);  // first seen narrow: closed at once
  EXPECT_FALSE(narrow.has("chat.channel:c_crit"));
  EXPECT_FALSE(narrow.app.needs_animation_frame());

  const auto tree = w.app.accessibility();
  EXPECT_EQ(tree.label, "Chat");
  EXPECT_EQ(tree.description, "Channels in the current Ruvo workspace");
  const auto heading = std::find_if(tree.children.begin(), tree.children.end(),
                                    [](const auto& n) { return n.id == "conversation-heading"; });
  ASSERT_NE(heading, tree.children.end());
  EXPECT_EQ(heading->label, "# design-crit");
  const auto list = std::find_if(tree.children.begin(), tree.children.end(), [](const auto& n) { return n.id == "message-list"; });
  ASSERT_NE(list, tree.children.end());
  EXPECT_FALSE(list->children.empty());
  // The last row of the list is the newest message.
  EXPECT_EQ(list->children.back().id, "chat.message:m_me2");
}

TEST(WindowDraw, FollowingTheLatestWithinHalfAPixel) {
  // With no content height, a scroll of 0.4 is within half a pixel of the latest and resumes
  // following, 0.6 is not and shows the jump button.
  for (const auto& [scroll, follows] : {std::pair{0.4, true}, std::pair{0.6, false}}) {
    Window w;
    w.app.state_mut().nav.follow_latest = false;
    w.app.state_mut().nav.list_scroll = scroll;
    w.app.state_mut().nav.last_content_height = 0;
    w.render();
    EXPECT_EQ(w.app.state().nav.follow_latest, follows) << scroll;
    EXPECT_EQ(w.has("chat.jump-to-latest"), !follows) << scroll;
  }
}

TEST(WindowDraw, KeepsTheViewInPlaceWhenMessagesArrive) {
  Window w;
  w.app.state_mut().nav.follow_latest = false;
  // Not following, scrolled 200 away from the latest.
  w.app.state_mut().nav.list_scroll = 200;
  w.render();
  const double before = w.app.state().nav.list_scroll;
  w.app.dispatch(SendMessage{"c_crit", "m_more", "u_aria", 1782475400, "one more", std::nullopt, std::nullopt, {}, std::nullopt},
                 "test");
  w.render();
  // The scroll offset grows so the rows in view stay put.
  EXPECT_GT(w.app.state().nav.list_scroll, before);  // grew by the new row's height
  EXPECT_FALSE(w.app.state().nav.follow_latest);
}

// What a window shows of its list: each row's place and text, and each summary, chip and
// menu that can be pointed at.
std::vector<std::string> shown(const ChatApp& app) {
  // Rows are read as id, top..bottom and label from the message list node only; then every
  // recorded hit as its semantic id and top-left corner.
  std::vector<std::string> out;
  for (const ruvo_ui::AccessNode& node : app.accessibility().children) {
    if (node.id != "message-list") continue;
    for (const ruvo_ui::AccessNode& row : node.children) {
      out.push_back(fmt::format("{} {}..{} {}", row.id, row.rect.top, row.rect.bottom, row.label));
    }
  }
  for (const Hit& h : app.hits().hits()) {
    out.push_back(fmt::format("{} {},{}", semantic_id(h.target), h.rect.left, h.rect.top));
  }
  return out;
}

TEST(WindowDraw, AListKeptAcrossChangesShowsWhatAFreshOneShows) {
  Window w;
  // Tall enough that rows far up the list are drawn and compared.
  w.render(1280, 1600);
  auto reply = [](std::string id, std::string parent) {
    return SendMessage{"c_crit", std::move(id), "u_aria", 1782475500, "a reply", std::move(parent), std::nullopt, {},
                       std::nullopt};
  };
  // Order matters: the deletions remove m_r1 and m_new, added by earlier steps.
  const std::vector<std::pair<std::string, ChatAction>> steps = {
      {"a new message joining the last run",
       SendMessage{"c_crit", "m_new", "u_me", 1782475400, "joins my run", std::nullopt, std::nullopt, {}, std::nullopt}},
      {"a first reply to an old message", reply("m_r1", "m_zori")},
      {"a reaction far up", AddReaction{"c_crit", "m_open", "🎉", "u_me"}},
      {"an edit far up", EditMessage{"c_crit", "m_zodaz", "now with a much longer text that wraps onto another line "
                                                          "of the list at this width, so the row grows taller",
                                     1782475600}},
      {"a message gone from the middle", DeleteMessage{"c_crit", "m_clip"}},
      {"the only reply gone", DeleteMessage{"c_crit", "m_r1"}},
      {"the newest message gone", DeleteMessage{"c_crit", "m_new"}},
  };
  // After each change the kept window is redrawn, then a new app over the same document and host
  // is synced and drawn at the same size; both must show the same rows and hits.
  for (const auto& [what, action] : steps) {
    w.app.dispatch(action, "test");
    w.render(1280, 1600);
    ChatApp fresh{screenshot_identity(), &w.host, false};
    fresh.sync(&w.doc);
    ruvo_ui::OffscreenRenderer renderer(1280, 1600);
    ASSERT_TRUE(renderer.render_resilient(fresh, ruvo_ui::Theme::dark(), ruvo_ui::TextRenderer(1),
                                          ruvo_ui::PermissionContext::permissive(), ruvo_ui::PresenceCtx{}));
    EXPECT_EQ(shown(w.app), shown(fresh)) << what;
  }
  // Once its only reply is gone, m_zori offers no thread link.
  EXPECT_TRUE(w.has("chat.open-thread:m_concept"));
  EXPECT_FALSE(w.has("chat.open-thread:m_zori"));
}

// A channel without a message list yet (a new one, or one nobody wrote in) must not keep
// the rows of the channel open before it.
TEST(WindowDraw, OpeningAnEmptyChannelShowsNoRowsOfTheLastOne) {
  Window w;
  w.render();
  ASSERT_FALSE(w.s().messages.empty());
  // c_frontend has no messages, so the state's list must be emptied rather than kept.
  w.click("chat.channel:c_frontend");
  ASSERT_EQ(w.s().nav.current_channel, "c_frontend");
  EXPECT_TRUE(w.s().messages.empty());
  // An app that opens c_frontend from the start is the reference for what must be shown.
  ChatApp fresh{screenshot_identity(), &w.host, false};
  fresh.state_mut().nav.current_channel = "c_frontend";
  fresh.sync(&w.doc);
  ruvo_ui::OffscreenRenderer renderer(1280, 800);
  ASSERT_TRUE(renderer.render_resilient(fresh, ruvo_ui::Theme::dark(), ruvo_ui::TextRenderer(1),
                                        ruvo_ui::PermissionContext::permissive(), ruvo_ui::PresenceCtx{}));
  EXPECT_EQ(shown(w.app), shown(fresh));
  w.click("chat.channel:c_crit");
  // Going back to c_crit records its message controls again.
  EXPECT_FALSE(w.app.hits().find("chat.control:MessageMenu(\"m_me2\")") == nullptr);
}

TEST(WindowDraw, ACallGoesOnWhileAnotherWorkspaceIsOpen) {
  Window w;
  w.render();
  // Clicking the voice channel joins the call.
  w.click("chat.voice-channel:c_huddle");
  ASSERT_TRUE(w.s().call.in_call);
  const size_t callers = w.s().voice_members.at("c_huddle").size();
  ASSERT_EQ(callers, 4u);
  // The call stage is collapsed before switching workspaces.
  w.app.state_mut().call.stage_expanded = false;
  for (const char* workspace : {"ws_ruvo", "ws_acme"}) {
    const std::string json = encode_operation(OpenWorkspace{workspace}).json;
    // The call's members must survive each workspace switch and its redraw.
    w.app.handle_operation(ruvo_ui::OperationKind::View, "chat.operation",
                           std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size()), &w.doc);
    w.render();
    ASSERT_EQ(w.s().nav.current_workspace, workspace);
    ASSERT_TRUE(w.s().voice_members.contains("c_huddle")) << workspace;
    EXPECT_EQ(w.s().voice_members.at("c_huddle").size(), callers) << workspace;
  }
}

TEST(WindowDraw, ReadersGetABannerAndHistoryOpensOverAll) {
  Window w;
  // Read-only permissions add a banner, which the list ends at least 72 above the bottom to leave
  // room for.
  w.render(1280, 800, 1, ruvo_ui::PermissionContext::read_only());
  const auto tree = w.app.accessibility();
  const auto list = std::find_if(tree.children.begin(), tree.children.end(), [](const auto& n) { return n.id == "message-list"; });
  ASSERT_NE(list, tree.children.end());
  ASSERT_FALSE(list->children.empty());
  EXPECT_LE(list->children.back().rect.bottom, 800 - 72);  // the banner sits below the list

  w.app.state_mut().popups.edit_history_target = "m_diro";
  // The history popup is anchored near the bottom-right corner.
  w.app.state_mut().popups.edit_history_anchor = {1250, 780};
  w.render();
  ASSERT_FALSE(w.app.hits().hits().empty());
  // The last recorded hit is the popup's Dismiss control, so it lies over everything drawn before.
  EXPECT_EQ(semantic_id(w.app.hits().hits().back().target), "chat.control:Dismiss");
}

TEST(WindowDraw, NoChannelShowsAnEmptyHeader) {
  Window w;
  w.app.state_mut().nav.current_channel.clear();
  w.app.state_mut().nav.current_workspace = "ws_none";
  w.render();
  const auto tree = w.app.accessibility();
  const auto heading = std::find_if(tree.children.begin(), tree.children.end(),
                                    [](const auto& n) { return n.id == "conversation-heading"; });
  // With no channel and an unknown workspace the heading is just the sign.
  EXPECT_EQ(heading->label, "#");
}

TEST(Labels, DaysTimesRunsAndCounts) {
  const struct {
    int64_t stamp;
    std::string label;
  } days[] = {{1782432000, "Today"},       {1782477600, "Today"},      {1782431999, "Yesterday"},
              {1782345600, "Yesterday"},   {1782259200, "2 days ago"}, {1782999999, "Today"}};
  for (const auto& d : days) EXPECT_EQ(day_label(day_reference, d.stamp), d.label) << d.stamp;
  EXPECT_EQ(time_of_day(1782471840), "11:04");
  // A negative stamp wraps back to the previous day's last minute.
  EXPECT_EQ(time_of_day(-60), "23:59");

  auto msg = [](std::string author, int64_t ts) {
    MessageView m;
    m.author = std::move(author);
    m.ts = ts;
    return m;
  };
  const MessageView a0 = msg("u_a", 0), a250 = msg("u_a", 250), a600 = msg("u_a", 600), b = msg("u_b", 260),
                    a300 = msg("u_a", 300);
  // a600 comes 350 s after a250 and starts a new run.
  EXPECT_EQ(run_starts({&a0, &a250, &a600}), (std::vector<bool>{true, false, true}));
  // Another author in between breaks the run, so a250 starts its own.
  EXPECT_EQ(run_starts({&a0, &b, &a250}), (std::vector<bool>{true, true, true}));
  EXPECT_EQ(run_starts({&a0, &a300}), (std::vector<bool>{true, false}));  // 300 s still joins

  EXPECT_EQ(count_badge(99), "99");
  // Counts above 99 are capped.
  EXPECT_EQ(count_badge(100), "99+");
  std::vector<PersonView> people = {{"u_a", "A", "A", 0, false, PresenceStatus::online},
                                    {"u_b", "B", "B", 0, false, PresenceStatus::idle}};
  EXPECT_EQ(people_heading(people), "People");
  // Only online people count; idle does not.
  EXPECT_EQ(online_line(people), "1 person online");
  people.push_back({"u_bot", "Bot", "BO", 0, true, PresenceStatus::online});
  // One bot in the list changes the wording to collaborators.
  EXPECT_EQ(people_heading(people), "Collaborators");
  EXPECT_EQ(online_line(people), "2 collaborators online");

  ChatState s;
  s.identity.id = "u_me";
  s.aliases = {"u_old"};
  s.people = {{"u_a", "Ann", "AN", 0, false, PresenceStatus::online}};
  s.presence.names["u_p"] = "From the session";
  // An alias of the local identity reads as "You".
  EXPECT_EQ(author_name(s, "u_old"), "You");
  EXPECT_EQ(author_name(s, "u_a"), "Ann");
  EXPECT_EQ(author_name(s, "u_p"), "From the session");
  // An unknown id is shown by the part before '@'.
  EXPECT_EQ(author_name(s, "ghost@host:1"), "Someone (ghost)");
}

}  // namespace
}  // namespace chat
