/*
 * Fills a new document with its starting content. seed_home gives a single workspace with the
 * local person and one text and one voice channel, while seed_demo builds several people,
 * workspaces, channels, an active call and a threaded conversation. Both check and set the root
 * "seeded" flag first, so only the first seeder to run on a document writes anything. Records go
 * through the shared writers of records.h, calls through apply_chat_action, and messages through
 * insert_message, which keeps the message index current. migrate_demo_attachments separately
 * rewrites a bounded number of attachments that keep a demo location in "path" instead of "blob".
 */
#include "doc/seed.h"

#include <string>
#include <tuple>
#include <vector>

#include "doc/access.h"
#include "doc/apply.h"
#include "doc/identity.h"
#include "doc/ids.h"
#include "doc/records.h"

namespace chat {
namespace {

// The root flag both seeders check and set, so a document is seeded at most once whichever seeder
// runs.
bool seeded(const ReadDoc& doc) { return get_bool(doc, crdt::root, "seeded"); }

// Builds a top-level message with no attachment, mentions or history; callers set parent,
// attachment or edit fields on the result.
NewMessage message(std::string_view author, int64_t ts, std::string_view text,
                   std::vector<ReactionView> reactions = {}) {
  NewMessage m;
  m.author = author;
  m.ts = ts;
  m.text = text;
  m.reactions = std::move(reactions);
  return m;
}

}  // namespace

void seed_home(Transaction& tx, const LocalIdentity& identity) {
  // A document already seeded, by either seeder, is left untouched.
  if (seeded(tx)) return;
  put_bool(tx, crdt::root, "seeded", true);
  // The local person always gets colour 0 and online here, whatever the identity's own colour
  // index.
  put_person(tx, identity.id, identity.name, identity.initials, 0, PresenceStatus::online);
  put_workspace(tx, "ws_home", "My Workspace", "MW", 0, 0);
  put_category(tx, "cat_home_text", "ws_home", "Channels", 0);
  put_category(tx, "cat_home_voice", "ws_home", "Voice", 1);
  // Both channels take order 0, each being first in its own category.
  put_channel(tx, "c_general", "ws_home", "cat_home_text", "general", "", false, 0);
  // Being voice, this channel also gets its entry under "voice".
  put_channel(tx, "c_lounge", "ws_home", "cat_home_voice", "Lounge", "", true, 0);
}

void seed_demo(Transaction& tx) {
  if (seeded(tx)) return;
  // Set before any record is written, so the whole demo lands in this one transaction with the
  // flag.
  put_bool(tx, crdt::root, "seeded", true);

  using enum PresenceStatus;
  // Initials follow the names by the one rule everyone's avatar uses ("You" keeps "YO",
  // the screenshot identity's).
  put_person(tx, "u_me", "You", "YO", 0, online);
  // Initials come from initials_for, so these avatars get the letters that rule gives anywhere
  // else; colour indices stay within the 0 to 7 avatar range.
  for (const auto& [id, name, color, status] :
       {std::tuple{"u_aria", "Zavi Rere", 1, online}, std::tuple{"u_zori", "Zori Vovu", 2, idle},
        std::tuple{"u_diro", "Diro Reza", 3, online}, std::tuple{"u_zodaz", "Zodaz Rirad", 5, dnd},
        std::tuple{"u_dadu", "Dadu Zodir", 6, offline}}) {
    put_person(tx, id, name, initials_for(name), color, status);
  }

  // Orders 0, 1 and 2 set the order of the three workspaces, independent of their colour indices.
  put_workspace(tx, "ws_acme", "Acme Design", "AD", 0, 0);
  put_workspace(tx, "ws_ruvo", "Ruvo Core", "RC", 1, 1);
  put_workspace(tx, "ws_jam", "Weekend Jam", "WJ", 3, 2);

  put_category(tx, "cat_acme_main", "ws_acme", "Channels", 0);
  put_category(tx, "cat_acme_voice", "ws_acme", "Voice", 1);
  put_category(tx, "cat_ruvo_eng", "ws_ruvo", "Engineering", 0);
  put_category(tx, "cat_ruvo_voice", "ws_ruvo", "Voice", 1);
  put_category(tx, "cat_jam_main", "ws_jam", "Hangout", 0);

  const std::string kernel_topic = std::string(demo_image_tool) + " + immutable base";
  const std::string fssync_topic = std::string(demo_network_library) + " projection & hydration";
  // Channel orders count from 0 within each category, so text and voice channels of one workspace
  // number separately.
  put_channel(tx, "c_general", "ws_acme", "cat_acme_main", "general", "Company-wide announcements", false, 0);
  put_channel(tx, "c_crit", "ws_acme", "cat_acme_main", "design-crit", "Share work, get sharp feedback", false, 1);
  put_channel(tx, "c_frontend", "ws_acme", "cat_acme_main", "frontend", "ui toolkit + app shells", false, 2);
  put_channel(tx, "c_random", "ws_acme", "cat_acme_main", "random", "Off-topic & watercooler", false, 3);
  put_channel(tx, "c_standup", "ws_acme", "cat_acme_voice", "Daily Standup", "", true, 0);
  put_channel(tx, "c_huddle", "ws_acme", "cat_acme_voice", "Design Huddle", "", true, 1);
  put_channel(tx, "c_kernel", "ws_ruvo", "cat_ruvo_eng", "kernel", kernel_topic, false, 0);
  put_channel(tx, "c_compositor", "ws_ruvo", "cat_ruvo_eng", "compositor", "2D clusters & sandboxing", false, 1);
  put_channel(tx, "c_fssync", "ws_ruvo", "cat_ruvo_eng", "fs-sync", fssync_topic, false, 2);
  put_channel(tx, "c_releases", "ws_ruvo", "cat_ruvo_eng", "releases", "ship logs", false, 3);
  put_channel(tx, "c_warroom", "ws_ruvo", "cat_ruvo_voice", "War Room", "", true, 0);
  put_channel(tx, "c_ideas", "ws_jam", "cat_jam_main", "ideas", "weekend hacks", false, 0);
  put_channel(tx, "c_music", "ws_jam", "cat_jam_main", "music", "now playing", false, 1);

  struct Caller {
    const char* user;
    bool talking, muted, audio_only;
  };
  // Each caller joins the huddle first and then has its call state set; the flag between muted and
  // audio-only stays false for all three.
  for (const Caller& c : {Caller{"u_aria", true, false, false}, Caller{"u_zori", false, true, false},
                          Caller{"u_diro", false, false, true}}) {
    apply_chat_action(JoinCall{"c_huddle", c.user}, tx);
    apply_chat_action(SetCallState{"c_huddle", c.user, c.talking, c.muted, false, c.audio_only}, tx);
  }

  const std::string notes = "moq-over-" + std::string(demo_network_library);
  // Top-level messages use fixed ids, so the replies below can name m_concept as their parent.
  // They are appended in this order, which becomes the channel's list order.
  insert_message(tx, "c_crit", "m_open",
                 message("u_aria", 1782471840,
                         "Morning! Pushed the new call overlay mock \u2014 pulling tiles into a 2x2 grid reads way "
                         "calmer than the old filmstrip.",
                         {{"🎉", {"u_me", "u_zori"}}}));
  NewMessage frame = message("u_aria", 1782471900,
                               "Here's the frame \u2014 the host tile keeps the live camera, everyone else collapses "
                               "to chips when they're audio-only.",
                               {{"❤️", {"u_me", "u_diro", "u_zori"}}, {"🔥", {"u_zodaz"}}});
  // The image's blob names a demo source rather than an uploaded file, and 640 by 360 become its w
  // and h.
  frame.attachment = Image{"call-overlay-v3.png", "ruvo-demo://call-grid", 640, 360};
  insert_message(tx, "c_crit", "m_concept", frame);
  insert_message(tx, "c_crit", "m_me1",
                 message("u_me", 1782472140,
                         "Love it. One ask: can the 'follow the host' affordance live on the host tile itself "
                         "instead of the controls bar?"));
  insert_message(tx, "c_crit", "m_zori",
                 message("u_zori", 1782472560,
                         "+1 \u2014 and we should read every colour from the OS theme so it matches whatever the "
                         "cluster is themed to.",
                         {{"👍", {"u_me", "u_aria"}}}));
  NewMessage transport = message("u_zodaz", 1782473400, "Dropping the transport notes here so they don't get lost.");
  // The file name is the notes string plus ".md"; it carries size 18944 and no dimensions.
  transport.attachment = File{notes + ".md", "demo:" + notes, 18944};
  insert_message(tx, "c_crit", "m_zodaz", transport);
  NewMessage clip = message("u_diro", 1782473760,
                            "Screen recording of the tile-promotion motion \u2014 this is the feel I'm after:",
                            {{"🔥", {"u_me", "u_aria"}}});
  // A video carries both dimensions and a size.
  clip.attachment = Video{"tile-promotion.webm", "demo:tile-promotion", 1280, 720, 6815744};
  insert_message(tx, "c_crit", "m_clip", clip);
  NewMessage stage = message("u_diro", 1782475140,
                             "Wired the screen-share stage \u2014 whoever presents gets a big featured tile and "
                             "everyone else drops to the filmstrip beneath it. Reads really cleanly.",
                             {{"🚀", {"u_me", "u_aria", "u_zori", "u_zodaz"}}, {"👀", {"u_dadu"}}});
  // Marked edited with one earlier version in its history, whose stamp precedes the message's own.
  stage.edited = true;
  stage.history = {{1782475020,
                    "Wired up screen-share \u2014 the presenter gets a featured tile, everyone else goes to a "
                    "filmstrip."}};
  insert_message(tx, "c_crit", "m_diro", stage);
  insert_message(tx, "c_crit", "m_me2",
                 message("u_me", 1782475320,
                         "That's the one. Starting a huddle to walk through the grid \u2014 jump in."));

  // Replies reuse one NewMessage that is reassigned whole each time, so parent must be set again
  // after every reassignment.
  NewMessage reply = message("u_zori", 1782472020, "Should the chips show a mic-level ring when someone's talking?");
  reply.parent = "m_concept";
  // Reply ids come from new_id, so each seeding gives them fresh random ids. Their parent keeps
  // them out of the channel's top-level count.
  insert_message(tx, "c_crit", new_id("m_"), reply);
  reply = message("u_aria", 1782472080, "Yeah \u2014 a thin accent ring that pulses. I'll spec the motion token.",
                  {{"👍", {"u_me"}}});
  reply.parent = "m_concept";
  insert_message(tx, "c_crit", new_id("m_"), reply);
  reply = message("u_me", 1782472200, "Perfect, that keeps the audio-only state legible.");
  reply.parent = "m_concept";
  insert_message(tx, "c_crit", new_id("m_"), reply);

  // The welcome message goes to c_general with a fresh random id.
  insert_message(tx, "c_general", new_id("m_"),
                 message("u_dadu", 1782464400,
                         "Welcome to Acme Design on Ruvo 👋 Channels relate to the workspace you're standing in "
                         "\u2014 switch workspaces from the rail on the left.",
                         {{"👋", {"u_me", "u_aria", "u_zori"}}}));
}

// Moves a demo location from an attachment's "path" into its empty "blob" and removes "path".
void migrate_demo_attachments(Transaction& tx) {
  const auto messages = get_map(tx, crdt::root, "messages");
  if (!messages) return;
  // Bounds the work per call: at most 256 channels are scanned, 256 messages are examined in all,
  // and 32 attachments are rewritten. A first channel holding 300 messages uses up the whole
  // examination budget.
  constexpr size_t max_channels = 256, max_examined = 256, max_migrated = 32;
  // Matches are collected first and written after the scan, so no entry or list changes while it
  // is being read.
  std::vector<ObjId> qualifying;
  size_t examined = 0, channels = 0;
  for (const auto& [channel, list] : tx.entries(*messages)) {
    if (channels++ >= max_channels || examined >= max_examined) break;
    if (list.kind != crdt::ValueKind::List) continue;
    const size_t n = tx.length(list.obj);
    for (size_t i = 0; i < n && examined < max_examined; ++i) {
      ++examined;
      const auto msg = tx.get(list.obj, i);
      if (!msg || msg->kind != crdt::ValueKind::Map) continue;
      const auto att = get_map(tx, msg->obj, "attachment");
      // Only attachments with no blob yet qualify, so a second run skips those already moved.
      if (!att || !get_str(tx, *att, "blob").empty()) continue;
      const auto path = tx.get(*att, "path");
      if (!path || path->kind != crdt::ValueKind::Str) continue;
      const auto& value = std::get<std::string>(path->scalar);
      // Paths longer than 256 bytes, or without the demo prefix, are left as they are.
      if (value.size() <= 256 && value.starts_with("ruvo-demo://")) qualifying.push_back(*att);
    }
  }
  // Of more than 32 matches, the first 32 in scan order are moved, and the rest wait for a later
  // call.
  if (qualifying.size() > max_migrated) qualifying.resize(max_migrated);
  for (ObjId att : qualifying) {
    put_str(tx, att, "blob", get_str(tx, att, "path"));
    remove_key(tx, att, "path");
  }
}

}  // namespace chat
