/*
 * Works out who the local user is and records them in the document. load_local_identity tries a
 * runtime identity first, then a peer id kept in the data directory, then a hash of user and host,
 * and in each case derives the display name, initials and color index. sync_local_person writes
 * that identity under "users". apply_presence later replaces the id and name with what the
 * presence context reports, keeps replaced ids as aliases and rebuilds the name and color tables.
 */
#include "doc/identity.h"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "doc/access.h"
#include "doc/ids.h"
#include "doc/text.h"
#include "doc/view.h"
#include "identity/atomic_file.h"
#include "ruvo_ui/avatar.h"

namespace chat {
namespace {

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  // A read error partway through counts as no file, not as truncated content.
  if (in.bad()) return std::nullopt;
  return s.str();
}

// Sixteen lowercase hex digits, zero-padded: 0x1f gives "000000000000001f".
std::string hex16(uint64_t v) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) out[static_cast<size_t>(i)] = hex[v & 15];
  return out;
}

// Uppercases only the first code point with root-locale rules, so "élan" becomes "Élan"; a
// malformed first sequence leaves the piece unchanged.
std::string upper_first(std::string_view piece) {
  const auto* p = reinterpret_cast<const uint8_t*>(piece.data());
  int32_t i = 0;
  UChar32 c;
  U8_NEXT(p, i, static_cast<int32_t>(piece.size()), c);
  if (c < 0) return std::string(piece);
  std::string first;
  icu::UnicodeString(c).toUpper(icu::Locale::getRoot()).toUTF8String(first);
  return first + std::string(piece.substr(static_cast<size_t>(i)));
}

LocalIdentity named(std::string id, const EnvReader& env) {
  std::string name = default_display_name(env);
  std::string initials = initials_for(name);
  const uint64_t color = color_index(id);
  return {std::move(id), std::move(name), std::move(initials), color};
}

// A trimmed, non-empty peer-id file wins; otherwise a new id is generated and written atomically.
// A failure to create the directory or write the file yields none, and the caller then falls back
// to the user and host hash.
std::optional<std::string> stored_peer_id(const std::filesystem::path& dir) {
  const auto path = dir / "peer-id";
  if (auto content = read_file(path)) {
    if (auto id = trim_white_space(*content); !id.empty()) return std::string(id);
  }
  std::string id = new_id("u_");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // 0777 before the umask
  if (ec) return std::nullopt;
  if (!atomic_file::write_creating_parent(path, std::string_view(id))) return std::nullopt;
  return id;
}

}  // namespace

LocalIdentity screenshot_identity() { return {"u_me", "You", "YO", 0}; }

IdentitySources system_identity_sources() {
  IdentitySources s;
  s.data_dir = resolve_data_dir(s.env);
  return s;
}

uint64_t fnv1a64(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char b : bytes) {
    h ^= b;
    h *= 0x100000001b3ull;
  }
  return h;
}

// Keeps the low three bits of the hash, so the result is 0 to 7.
uint64_t color_index(std::string_view bytes) { return fnv1a64(bytes) & 7; }

std::string initials_for(std::string_view name) {
  std::string initials = ruvo_ui::Avatar::initials_for_name(name);
  return initials.empty() ? "Y" : initials;
}

std::string default_display_name(const EnvReader& env) {
  auto login = env("USER");
  if (!login) login = env("USERNAME");
  const std::string_view raw = login ? trim_white_space(*login) : std::string_view();
  std::string out;
  size_t start = 0;
  // Splits at '.', '_', '-' and space, skips empty pieces and capitalizes each one, so
  // "first.last" becomes "First Last" and "a..b" becomes "A B". The loop runs one past the end to
  // flush the last piece, and an unset or blank login gives "You".
  for (size_t i = 0; i <= raw.size(); ++i) {
    if (i < raw.size() && raw[i] != '.' && raw[i] != '_' && raw[i] != '-' && raw[i] != ' ') continue;
    if (i > start) {
      if (!out.empty()) out += ' ';
      out += upper_first(raw.substr(start, i - start));
    }
    start = i + 1;
  }
  return out.empty() ? "You" : out;
}

