// ruvo-chat-doc: the workspace document file from the command line, for scripts, agents,
// backups and debugging.
//
// Every command that changes the file takes the same lock as the application, reads the
// whole file strictly, and saves only once the change is complete: an error leaves the file
// as it was.

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "actions/action_codec.h"
#include "actions/resources.h"
#include "actions/search.h"
#include "actions/search_file.h"
#include "crdt/storage.h"
#include "doc/apply.h"
#include "doc/dump.h"
#include "doc/identity.h"
#include "doc/seed.h"
#include "doc/view.h"
#include "document_file.h"
#include "identity/atomic_file.h"
#include "model/json_codec.h"
#include "ruvo_ui/persist.h"
#include "share/shared_workspace.h"
#include "share_commands.h"

namespace chat::describe {

template <>
struct Enum<PresenceStatus> {
  static constexpr std::string_view name = "PresenceStatus";
  static constexpr std::array<std::string_view, 4> names{"online", "idle", "dnd", "offline"};
  static constexpr std::array<std::string_view, 4> debug_names = names;
};
template <>
struct Record<WorkspaceView> {
  static constexpr std::string_view name = "WorkspaceView";
  static constexpr auto fields =
      std::tuple{field("id", &WorkspaceView::id), field("name", &WorkspaceView::name),
                 field("glyph", &WorkspaceView::glyph), field("color_idx", &WorkspaceView::color_idx),
                 field("order", &WorkspaceView::order)};
};
template <>
struct Record<CategoryView> {
  static constexpr std::string_view name = "CategoryView";
  static constexpr auto fields =
      std::tuple{field("id", &CategoryView::id), field("workspace", &CategoryView::workspace),
                 field("name", &CategoryView::name), field("order", &CategoryView::order),
                 field("collapsed", &CategoryView::collapsed)};
};
template <>
struct Record<ChannelView> {
  static constexpr std::string_view name = "ChannelView";
  static constexpr auto fields = std::tuple{
      field("id", &ChannelView::id),         field("workspace", &ChannelView::workspace),
      field("category", &ChannelView::category), field("name", &ChannelView::name),
      field("topic", &ChannelView::topic),   field("order", &ChannelView::order),
      field("unread", &ChannelView::unread), field("is_voice", &ChannelView::is_voice),
      field("archived", &ChannelView::archived)};
};
template <>
struct Record<PersonView> {
  static constexpr std::string_view name = "PersonView";
  static constexpr auto fields =
      std::tuple{field("id", &PersonView::id), field("name", &PersonView::name),
                 field("initials", &PersonView::initials), field("color_idx", &PersonView::color_idx),
                 field("agent", &PersonView::agent), field("status", &PersonView::status)};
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
template <>
struct Record<MessageView> {
  static constexpr std::string_view name = "MessageView";
  static constexpr auto fields = std::tuple{
      field("id", &MessageView::id),           field("channel", &MessageView::channel),
      field("author", &MessageView::author),   field("text", &MessageView::text),
      field("history", &MessageView::history), field("reactions", &MessageView::reactions),
      field("mentions", &MessageView::mentions), field("parent", &MessageView::parent),
      field("reference", &MessageView::reference), field("work", &MessageView::work),
      field("attachment", &MessageView::attachment), field("ts", &MessageView::ts),
      field("edited", &MessageView::edited),   field("pinned", &MessageView::pinned)};
};
template <>
struct Record<VoiceMemberView> {
  static constexpr std::string_view name = "VoiceMemberView";
  static constexpr auto fields = std::tuple{
      field("user", &VoiceMemberView::user),         field("ticket", &VoiceMemberView::ticket),
      field("talking", &VoiceMemberView::talking),   field("muted", &VoiceMemberView::muted),
      field("deafened", &VoiceMemberView::deafened), field("audio_only", &VoiceMemberView::audio_only),
      field("sharing", &VoiceMemberView::sharing)};
};

}  // namespace chat::describe

namespace chat {
namespace {

constexpr int exit_file = 1;   // the file could not be read, locked or written
constexpr int exit_usage = 2;  // the command line or the action was wrong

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
    "  remove-device FILE DEVICE refuse a device from now on\n";

struct Failure {
  int status;
  std::string message;
};

// The process ends soon after a command, and the kernel takes a large document's memory
// back at once, where freeing it object by object takes tens of milliseconds: documents
// are kept to the end, and main leaves without running destructors.
crdt::Document& keep_until_exit(std::unique_ptr<crdt::Document> doc) { return *doc.release(); }

std::variant<std::unique_ptr<crdt::Document>, Failure> read_document(const std::filesystem::path& path) {
  auto file = read_document_file(path);
  if (!file) return Failure{exit_file, file.error()};
  return std::move(file->doc);
}

// Opens the file for a change: locked, loaded, and the new changes saved only when `edit`
// made some. When `edit` applied a chat action and says which in `applied`, the search
// index beside the file follows it where it can.
template <class Edit>
int change_document(const std::filesystem::path& path, bool create, Edit&& edit,
                    const std::optional<ChatAction>* applied = nullptr) {
  auto lock = ruvo_ui::persist::lock_document(path);
  if (auto* why = std::get_if<base::Error>(&lock)) {
    fmt::print(stderr, "ruvo-chat-doc: cannot lock {}: {}\n", path.string(), why->text);
    return exit_file;
  }
  DocumentFile file;
  std::error_code ec;
  const bool fresh = create && !std::filesystem::exists(path, ec);
  if (fresh) {
    file.doc = std::make_unique<crdt::Document>();
  } else {
    auto read = read_document_file(path);
    if (!read) {
      fmt::print(stderr, "ruvo-chat-doc: {}\n", read.error());
      return exit_file;
    }
    file = std::move(*read);
  }
  // The tool writes as the device, like the window: it holds the same lock; and in a shared
  // workspace it signs as the device, or the other members would refuse what it writes.
  file.doc->set_actor(ruvo_ui::persist::device_actor(path).value_or(crdt::ActorId::random()));
  if (auto signing = sign_as_this_device(*file.doc, data_dir_of(path)); !signing) {
    fmt::print(stderr, "ruvo-chat-doc: {}\n", signing.error());
    return exit_file;
  }
  const size_t before = file.doc->change_count();
  const std::string stamp_before = applied ? search_stamp(*file.doc) : std::string();
  bool changed = false;
  {
    auto tx = file.doc->transaction();
    if (const int status = edit(tx); status != 0) return status;  // the transaction is dropped unsaved
    changed = tx.commit();
  }
  if (!changed && !fresh) return 0;
  const auto written = fresh ? atomic_file::write_creating_parent(path, crdt::save(*file.doc))
                             : save_new_changes(path, file, before);
  crdt::Document& doc = keep_until_exit(std::move(file.doc));
  if (!written) {
    fmt::print(stderr, "ruvo-chat-doc: cannot write {}: {}\n", path.string(), written.error());
    return exit_file;
  }
  if (applied && *applied) follow_action_in_index_file(search_index_path(path), stamp_before, doc, **applied);
  return 0;
}

template <class T>
void print_json(const T& value) {
  fmt::print("{}\n", json::to_json(value));
}

int view(const crdt::Document& doc, std::string_view kind, const std::vector<std::string>& rest) {
  const std::string id = rest.empty() ? "" : rest[0];
  if (kind == "workspaces") {
    print_json(list_workspaces(doc));
  } else if (kind == "categories") {
    print_json(list_categories(doc));
  } else if (kind == "channels") {
    print_json(list_channels(doc));
  } else if (kind == "people") {
    print_json(list_people(doc));
  } else if (kind == "messages" && !id.empty()) {
    print_json(list_messages(doc, id));
  } else if (kind == "voice" && !id.empty()) {
    print_json(list_voice_members(doc, id));
  } else if (kind == "unread" && !id.empty()) {
    std::string out = "{";
    bool first = true;
    for (const ChannelView& c : list_channels(doc)) {
      if (c.is_voice) continue;
      if (!first) out += ',';
      first = false;
      json::write_string(out, c.id);
      out += ':' + std::to_string(unread_count(doc, c.id, id));
    }
    fmt::print("{}}}\n", out);
  } else {
    fmt::print(stderr, "ruvo-chat-doc: unknown view \"{}\"{}\n{}", kind,
               rest.empty() && (kind == "messages" || kind == "voice" || kind == "unread") ? " (it needs an id)" : "",
               usage);
    return exit_usage;
  }
  return 0;
}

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

int resources(const crdt::Document& doc, const std::vector<std::string>& rest) {
  const ResourceSource source = ResourceSource::read(doc, load_local_identity().id);
  std::string out;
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
    if (!r) {
      fmt::print(stderr, "ruvo-chat-doc: no resource at \"{}\"\n", rest[0]);
      return exit_usage;
    }
    write_resource(out, *r);
  }
  fmt::print("{}\n", out);
  return 0;
}

// From the index kept beside the file, or, when none can be kept there, one built here.
int search(const std::filesystem::path& path, const crdt::Document& doc, const std::string& query) {
  auto page = search_with_index_file(search_index_path(path), doc, query);
  if (!page) {
    const auto provider = ChatSearchProvider::build(ResourceSource::read(doc, load_local_identity().id));
    if (!provider) {
      fmt::print(stderr, "ruvo-chat-doc: the search index is unavailable\n");
      return exit_file;
    }
    page = provider->query_page(query);
  }
  std::string out = "[";
  bool first = true;
  for (const auto& hit : page->results) {
    if (!first) out += ',';
    first = false;
    out += "{\"group\":";
    json::write_string(out, hit.entry.group);
    out += ",\"title\":";
    json::write_string(out, hit.entry.title);
    out += ",\"detail\":";
    json::write_string(out, hit.entry.detail);
    out += ",\"address\":";
    json::write_string(out, hit.entry.key);
    out += ",\"action\":";
    json::write_string(out, hit.action_address());
    out += '}';
  }
  fmt::print("{}]\n", out);
  return 0;
}

// Runs one resource action as `user`: a chat action changes the document, an operation
// (navigation, import) is printed for the caller, since there is no window here.
int invoke(const std::filesystem::path& path, const std::string& address, const std::string& name,
           std::optional<std::string> value, const std::string& user) {
  std::optional<ChatAction> applied;
  auto edit = [&](crdt::Transaction& tx) {
    const auto resource = resource_for_address(ResourceSource::read(tx, user), address);
    if (!resource) {
      fmt::print(stderr, "ruvo-chat-doc: no resource at \"{}\"\n", address);
      return exit_usage;
    }
    const ruvo_actions::ActionSpec* spec = resource->action(name);
    if (!spec) {
      std::string known;
      for (const auto& a : resource->actions) known += (known.empty() ? "" : ", ") + a.name();
      fmt::print(stderr, "ruvo-chat-doc: {} has no action \"{}\" (it has: {})\n", address, name, known);
      return exit_usage;
    }
    ruvo_actions::ActionArgs args;
    if (value) args.values.emplace("value", *value);
    const auto built = spec->build(args);
    if (const auto* error = std::get_if<ruvo_actions::ActionError>(&built)) {
      fmt::print(stderr, "ruvo-chat-doc: {}\n", error->display());
      return exit_usage;
    }
    const auto& encoded = std::get<ruvo_actions::EncodedAction>(built);
    if (encoded.type_key == action_type_key) {
      auto action = decode_action(encoded.json);
      if (!action) {
        fmt::print(stderr, "ruvo-chat-doc: {}\n", action.error());
        return exit_usage;
      }
      apply_chat_action(*action, tx);
      applied = std::move(*action);
    }
    fmt::print("{} {}\n", encoded.type_key, encoded.json);
    return 0;
  };
  return change_document(path, false, edit, &applied);
}

int run(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    fmt::print(stderr, "{}", usage);
    return exit_usage;
  }
  const std::string& command = args[0];
  const std::filesystem::path path = args[1];
  const std::vector<std::string> rest(args.begin() + 2, args.end());

