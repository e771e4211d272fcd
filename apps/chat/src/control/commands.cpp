/*
 * Answers the ruvo-chat-doc command line against a held workspace. `answer` checks the argument
 * counts with `well_formed` and hands each command to a helper that reads the document or calls
 * the holder's apply, invite or remove-device hooks. Each helper returns a Reply of exit status,
 * output text and error text. Some JSON comes from the describe records registered at the top
 * through json::to_json, the rest is written by hand with json::write_string. After any command
 * that `changes` names, the holder's keep hook runs, whether the command succeeded or not.
 */
#include "control/commands.h"

#include <fmt/core.h>

#include <algorithm>
#include <optional>

#include "actions/action_codec.h"
#include "actions/resources.h"
#include "actions/search.h"
#include "actions/search_file.h"
#include "doc/dump.h"
#include "doc/view.h"
#include "model/json_codec.h"
#include "p2p/keys.h"
#include "p2p/ticket.h"
#include "replica/membership.h"

namespace chat::describe {

// Registers the four status names, the same for debug_names as for names, so `view people` can
// write each person's status as a word.
template <>
struct Enum<PresenceStatus> {
  static constexpr std::string_view name = "PresenceStatus";
  static constexpr std::array<std::string_view, 4> names{"online", "idle", "dnd", "offline"};
  static constexpr std::array<std::string_view, 4> debug_names = names;
};
// Each Record lists the keys and members json::to_json writes for a view type; a member left out
// here is absent from that view's output.
template <>
struct Record<WorkspaceView> {
  static constexpr std::string_view name = "WorkspaceView";
  static constexpr auto fields = std::tuple{
      field("id", &WorkspaceView::id), field("name", &WorkspaceView::name), field("glyph", &WorkspaceView::glyph),
      field("color_idx", &WorkspaceView::color_idx), field("order", &WorkspaceView::order)};
};
template <>
struct Record<CategoryView> {
  static constexpr std::string_view name = "CategoryView";
  static constexpr auto fields = std::tuple{
      field("id", &CategoryView::id), field("workspace", &CategoryView::workspace), field("name", &CategoryView::name),
      field("order", &CategoryView::order), field("collapsed", &CategoryView::collapsed)};
};
// `is_voice` is also what the unread view uses to leave voice channels out.
template <>
struct Record<ChannelView> {
  static constexpr std::string_view name = "ChannelView";
  static constexpr auto fields = std::tuple{field("id", &ChannelView::id),
                                            field("workspace", &ChannelView::workspace),
                                            field("category", &ChannelView::category),
                                            field("name", &ChannelView::name),
                                            field("topic", &ChannelView::topic),
                                            field("order", &ChannelView::order),
                                            field("unread", &ChannelView::unread),
                                            field("is_voice", &ChannelView::is_voice),
                                            field("archived", &ChannelView::archived)};
};
template <>
struct Record<PersonView> {
  static constexpr std::string_view name = "PersonView";
  static constexpr auto fields = std::tuple{field("id", &PersonView::id),
                                            field("name", &PersonView::name),
                                            field("initials", &PersonView::initials),
                                            field("color_idx", &PersonView::color_idx),
                                            field("agent", &PersonView::agent),
                                            field("status", &PersonView::status)};
};
template <>
struct Record<EditRecord> {
  static constexpr std::string_view name = "EditRecord";
  static constexpr auto fields = std::tuple{field("ts", &EditRecord::ts), field("text", &EditRecord::text)};
};
template <>
struct Record<ReactionView> {
  static constexpr std::string_view name = "ReactionView";
  static constexpr auto fields = std::tuple{field("emoji", &ReactionView::emoji), field("users", &ReactionView::users)};
};
// Members whose types have Records of their own, such as EditRecord and ReactionView, are written
// as nested objects through those Records.
template <>
struct Record<MessageView> {
  static constexpr std::string_view name = "MessageView";
  static constexpr auto fields = std::tuple{field("id", &MessageView::id),
                                            field("channel", &MessageView::channel),
                                            field("author", &MessageView::author),
                                            field("text", &MessageView::text),
                                            field("history", &MessageView::history),
                                            field("reactions", &MessageView::reactions),
                                            field("mentions", &MessageView::mentions),
                                            field("parent", &MessageView::parent),
                                            field("reference", &MessageView::reference),
                                            field("work", &MessageView::work),
                                            field("attachment", &MessageView::attachment),
                                            field("ts", &MessageView::ts),
                                            field("edited", &MessageView::edited),
                                            field("pinned", &MessageView::pinned)};
};
// What `view voice CHANNEL` writes for each member of the call.
template <>
struct Record<VoiceMemberView> {
  static constexpr std::string_view name = "VoiceMemberView";
  static constexpr auto fields =
      std::tuple{field("user", &VoiceMemberView::user),         field("ticket", &VoiceMemberView::ticket),
                 field("talking", &VoiceMemberView::talking),   field("muted", &VoiceMemberView::muted),
                 field("deafened", &VoiceMemberView::deafened), field("audio_only", &VoiceMemberView::audio_only),
                 field("sharing", &VoiceMemberView::sharing)};
};

}  // namespace chat::describe