LocalIdentity load_local_identity(const IdentitySources& sources) {
  auto rt = sources.runtime ? sources.runtime() : base::Result<runtime_identity::RuntimeIdentity>(base::err("none"));
  if (rt) {
    const auto& key = rt->public_key;
    uint64_t prefix = 0;  // the key's first eight bytes, as sixteen digits
    for (size_t i = 0; i < 8; ++i) prefix = prefix << 8 | key[i];
    std::string id = "u_" + hex16(prefix);
    std::string name(trim_white_space(rt->display_name));
    if (name.empty()) name = default_display_name(sources.env);
    std::string initials = initials_for(name);
    // The color comes from the whole public key, while the id uses only its first eight bytes.
    const uint64_t color =
        color_index(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
    return {std::move(id), std::move(name), std::move(initials), color};
  }
  if (sources.data_dir) {
    if (auto id = stored_peer_id(*sources.data_dir)) return named(std::move(*id), sources.env);
  }
  auto user = sources.env("USER");
  if (!user) user = sources.env("USERNAME");
  std::string host;
  if (auto h = sources.env("HOSTNAME"); h && !h->empty()) {
    host = *h;
  } else if (auto file = read_file(sources.hostname_file)) {
    host = std::string(trim_white_space(*file));
  }
  // With neither user nor host, who is just "@" and a fresh random id is used instead of a hash
  // that every such machine would share.
  const std::string who = user.value_or("") + "@" + host;
  return named(who == "@" ? new_id("u_") : "u_" + hex16(fnv1a64(who)), sources.env);
}

bool sync_local_person(crdt::Transaction& tx, const LocalIdentity& identity) {
  const ObjId person = ensure_map(tx, ensure_map(tx, crdt::root, "users"), identity.id);
  bool wrote = false;
  auto str = [&](std::string_view key, std::string_view value) {
    // has_key is needed because a missing key reads as empty, so without it an empty name would
    // never be written; the return value says whether anything, status included, was written.
    if (get_str(tx, person, key) != value || !has_key(tx, person, key)) {
      put_str(tx, person, key, value);
      wrote = true;
    }
  };
  str("name", identity.name);
  str("initials", identity.initials);
  // In the same way, a color index of 0 is still written when the key is absent.
  if (get_int(tx, person, "color_idx") != static_cast<int64_t>(identity.color_idx) ||
      !has_key(tx, person, "color_idx")) {
    put_int(tx, person, "color_idx", static_cast<int64_t>(identity.color_idx));
    wrote = true;
  }
  str("status", presence_status_word(PresenceStatus::online));
  return wrote;
}

void apply_presence(const ruvo_ui::PresenceCtx& presence, LocalIdentity& identity, std::vector<std::string>& aliases,
                    PresenceTables& tables) {
  // When presence reports a different self id, the old id is kept once in aliases and the color is
  // recomputed from the new id; a different name likewise replaces the current one and gets fresh
  // initials.
  if (presence.self_id && *presence.self_id != identity.id) {
    if (std::find(aliases.begin(), aliases.end(), identity.id) == aliases.end()) aliases.push_back(identity.id);
    identity.id = *presence.self_id;
    identity.color_idx = color_index(identity.id);
  }
  if (auto name = presence.self_name(); name && *name != identity.name) {
    identity.name = *name;
    identity.initials = initials_for(identity.name);
  }
  // The tables are rebuilt from scratch on every call, so participants who are no longer present
  // drop out.
  tables.names.clear();
  tables.colors.clear();
  for (const auto& p : presence.participants) {
    tables.names.insert_or_assign(p.id, p.name);
    tables.colors.insert_or_assign(p.id, presence.color_for(p.id));
  }
}

}  // namespace chat