  if (command == "invoke" && rest.size() >= 2) {
    std::vector<std::string> positional;
    std::optional<std::string> as;
    for (size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == "--as" && i + 1 < rest.size()) {
        as = rest[++i];
      } else {
        positional.push_back(rest[i]);
      }
    }
    if (positional.size() == 2 || positional.size() == 3) {
      const std::optional<std::string> value =
          positional.size() == 3 ? std::optional<std::string>(positional[2]) : std::nullopt;
      return invoke(path, positional[0], positional[1], value, as ? *as : load_local_identity().id);
    }
  }
  if (command == "dump" || command == "view" || command == "resources" || (command == "search" && rest.size() == 1)) {
    if (command == "view" && rest.empty()) {
      fmt::print(stderr, "{}", usage);
      return exit_usage;
    }
    auto read = read_document(path);
    if (auto* f = std::get_if<Failure>(&read)) {
      fmt::print(stderr, "ruvo-chat-doc: {}\n", f->message);
      return f->status;
    }
    const crdt::Document& doc = keep_until_exit(std::move(std::get<0>(read)));
    if (command == "dump") {
      fmt::print("{}\n", dump_json(doc, crdt::root, true));
      return 0;
    }
    if (command == "resources") return resources(doc, rest);
    if (command == "search") return search(path, doc, rest[0]);
    return view(doc, rest[0], std::vector<std::string>(rest.begin() + 1, rest.end()));
  }
  if (command == "apply" && rest.size() == 1) {
    // Decode before touching the file, so that a bad action never costs a lock or a write.
    auto action = decode_action(rest[0]);
    if (!action) {
      fmt::print(stderr, "ruvo-chat-doc: invalid \"chat.action\" payload: {}\n", action.error());
      return exit_usage;
    }
    const std::optional<ChatAction> applied = std::move(*action);
    auto edit = [&](crdt::Transaction& tx) {
      apply_chat_action(*applied, tx);
      return 0;
    };
    return change_document(path, false, edit, &applied);
  }
  if (command == "serve") return serve_command(path, rest);
  if (command == "invite") return invite_command(path, rest);
  if (command == "devices" && rest.empty()) return devices_command(path);
  if (command == "remove-device" && rest.size() == 1) return remove_device_command(path, rest[0]);
  if (command == "join" && !rest.empty()) {
    return join_command(path, rest[0], std::vector<std::string>(rest.begin() + 1, rest.end()));
  }
  if (command == "seed" && rest.size() == 1 && (rest[0] == "home" || rest[0] == "demo")) {
    const bool home = rest[0] == "home";
    return change_document(path, true, [&](crdt::Transaction& tx) {
      if (home) {
        seed_home(tx, load_local_identity());
      } else {
        seed_demo(tx);
      }
      return 0;
    });
  }
  fmt::print(stderr, "{}", usage);
  return exit_usage;
}

}  // namespace
}  // namespace chat

int main(int argc, char** argv) {
  const int status = chat::run(std::vector<std::string>(argv + 1, argv + argc));
  std::fflush(nullptr);
  std::_Exit(status);
}