namespace chat::control {

// Printed alone for a bare usage error, or after the message when there is one.
const char* const usage =
    "usage: ruvo-chat-doc COMMAND FILE [ARGS]\n"
    "  dump FILE                 the whole document as JSON\n"
    "  apply FILE JSON           apply one chat action (\"chat.action\" JSON) and save\n"
    "  seed FILE home|demo       fill a new or empty document with starting content\n"
    "  view FILE KIND [ID]       what the window reads, as JSON; KIND is one of\n"
    "                            workspaces, categories, channels, people,\n"
    "                            messages CHANNEL, voice CHANNEL, unread PERSON\n"
    "  resources FILE [ADDRESS]  the resource tree, or the one resource at ADDRESS\n"
    "  invoke FILE ADDRESS ACTION [VALUE] [--as USER]\n"
    "                            run a resource's action as the local person (or USER);\n"
    "                            a chat action is applied and saved, an operation printed\n"
    "  search FILE QUERY         the first page of search hits, from an index kept\n"
    "                            beside FILE as FILE.search (a cache, made again at will)\n"
    "  serve FILE [--host H] [--port P] [--invite]\n"
    "                            keep the workspace in step with its member devices until\n"
    "                            stopped; prints its ticket, and with --invite an invite\n"
    "  join DIR INVITE [--host H] [--port P] [--wait SECONDS]\n"
    "                            join the invite's workspace into DIR/workspace.automerge,\n"
    "                            then serve it\n"
    "  invite FILE [--host H] [--port P]\n"
    "                            print an invite for one device, valid for a week\n"
    "  devices FILE              the devices the workspace is shared with\n"
    "  remove-device FILE DEVICE refuse a device from now on\n"
    "While a window or a serving device holds FILE open, the commands that read it or\n"
    "change it by one action, and invite and remove-device, are answered by that process.\n";

namespace {

// The message goes to the error text with the program's prefix and a newline; the output text
// stays empty.
Reply fail(int status, std::string message) { return Reply{status, "", "ruvo-chat-doc: " + message + "\n"}; }
// With no message the usage text is the whole error; with one, the prefixed message comes first
// and the usage follows it.
Reply usage_error(std::string message = {}) {
  return Reply{exit_usage, "", message.empty() ? usage : "ruvo-chat-doc: " + message + "\n" + usage};
}

template <class T>
Reply json_reply(const T& value) {
  // Exit status 0 and the value's JSON, ended with a newline.
  return Reply{0, json::to_json(value) + "\n", ""};
}

Reply view(const crdt::Document& doc, std::string_view kind, const std::vector<std::string>& rest) {
  // The optional id is the first extra argument; the four list kinds ignore it and the other three
  // require it.
  const std::string id = rest.empty() ? "" : rest[0];
  if (kind == "workspaces") return json_reply(list_workspaces(doc));
  if (kind == "categories") return json_reply(list_categories(doc));
  if (kind == "channels") return json_reply(list_channels(doc));
  if (kind == "people") return json_reply(list_people(doc));
  const bool needs_id = kind == "messages" || kind == "voice" || kind == "unread";
  // A missing id for messages, voice or unread is a usage error rather than an empty result.
  if (needs_id && id.empty()) return usage_error(fmt::format("unknown view \"{}\" (it needs an id)", kind));
  if (kind == "messages") return json_reply(list_messages(doc, id));
  if (kind == "voice") return json_reply(list_voice_members(doc, id));
  // Builds a JSON object by hand mapping each text channel's id to the person's unread count, for
  // example {"general":3,"random":0}.
  if (kind == "unread") {
    std::string out = "{";
    for (const ChannelView& c : list_channels(doc)) {
      if (c.is_voice) continue;
      // `out` starts as "{", so a comma goes before every entry after the first.
      if (out.size() > 1) out += ',';
      json::write_string(out, c.id);
      // Here `id` is the person asked about, not a channel.
      out += ':' + std::to_string(unread_count(doc, c.id, id));
    }
    return Reply{0, out + "}\n", ""};
  }
  return usage_error(fmt::format("unknown view \"{}\"", kind));
}

// Writes one resource as a JSON object with its actions and, by recursion, its children, so a tree
// of any depth comes out as nested arrays.
void write_resource(std::string& out, const ruvo_actions::Resource& r) {
  out += "{\"kind\":";
  json::write_string(out, r.kind);
  out += ",\"address\":";
  json::write_string(out, r.address);
  out += ",\"label\":";
  json::write_string(out, r.label);
  out += ",\"actions\":[";
  for (size_t i = 0; i < r.actions.size(); ++i) {
    const auto& a = r.actions[i];
    if (i) out += ',';
    out += "{\"name\":";
    json::write_string(out, a.name());
    out += ",\"label\":";
    json::write_string(out, a.label());
    out += ",\"parameter\":";
    // An action without a parameter gets "parameter":null, so every action object carries the same
    // keys.
    if (const auto& p = a.parameter()) {
      out += "{\"name\":";
      json::write_string(out, p->name);
      out += ",\"label\":";
      json::write_string(out, p->label);
      out += ",\"placeholder\":";
      json::write_string(out, p->placeholder);
      out += '}';
    } else {
      out += "null";
    }
    out += ",\"destructive\":";
    out += a.is_destructive() ? "true" : "false";
    out += '}';
  }
  out += "],\"children\":[";
  for (size_t i = 0; i < r.children.size(); ++i) {
    if (i) out += ',';
    write_resource(out, r.children[i]);
  }
  out += "]}";
}

Reply resources(const Holder& h, const std::vector<std::string>& rest) {
  // Resources are read for the holder's local person.
  const ResourceSource source = ResourceSource::read(h.doc, h.local_person);
  std::string out;
  // With no address the output is an array of the tree's roots; with one, it is the single
  // resource object itself.
  if (rest.empty()) {
    out += '[';
    const auto tree = resource_tree(source);
    for (size_t i = 0; i < tree.size(); ++i) {
      if (i) out += ',';
      write_resource(out, tree[i]);
    }
    out += ']';
  } else {
    const auto r = resource_for_address(source, rest[0]);
    if (!r) return fail(exit_usage, fmt::format("no resource at \"{}\"", rest[0]));
    write_resource(out, *r);
  }
  return Reply{0, out + "\n", ""};
}

// From the index kept beside the file, or, when none can be kept there, one built here.
Reply search(const Holder& h, const std::string& query) {
  // A usable index file beside the document answers; when it yields no page, a provider is built
  // from the document, and only a failure there too is an error.
  auto page = search_with_index_file(search_index_path(h.file), h.doc, query);
  if (!page) {
    const auto provider = ChatSearchProvider::build(ResourceSource::read(h.doc, h.local_person));
    if (!provider) return fail(exit_file, "the search index is unavailable");
    page = provider->query_page(query);
  }
  std::string out = "[";
  for (const auto& hit : page->results) {
    // As in the unread view, the opening "[" tells the first hit from the rest.
    if (out.size() > 1) out += ',';
    out += "{\"group\":";
    json::write_string(out, hit.entry.group);
    out += ",\"title\":";
    json::write_string(out, hit.entry.title);
    out += ",\"detail\":";
    json::write_string(out, hit.entry.detail);
    out += ",\"address\":";
    // `address` is the entry's key, and `action` is the address of the hit's action.
    json::write_string(out, hit.entry.key);
    out += ",\"action\":";
    json::write_string(out, hit.action_address());
    out += '}';
  }
  return Reply{0, out + "]\n", ""};
}

Reply apply_action(const Holder& h, const ChatAction& action, std::string printed = {}) {
  // A holder without an apply hook cannot change anything; on success the output is `printed`,
  // empty for `apply` and the encoded action line for `invoke`.
  if (!h.apply) return fail(exit_file, "this process cannot change the workspace");
  if (auto done = h.apply(action); !done) return fail(exit_file, done.error());
  return Reply{0, std::move(printed), ""};
}

Reply invite(const Holder& h) {
  // The hook's error text becomes the failure; success prints the invite on a line of its own.
  auto made = h.invite();
  if (!made) return fail(exit_file, made.error());
  return Reply{0, *made + "\n", ""};
}

// Runs one resource action as `user`: a chat action changes the document, an operation
// (navigation, import) is printed for the caller to carry out.
Reply invoke(const Holder& h, const std::string& address, const std::string& name, std::optional<std::string> value,
             const std::string& user) {
  // The address is resolved as `user`, so --as decides whose resources it is looked up in.
  const auto resource = resource_for_address(ResourceSource::read(h.doc, user), address);
  if (!resource) return fail(exit_usage, fmt::format("no resource at \"{}\"", address));
  const ruvo_actions::ActionSpec* spec = resource->action(name);
  if (!spec) {
    std::string known;
    // The failure lists the resource's action names, separated by commas, so the caller can pick
    // one.
    for (const auto& a : resource->actions) known += (known.empty() ? "" : ", ") + a.name();
    return fail(exit_usage, fmt::format("{} has no action \"{}\" (it has: {})", address, name, known));
  }
  ruvo_actions::ActionArgs args;
  // The optional VALUE becomes the argument named "value"; without it the arguments are empty.
  if (value) args.values.emplace("value", *value);
  const auto built = spec->build(args);
  if (const auto* error = std::get_if<ruvo_actions::ActionError>(&built)) return fail(exit_usage, error->display());
  const auto& encoded = std::get<ruvo_actions::EncodedAction>(built);
  // The encoded action as its type key, a space and its JSON, for example "chat.action {...}".
  std::string printed = fmt::format("{} {}\n", encoded.type_key, encoded.json);
  // Any other type key is an operation rather than a chat action.
  if (encoded.type_key != action_type_key) {
    // A holder that can invite answers with the invite, as `invite` does; the rest is for
    // the caller to carry out.
    if (const auto op = decode_operation(encoded.json); op && std::holds_alternative<InvitePeople>(*op) && h.invite) {
      return invite(h);
    }
    return Reply{0, std::move(printed), ""};
  }
  // A chat action is decoded from its JSON into a ChatAction, so it goes through the same apply
  // path as the `apply` command.
  auto action = decode_action(encoded.json);
  if (!action) return fail(exit_usage, action.error());
  return apply_action(h, *action, std::move(printed));
}

Reply invoke(const Holder& h, const std::vector<std::string>& rest) {
  // Takes one --as USER pair out of the arguments wherever it stands; the rest keep their order as
  // ADDRESS ACTION [VALUE]. answer_now calls this only after well_formed has accepted the counts.
  std::vector<std::string> positional;
  std::optional<std::string> as;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == "--as" && i + 1 < rest.size()) {
      as = rest[++i];
    } else {
      positional.push_back(rest[i]);
    }
  }
  // A third positional argument is VALUE; with two there is none.
  const auto value = positional.size() == 3 ? std::optional<std::string>(positional[2]) : std::nullopt;
  // Without --as the action runs as the holder's local person.
  return invoke(h, positional[0], positional[1], value, as.value_or(h.local_person));
}

