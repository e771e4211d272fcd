// A person at the window: pointer, wheel and keys on a demonstration workspace, read back
// from the document and the window's state.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "actions/action_codec.h"
#include "app/popups.h"
#include "app/window_fixture.h"
#include "doc/records.h"
#include "doc/view.h"
#include "mirvane/blob_id.h"
#include "mirvane/blobstore.h"
#include "mirvane/fs_blobstore.h"
#include "ruvo_ui/contrast.h"
#include "scratch_dir.h"

namespace chat {
namespace {

using ruvo_ui::Key;
using ruvo_ui::Modifiers;

// Returns the message with this id in the channel, or null. The list lives in a function-local
// static that each call overwrites, so a returned pointer holds only until the next call to find,
// and the tests read what they need from it first.
const MessageView* find(const crdt::ReadDoc& doc, std::string_view channel, std::string_view id) {
  static std::vector<MessageView> read;
  read = list_messages(doc, channel);
  for (const MessageView& m : read) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

// Empties the focused editor with the 'a' key under the second modifier flag, then Backspace. The
// tests below rely on this leaving the editor empty before they type or press Enter.
void clear_input(Window& w) {
  w.send(ruvo_ui::KeyPress{Key::Character, "a", Modifiers{false, true, false, false}});
  w.key(Key::Backspace);
}

TEST(Composer, SendsWhatWasTypedAndNeverBlankText) {
  Window w;
  w.render();
  const size_t before = list_messages(w.doc, "c_crit").size();
  // Whitespace and a newline only: the draft is stored as typed, but Enter must not post it.
  w.type("  \n  ");
  EXPECT_EQ(read_draft(w.doc, "c_crit"), "  \n  ");  // unsent text lives in the document
  w.key(Key::Enter);
  EXPECT_EQ(list_messages(w.doc, "c_crit").size(), before);
  EXPECT_EQ(read_draft(w.doc, "c_crit"), "  \n  ");  // kept, not sent

  clear_input(w);
  w.type("Shipping it, @Zori Vovu");
  // Moves the main list away from the newest message, so the check at the end shows that sending
  // turns following back on.
  w.app.state_mut().nav.follow_latest = false;
  w.app.state_mut().nav.list_scroll = 120;
  w.key(Key::Enter);
  const auto after = list_messages(w.doc, "c_crit");
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_EQ(after.back().text, "Shipping it, @Zori Vovu");
  EXPECT_EQ(after.back().author, w.s().identity.id);
  // The display name in the text is resolved to the user's id, one mention for one name.
  ASSERT_EQ(after.back().mentions.size(), 1u);
  EXPECT_EQ(after.back().mentions[0].user, "u_zori");
  EXPECT_EQ(read_draft(w.doc, "c_crit"), "");
  EXPECT_TRUE(w.s().nav.follow_latest);  // back to the newest message
}

TEST(Composer, AMessageTooLongToSendKeepsItsDraftAndSaysWhy) {
  Window w;
  w.render();
  const size_t before = list_messages(w.doc, "c_crit").size();
  // Two pastes over the limit. The first is 70 × 1024 = 71,680 ASCII bytes. The second is 40,000
  // 'ü', which is 40,000 characters but 80,000 bytes in UTF-8, so the limit is counted in bytes,
  // not characters.
  for (const std::string& pasted : {std::string(70 * 1024, 'x'), [] {
                                      std::string s;
                                      for (int i = 0; i < 40000; ++i) s += "ü";  // 80,000 bytes
                                      return s;
                                    }()}) {
    clear_input(w);
    w.type(pasted);
    w.key(Key::Enter);
    EXPECT_EQ(list_messages(w.doc, "c_crit").size(), before);
    EXPECT_EQ(read_draft(w.doc, "c_crit").size(), pasted.size());  // whole, not cut
    // The editor keeps the whole text too, not only the stored draft.
    EXPECT_TRUE(w.app.editors().composer.text() == pasted);
    ASSERT_TRUE(w.s().editors.composer_notice);
    EXPECT_EQ(w.s().editors.composer_notice->text, "Message not sent: it is longer than 65,536 bytes");
  }

  // Shortened to the limit, it goes, and the notice with it.
  clear_input(w);
  EXPECT_FALSE(w.s().editors.composer_notice);  // typing is a new text
  // Exactly 65,536 bytes is sent, so the limit includes its own value.
  w.type(std::string(65536, 'y'));
  w.key(Key::Enter);
  EXPECT_EQ(list_messages(w.doc, "c_crit").size(), before + 1);
  EXPECT_EQ(read_draft(w.doc, "c_crit"), "");
}

// A file stored while its channel was deleted is not posted anywhere, and the person hears
// of it under the composer (the picker was not open: the file was dropped). Its bytes go
// from the store, unless another message shares them.
TEST(Sharing, AnImportWhoseChannelWentAwayEndsInItsFailureText) {
  ScratchDir dir;
  mirvane::blobstore::set_store(
      std::make_shared<mirvane::blobstore::FsBlobStore>(dir.path() / "blobs", 1 << 20, 8 << 20, 100, 16384));
  // Runs once with the blob used only by the failing import, and once with an earlier message
  // sharing the same bytes.
  for (const bool shared_elsewhere : {false, true}) {
    Window w;
    w.render();
    std::vector<std::function<void()>> held;
    // Background work is queued here instead of run, so the test decides when each import
    // finishes. This is what lets the channel be deleted after the import starts but before its
    // work runs.
    w.app.state_mut().attachments.run = [&](std::function<void()> work) { held.push_back(std::move(work)); };
    const auto notes = dir.path() / "notes.txt";
    const std::string content = "minutes of the crit";
    std::ofstream(notes) << content;
    // Blobs are named by their content, so the id can be computed ahead and checked at the end.
    const std::string blob = mirvane::blobstore::id_of(std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
    auto import = [&](const char* channel) {
      const std::string json = encode_operation(ImportAttachment{channel, notes.string()}).json;
      ASSERT_EQ(w.app.handle_operation(ruvo_ui::OperationKind::Effect, "chat.operation",
                                       std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size()), &w.doc),
                ruvo_ui::OperationOutcome::handled());
    };
    if (shared_elsewhere) {
      import("c_crit");
      // std::exchange empties the queue, so the loop further down runs only the second import's
      // work.
      for (auto& work : std::exchange(held, {})) work();
      w.app.sync(&w.doc);
      ASSERT_EQ(w.s().attachments.status, "Attachment shared");
    }
    import("c_random");
    // The channel goes while its import is still queued.
    w.app.dispatch(DeleteChannel{"c_random"}, "test");
    for (auto& work : held) work();
    w.app.sync(&w.doc);
    EXPECT_EQ(w.s().attachments.status, "Attachment import failed: the channel no longer exists");
    ASSERT_TRUE(w.s().editors.composer_notice);
    EXPECT_EQ(w.s().editors.composer_notice->text, "Attachment import failed: the channel no longer exists");
    EXPECT_TRUE(w.s().editors.composer_notice->failure);
    // The stored bytes stay only when the earlier message in c_crit still refers to them.
    EXPECT_EQ(mirvane::blobstore::has(blob), shared_elsewhere);
  }
  mirvane::blobstore::set_store(nullptr);
}

TEST(Composer, AThreadReplyLeavesTheMainListWhereItWas) {
  Window w;
  w.render(1280, 1600);
  w.click("chat.open-thread:m_concept");
  ASSERT_TRUE(w.s().nav.thread_focus);
  // Puts the main list off the newest message and renders, so the scroll compared afterwards is
  // the value layout settled on.
  w.app.state_mut().nav.follow_latest = false;
  w.app.state_mut().nav.list_scroll = 100;
  w.render();
  const double scroll = w.s().nav.list_scroll;
  w.type("Agreed.");
  // A thread draft is keyed by channel and parent, apart from the channel's own draft.
  EXPECT_EQ(read_draft(w.doc, composer_key("c_crit", "m_concept")), "Agreed.");
  w.key(Key::Enter);
  const auto all = list_messages(w.doc, "c_crit");
  EXPECT_EQ(all.back().text, "Agreed.");
  EXPECT_EQ(all.back().parent, "m_concept");
  // Unlike a top-level send, a reply leaves following off.
  EXPECT_FALSE(w.s().nav.follow_latest);
  EXPECT_EQ(w.s().nav.list_scroll, scroll);
}

TEST(Composer, TwoWindowsSeeEachOthersUnsentText) {
  Window a;
  a.render();
  // A second app on the same host and document, as another window would be.
  ChatApp b{screenshot_identity(), &a.host, false};
  b.sync(&a.doc);
  a.type("half a thou");
  // Sync reads the draft from the shared document into b's composer.
  b.sync(&a.doc);
  EXPECT_EQ(b.editors().composer.text(), "half a thou");
}

TEST(Editing, UpRecallsTheNewestOwnTopLevelMessage) {
  Window w;
  w.render();
  // The newest message of mine in the list is a thread reply; Up skips it.
  EXPECT_TRUE(w.key(Key::Up));
  EXPECT_EQ(w.s().editors.edit_target, "m_me2");
  EXPECT_TRUE(w.has("chat.edit-save"));
  EXPECT_TRUE(w.has("chat.message-edit"));
}

// Lists each message row of the accessibility tree as its id with its top and bottom, so comparing
// two lists catches any row that moved or changed height.
std::vector<std::string> row_places(const Window& w) {
  std::vector<std::string> out;
  for (const ruvo_ui::AccessNode& node : w.app.accessibility().children) {
    if (node.id != "message-list") continue;
    for (const ruvo_ui::AccessNode& row : node.children) {
      out.push_back(row.id + " " + std::to_string(row.rect.top) + ".." + std::to_string(row.rect.bottom));
    }
  }
  return out;
}

TEST(Editing, SaveCancelAndEmpty) {
  Window w;
  w.render();
  const std::string original = find(w.doc, "c_crit", "m_me2")->text;
  const std::vector<std::string> before = row_places(w);

  w.key(Key::Up);
  EXPECT_NE(row_places(w), before);  // the edit box is taller than the text
  w.key(Key::Escape);  // cancel
  EXPECT_FALSE(w.s().editors.edit_target);
  EXPECT_EQ(find(w.doc, "c_crit", "m_me2")->text, original);
  EXPECT_EQ(row_places(w), before);  // and the row is as it was, without a gap

  w.key(Key::Up);
  clear_input(w);
  w.key(Key::Enter);  // empty text: the edit ends, the message stays
  EXPECT_FALSE(w.s().editors.edit_target);
  EXPECT_EQ(find(w.doc, "c_crit", "m_me2")->text, original);

  w.key(Key::Up);
  clear_input(w);
  w.type("Walking through it now.");
  // Saves through the button rather than Enter. The message is marked edited and the edit ends.
  w.click("chat.edit-save");
  const MessageView* m = find(w.doc, "c_crit", "m_me2");
  EXPECT_EQ(m->text, "Walking through it now.");
  EXPECT_TRUE(m->edited);
  EXPECT_FALSE(w.s().editors.edit_target);
}

TEST(Renaming, AnEmptyNameKeepsTheOldOne) {
  Window w;
  w.render();
  w.right_click("chat.channel:c_general");
  ASSERT_TRUE(w.semantic("context-menu:item:rename"));
  ASSERT_TRUE(w.s().editors.rename_target);
  // The rename editor opens filled with the current name.
  EXPECT_EQ(w.app.editors().rename.text(), "general");
  clear_input(w);
  w.key(Key::Enter);
  EXPECT_FALSE(w.s().editors.rename_target);
  EXPECT_EQ(w.s().channel("c_general")->name, "general");

  // The name comes selected: typing replaces it, End keeps it to add to.
  w.right_click("chat.channel:c_general");
  w.semantic("context-menu:item:rename");
  // Typing replaces the preselected name outright.
  w.type("announcements");
  w.key(Key::Enter);
  EXPECT_EQ(w.s().channel("c_general")->name, "announcements");
  w.right_click("chat.channel:c_general");
  w.semantic("context-menu:item:rename");
  // End drops the selection and puts the caret after the name, so typing appends.
  w.key(Key::End);
  w.type("-team");
  w.key(Key::Enter);
  EXPECT_EQ(w.s().channel("c_general")->name, "announcements-team");
}

// A long swipe asks before it deletes: the answer decides, and Escape or a click beside the
// question keeps the channel.
TEST(Navigation, SwipingAChannelRow) {
  // Three distances are tried. A swipe of 100 asks, 50 neither asks nor opens, and 3 is short
  // enough to count as a click that opens the channel. So the point where a swipe asks lies
  // between 50 and 100, and a press stops counting as a click somewhere between 3 and 50.
  const struct {
    double distance;
    const char* answer;  // how the question is answered, if asked
    bool asked, deleted, opened;
  } cases[] = {{100, "chat.confirm-delete:c_general", true, true, false},
               {100, "chat.keep-channel", true, false, false},
               {100, "escape", true, false, false},
               {100, "beside", true, false, false},
               {50, "", false, false, false},
               {3, "", false, false, true}};
  for (const auto& c : cases) {
    Window w;
    w.render();
    const ruvo_ui::Point at = w.center_of("chat.channel:c_general");
    w.send(ruvo_ui::PointerPress{at, ruvo_ui::MouseButton::Primary, {}, 1});
    // The pointer moves left by the distance and is released there.
    w.send(ruvo_ui::PointerMove{{at.x - c.distance, at.y}, {}});
    w.send(ruvo_ui::PointerRelease{{at.x - c.distance, at.y}, ruvo_ui::MouseButton::Primary, {}});
    EXPECT_EQ(w.s().popups.delete_confirm.has_value(), c.asked) << c.distance;
    EXPECT_TRUE(w.s().channel("c_general")) << "nothing is deleted before the answer";
    const std::string answer = c.answer;
    if (answer == "escape") {
      w.key(Key::Escape);
    } else if (answer == "beside") {
      // A click at (5, 5), away from the question.
      w.click({5, 5});
    } else if (!answer.empty()) {
      ASSERT_TRUE(w.has(answer)) << answer;
      w.click(answer);
    }
    // Whatever the answer, the question is gone afterwards, and only the confirm button deleted
    // the channel.
    EXPECT_FALSE(w.s().popups.delete_confirm) << c.distance << " " << answer;
    EXPECT_EQ(w.s().channel("c_general") == nullptr, c.deleted) << c.distance << " " << answer;
    EXPECT_EQ(w.s().nav.current_channel == "c_general", c.opened) << c.distance << " " << answer;
  }
}

// Returns the labels of the open context menu, or an empty list when none is open, so a case that
// expects items fails plainly if the menu did not open.
std::vector<std::string> menu_labels(const Window& w) {
  std::vector<std::string> out;
  if (!w.app.context_menu().is_open()) return out;
  for (const ruvo_ui::MenuItem& i : w.app.context_menu().items()) out.push_back(i.label);
  return out;
}

TEST(ContextMenus, ItemsFollowWhatIsUnderThePointer) {
  const struct {
    std::string_view under;
    std::vector<std::string> items;
  } cases[] = {
      {"chat.channel:c_general", {"Delete", "Archive / unarchive", "Rename", "Move up", "Move down"}},
      {"chat.voice-channel:c_huddle", {"Delete", "Archive / unarchive", "Rename", "Move up", "Move down"}},
      {"chat.category-toggle:cat_acme_main",
       {"New text channel", "New voice channel", "Rename", "Collapse / expand", "Delete"}},
      {"chat.control:MessageMenu(\"m_me2\")", {"Edit message", "Pin / unpin", "Delete message"}},
      {"", {"New category", "Invite people", "Join with an invite"}},  // empty navigation space
  };
  for (const auto& c : cases) {
    Window w;
    w.render();
    if (c.under.empty()) {
      w.click({200, 700}, ruvo_ui::MouseButton::Secondary);
    } else {
      w.right_click(c.under);
    }
    EXPECT_EQ(menu_labels(w), c.items) << c.under;
    // The open menu has keyboard focus, and nothing under it does.
    std::vector<std::string> focused;
    // A lambda cannot name itself, so it takes itself as its first argument to recurse through the
    // whole tree, collecting every focused node's id.
    const auto walk = [&](const auto& self, const ruvo_ui::AccessNode& n) -> void {
      if (n.focused) focused.push_back(n.id);
      for (const auto& child : n.children) self(self, child);
    };
    walk(walk, w.app.accessibility());
    EXPECT_EQ(focused, std::vector<std::string>{"context-menu"}) << c.under;
  }
}

TEST(ContextMenus, ItemsDoWhatTheySay) {
  Window w;
  w.render();
  w.right_click("chat.channel:c_crit");
  w.semantic("context-menu:item:archive");  // the open channel
  EXPECT_TRUE(w.s().channel("c_crit")->archived);
  EXPECT_EQ(w.s().nav.current_channel, "c_general");  // the first text channel took its place

  w.click({200, 700}, ruvo_ui::MouseButton::Secondary);  // empty navigation space
  const size_t categories = w.s().categories.size();
  w.semantic("context-menu:item:new-category");
  EXPECT_EQ(w.s().categories.size(), categories + 1);
  ASSERT_TRUE(w.s().editors.rename_target);  // a new category is named at once
  EXPECT_EQ(w.s().editors.rename_target->kind, ChatState::RenameKind::Category);
  EXPECT_EQ(w.app.editors().rename.text(), "New Category");
  w.key(Key::Escape);

  w.right_click("chat.channel:c_random");
  w.semantic("context-menu:item:delete");
  EXPECT_TRUE(w.s().channel("c_random"));  // asked first
  w.click("chat.confirm-delete:c_random");
  EXPECT_FALSE(w.s().channel("c_random"));

  // A fresh window, because c_crit, which holds m_me2, was archived above.
  Window m;
  m.render();
  m.right_click("chat.control:MessageMenu(\"m_me2\")");
  m.semantic("context-menu:item:pin");
  EXPECT_TRUE(find(m.doc, "c_crit", "m_me2")->pinned);
  m.right_click("chat.control:MessageMenu(\"m_me2\")");
  m.semantic("context-menu:item:delete-message");
  EXPECT_EQ(find(m.doc, "c_crit", "m_me2"), nullptr);
}

TEST(Keys, EscapeClosesOneThingAtATime) {
  Window w;
  w.render();
  w.click("chat.add-reaction:m_diro");
  ASSERT_TRUE(w.s().popups.emoji.open);
  // The attachment picker is opened by setting state directly, on top of the emoji popup, so the
  // two Escapes below show which one closes first.
  w.app.state_mut().attachments.picker_open = true;
  w.key(Key::Escape);
  EXPECT_FALSE(w.s().attachments.picker_open);
  EXPECT_TRUE(w.s().popups.emoji.open);
  w.key(Key::Escape);
  EXPECT_FALSE(w.s().popups.emoji.open);
  w.click("chat.open-thread:m_concept");
  w.key(Key::Escape);
  EXPECT_FALSE(w.s().nav.thread_parent);
}

TEST(Keys, TabWalksTheLabelledElementsInReadingOrderAndWraps) {
  Window w;
  w.render();
  std::vector<std::string> labelled;
  // The labelled hit targets, counted with repeats, are what Tab should visit.
  for (const Hit& h : w.app.hits().hits()) {
    if (accessibility_label(h.target, w.s())) labelled.push_back(semantic_id(h.target));
  }
  ASSERT_GT(labelled.size(), 3u);
  std::vector<std::string> walked;
  // Exactly as many Tabs as labelled targets, so each is met once before wrapping.
  for (size_t i = 0; i < labelled.size(); ++i) {
    w.key(Key::Tab);
    ASSERT_TRUE(w.s().nav.keyboard_focus);
    walked.push_back(*w.s().nav.keyboard_focus);
  }
  // Every labelled element, in the order the window reads: the navigation, the header, then
  // the conversation and its composer.
  EXPECT_EQ(std::multiset<std::string>(walked.begin(), walked.end()),
            std::multiset<std::string>(labelled.begin(), labelled.end()));
  EXPECT_EQ(walked.front(), "chat.inbox");
  const auto at = [&](const std::string& id) { return std::find(walked.begin(), walked.end(), id) - walked.begin(); };
  EXPECT_LT(at("chat.channel:c_general"), at("chat.start-call"));
  EXPECT_LT(at("chat.start-call"), at("chat.composer"));
  // at() gives walked.size() for an id that was never focused, so this checks that the composer
  // was reached at all.
  EXPECT_LT(at("chat.composer"), static_cast<ptrdiff_t>(walked.size()));
  w.key(Key::Tab);
  EXPECT_EQ(w.s().nav.keyboard_focus, walked.front());  // wrapped
  // With the first modifier flag set, Tab steps backward from the first element to the last.
  w.key(Key::Tab, Modifiers{true, false, false, false});
  EXPECT_EQ(w.s().nav.keyboard_focus, walked.back());  // and back

  // Focus is set directly, and Enter then acts on the focused element as a press would.
  w.app.state_mut().nav.keyboard_focus = "chat.inbox";
  w.key(Key::Enter);  // presses the focused button
  EXPECT_TRUE(w.s().nav.inbox_mode);
}

TEST(Links, PressingALinkHandsItToTheDesktop) {
  Window w;
  std::vector<std::string> opened;
  // The desktop hand-off is replaced with a recorder that reports success.
  w.app.open_link = [&](std::string_view url) {
    opened.emplace_back(url);
    return true;
  };
  // A message whose text carries a URL. Rendering turns the URL into a pressable target whose id
  // ends with it.
  w.app.dispatch(SendMessage{"c_crit", "m_link", "u_aria", 1782475500, "notes at https://example.org/crit, read them",
                             std::nullopt, std::nullopt, {}, std::nullopt},
                 "test");
  w.render();
  ASSERT_TRUE(w.has("chat.open-link:https://example.org/crit"));
  w.click("chat.open-link:https://example.org/crit");
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.org/crit"});
}

TEST(LongMessages, ShowTheirBeginningUntilAskedForWhole) {
  Window w;
  std::string log;
  while (log.size() < 30000) log += "line " + std::to_string(log.size()) + " of the build log\n";
  // A message of at least 30,000 bytes of log lines, long enough to be shown cut.
  w.app.dispatch(SendMessage{"c_crit", "m_log", "u_aria", 1782477000, log, std::nullopt, std::nullopt, {}, std::nullopt},
                 "test");
  w.render(1280, 800);
  ASSERT_TRUE(w.has("chat.expand-message:m_log"));
  const double cut = w.s().nav.last_content_height;
  w.click("chat.expand-message:m_log");
  EXPECT_FALSE(w.has("chat.expand-message:m_log"));
  EXPECT_GT(w.s().nav.last_content_height, cut + 1000);  // the rest of the log is there
  EXPECT_FALSE(w.has("chat.expand-message:m_me2"));  // short messages have nothing to expand
}

// What the pointer rests on lightens; it goes when the pointer leaves.
TEST(Pointer, HoverLightensWhatWouldBePressed) {
  Window w;
  w.render();
  // Samples the channel row 20 pixels in from its right edge and 4 down from its top, a point
  // inside the row's rectangle.
  auto sample = [&] {
    const ruvo_ui::Image shot = w.snapshot();
    const Hit* h = w.app.hits().find("chat.channel:c_random");
    return shot.pixel(static_cast<int>(h->rect.right) - 20, static_cast<int>(h->rect.top) + 4);
  };
  const ruvo_ui::Color resting = sample();
  w.send(ruvo_ui::PointerMove{w.center_of("chat.channel:c_random"), {}});
  const ruvo_ui::Color hovered = sample();
  // Hovering must raise relative luminance by more than 0.002, and leaving must restore the exact
  // resting pixel.
  EXPECT_GT(ruvo_ui::a11y::relative_luminance(hovered), ruvo_ui::a11y::relative_luminance(resting) + 0.002);
  w.send(ruvo_ui::PointerLeave{});
  EXPECT_EQ(sample(), resting);
}

// Where the keyboard is shows as a ring in the accent colour; a click hands focus to the
// pointer and the ring goes.
TEST(Keys, TheFocusRingShowsWhereTabWentUntilAClick) {
  Window w;
  w.render();
  auto ring_drawn = [&] {
    const ruvo_ui::Image shot = w.snapshot();
    const Hit* h = w.app.hits().find("chat.channel:c_general");
    // Samples 2 pixels left of the row's rectangle at its vertical middle, where a ring drawn
    // around the row would fall, and matches the accent colour within 0.05 per channel.
    const ruvo_ui::Color c =
        shot.pixel(static_cast<int>(h->rect.left) - 2, static_cast<int>((h->rect.top + h->rect.bottom) / 2));
    return std::abs(c.r - w.theme.accent.r) < 0.05 && std::abs(c.g - w.theme.accent.g) < 0.05 &&
           std::abs(c.b - w.theme.accent.b) < 0.05;
  };
  EXPECT_FALSE(ring_drawn());
  while (w.s().nav.keyboard_focus != "chat.channel:c_general") ASSERT_TRUE(w.key(Key::Tab));
  // Focus got here by Tab alone, with each press asserted as handled, so the loop cannot spin on a
  // refused key.
  EXPECT_TRUE(ring_drawn());
  w.click("chat.control:MessageMenu(\"m_me2\")");
  EXPECT_FALSE(w.s().nav.keyboard_focus);
  EXPECT_FALSE(ring_drawn());
}

TEST(Emoji, ReactingAndTyping) {
  Window w;
  w.render();
  EXPECT_FALSE(w.has("chat.add-reaction:m_me2"));  // no reactions yet: offered on hover
  // The pointer over the message makes the reaction button appear.
  w.send(ruvo_ui::PointerMove{w.center_of("chat.control:MessageMenu(\"m_me2\")"), {}});
  w.click("chat.add-reaction:m_me2");
  EXPECT_TRUE(w.has("chat.emoji-choice:🎉"));
  w.click("chat.emoji-choice:🎉");
  EXPECT_FALSE(w.s().popups.emoji.open);
  const MessageView* m = find(w.doc, "c_crit", "m_me2");
  ASSERT_EQ(m->reactions.size(), 1u);
  EXPECT_EQ(m->reactions[0].emoji, "🎉");
  w.click("chat.reaction:m_me2:🎉");  // mine: choosing it again takes it back
  EXPECT_TRUE(find(w.doc, "c_crit", "m_me2")->reactions.empty());

  w.type("ok ");
  w.click("chat.composer-emoji");
  w.click("chat.emoji-choice:👍");
  EXPECT_EQ(read_draft(w.doc, "c_crit"), "ok 👍");
  // 54 choices counted with repeats across sections, since some emoji appear in two.
  size_t count = 0;
  for (const EmojiSection& s : emoji_sections()) count += s.emoji.size();
  EXPECT_EQ(count, 54u);
}

// From the keyboard: focus goes into the picker as it opens, Tab stays in it, and choosing
// puts focus back on the button that opened it.
TEST(Emoji, ThePickerTakesKeyboardFocus) {
  Window w;
  w.render();
  while (w.s().nav.keyboard_focus != "chat.composer-emoji") ASSERT_TRUE(w.key(Key::Tab));
  // Focus reached the emoji button by Tab. Enter opens the picker, and focus moves to its first
  // choice.
  w.key(Key::Enter);
  w.render();
  ASSERT_TRUE(w.s().popups.emoji.open);
  const std::string first = "chat.emoji-choice:" + std::string(emoji_sections().front().emoji.front());
  EXPECT_EQ(w.s().nav.keyboard_focus, first);
  // Each emoji once, though some show in two sections.
  std::set<std::string> distinct;
  for (const EmojiSection& s : emoji_sections()) distinct.insert(s.emoji.begin(), s.emoji.end());
  std::set<std::string> walked;
  // From the first choice, one Tab per distinct emoji visits each once and lands on the first
  // again.
  for (size_t i = 0; i < distinct.size(); ++i) {
    w.key(Key::Tab);
    ASSERT_TRUE(w.s().nav.keyboard_focus->starts_with("chat.emoji-choice:")) << *w.s().nav.keyboard_focus;
    walked.insert(*w.s().nav.keyboard_focus);
  }
  EXPECT_EQ(walked.size(), distinct.size());
  EXPECT_EQ(w.s().nav.keyboard_focus, first);  // round to the first again
  // One more Tab moves to the second choice, which the Enter below puts into the draft.
  w.key(Key::Tab);
  // The tree holds the choices together, the focused one among them.
  const ruvo_ui::AccessNode tree = w.app.accessibility();
  const auto picker = std::find_if(tree.children.begin(), tree.children.end(), [](const auto& n) { return n.id == "emoji-picker"; });
  ASSERT_NE(picker, tree.children.end());
  EXPECT_EQ(picker->children.size(), distinct.size());
  EXPECT_EQ(std::count_if(picker->children.begin(), picker->children.end(), [](const auto& n) { return n.focused; }), 1);
  w.key(Key::Enter);
  EXPECT_FALSE(w.s().popups.emoji.open);
  EXPECT_EQ(read_draft(w.doc, "c_crit"), std::string(emoji_sections().front().emoji[1]));
  EXPECT_EQ(w.s().nav.keyboard_focus, "chat.composer-emoji");
  // Escape closes it the same way.
  w.key(Key::Enter);
  // Enter on the emoji button, which has focus again, reopens the picker with focus inside.
  EXPECT_TRUE(w.s().nav.keyboard_focus->starts_with("chat.emoji-choice:"));
  w.key(Key::Escape);
  EXPECT_EQ(w.s().nav.keyboard_focus, "chat.composer-emoji");
}

TEST(Calls, DeafenAndMuteAreCoupled) {
  Window w;
  w.render();
  // Deafening also mutes, and unmuting also undeafens.
  w.click("chat.call-deafen");
  EXPECT_TRUE(w.s().call.deafened);
  EXPECT_TRUE(w.s().call.muted);
  w.click("chat.call-mute");
  EXPECT_FALSE(w.s().call.muted);
  EXPECT_FALSE(w.s().call.deafened);

  w.click("chat.voice-channel:c_huddle");  // join, and the document hears of it
  ASSERT_TRUE(w.s().call.in_call);
  w.click("chat.call-deafen");
  // found makes sure the member row for this user exists, so the checks inside the loop ran.
  bool found = false;
  for (const VoiceMemberView& v : list_voice_members(w.doc, "c_huddle")) {
    if (v.user != w.s().identity.id) continue;
    found = true;
    EXPECT_TRUE(v.deafened);
    EXPECT_TRUE(v.muted);
  }
  EXPECT_TRUE(found);
}

TEST(SemanticActions, MenuItemsNeedAnOpenMenu) {
  Window w;
  w.render();
  // Without an open menu, the menu item id is refused and changes nothing.
  EXPECT_FALSE(w.semantic("context-menu:item:rename"));
  EXPECT_FALSE(w.s().editors.rename_target);
  w.right_click("chat.channel:c_frontend");
  EXPECT_TRUE(w.semantic("context-menu:item:rename"));
  EXPECT_TRUE(w.s().editors.rename_target);
  EXPECT_TRUE(w.semantic("chat.inbox"));
  EXPECT_TRUE(w.s().nav.inbox_mode);
  EXPECT_FALSE(w.semantic("chat.no-such-thing"));
}

TEST(Wheel, ScrollingAwayStopsFollowing) {
  Window w;
  w.render(1280, 500);
  // A wheel step over the conversation in a short window moves the list off the newest message,
  // which stops following and offers the jump button.
  w.send(ruvo_ui::Wheel{{800, 300}, 2, {}});
  EXPECT_FALSE(w.s().nav.follow_latest);
  EXPECT_TRUE(w.has("chat.jump-to-latest"));
  w.click("chat.jump-to-latest");
  EXPECT_TRUE(w.s().nav.follow_latest);
}

}  // namespace
}  // namespace chat