Reply devices(const crdt::Document& doc) {
  std::string out;
  // One line per recorded device, removed ones included: its key as text, its person, " removed"
  // when refused, and its serialised reached_at ticket when one is recorded.
  for (const auto& d : replica::devices(doc)) {
    out += fmt::format("{} {}{} {}\n", p2p::to_text(d.key), d.person, d.removed ? " removed" : "",
                       d.reached_at ? p2p::serialize_ticket(*d.reached_at) : "");
  }
  return Reply{0, std::move(out), ""};
}

}  // namespace

// Checks only how many arguments follow the command, not their content. For invoke each --as takes
// two places, so with one the count must be 4 or 5, e.g. invoke ADDR ACT --as bob. Any count
// passes for invite; answer_now refuses extras for a holder that invites. seed, serve and join
// fail here.
bool well_formed(const std::vector<std::string>& call) {
  if (call.empty()) return false;
  const std::string_view c = call[0];
  const size_t n = call.size() - 1;
  if (c == "invoke") {
    const size_t as = static_cast<size_t>(std::count(call.begin() + 1, call.end(), "--as"));
    return as <= 1 && (n == 2 + 2 * as || n == 3 + 2 * as);
  }
  return (c == "dump" && n == 0) || (c == "view" && n >= 1 && n <= 2) || (c == "resources" && n <= 1) ||
         (c == "search" && n == 1) || (c == "devices" && n == 0) || (c == "apply" && n == 1) ||
         (c == "remove-device" && n == 1) || c == "invite";
}

bool answers(std::string_view c) {
  // The commands a process holding the file answers for others; seed, serve and join are not among
  // them.
  return c == "dump" || c == "view" || c == "resources" || c == "search" || c == "devices" || changes(c);
}

// The commands after which `answer` runs the holder's keep hook.
bool changes(std::string_view c) { return c == "apply" || c == "invoke" || c == "invite" || c == "remove-device"; }

namespace {

Reply answer_now(const Holder& h, const std::vector<std::string>& args) {
  // After this check every index into `rest` used below exists: view, search, apply and
  // remove-device each have at least one argument.
  if (!well_formed(args)) return usage_error();
  const std::string& command = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "dump") return Reply{0, dump_json(h.doc, crdt::root, true) + "\n", ""};
  if (command == "view") return view(h.doc, rest[0], {rest.begin() + 1, rest.end()});
  if (command == "resources") return resources(h, rest);
  if (command == "search") return search(h, rest[0]);
  if (command == "devices") return devices(h.doc);
  if (command == "invoke") return invoke(h, rest);
  if (command == "apply") {
    auto action = decode_action(rest[0]);
    if (!action) return fail(exit_usage, "invalid \"chat.action\" payload: " + action.error());
    return apply_action(h, *action);
  }
  // A holder without an invite hook, like one without remove_device, falls through to the usage
  // error.
  if (command == "invite" && h.invite) {
    if (!rest.empty()) {
      return fail(exit_usage,
                  "the workspace is open in another process, which invites at its own address: leave "
                  "out --host and --port");
    }
    return invite(h);
  }
  if (command == "remove-device" && h.remove_device) {
    // The key must parse and be one of the recorded devices before the hook is called, so an
    // unknown key fails without the hook being reached.
    const auto key = p2p::public_key_from_text(rest[0]);
    if (!key) return fail(exit_usage, "remove-device FILE DEVICE: DEVICE is a device's key as devices prints it");
    const auto recorded = replica::devices(h.doc);
    if (std::none_of(recorded.begin(), recorded.end(), [&](const auto& d) { return d.key == *key; })) {
      return fail(exit_file, "no such device in this workspace");
    }
    if (auto removed = h.remove_device(*key); !removed) return fail(exit_file, removed.error());
    // The removal is only recorded here; the message says the other devices refuse it once the
    // change reaches them.
    return Reply{0, "removed " + rest[0] + "; the others refuse it once this change reaches them\n", ""};
  }
  return usage_error();
}

}  // namespace

Reply answer(const Holder& h, const std::vector<std::string>& args) {
  Reply reply = answer_now(h, args);
  // keep runs after every changing command, even one that failed, and before the reply is
  // returned.
  if (h.keep && changes(args[0])) h.keep();
  return reply;
}

}  // namespace chat::control
