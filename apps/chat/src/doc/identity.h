#pragma once
// Who the local person is, and their record in the workspace document.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "crdt/document.h"
#include "doc/data_dir.h"
#include "identity/runtime_identity.h"
#include "ruvo_ui/presence.h"

namespace chat {

struct LocalIdentity {
  std::string id;
  std::string name;
  std::string initials;
  uint64_t color_idx = 0;
  bool operator==(const LocalIdentity&) const = default;
};

// The identity every screenshot is taken as.
LocalIdentity screenshot_identity();

// Where an identity can come from; the defaults are the real system's.
struct IdentitySources {
  EnvReader env = process_env();
  std::optional<std::filesystem::path> data_dir;
  std::function<base::Result<runtime_identity::RuntimeIdentity>()> runtime = runtime_identity::unix::load;
  std::filesystem::path hostname_file = "/etc/hostname";
};
IdentitySources system_identity_sources();

// The system's runtime identity if there is one; else the id kept in the data directory's
// "peer-id" file (made on first use); else an id derived from the login and host names.
LocalIdentity load_local_identity(const IdentitySources& sources = system_identity_sources());

// The login name made presentable: "jane.doe" → "Jane Doe"; "You" when there is none.
std::string default_display_name(const EnvReader& env = process_env());
std::string initials_for(std::string_view name);
// A stable avatar colour, 0 to 7, from any bytes (FNV-1a, low three bits).
uint64_t color_index(std::string_view bytes);
uint64_t fnv1a64(std::string_view bytes);

// Writes the identity into its person record, field by field only where it differs.
// Returns whether anything was written.
bool sync_local_person(crdt::Transaction& tx, const LocalIdentity& identity);

// What the session says about people, rebuilt before every frame: its names win over the
// people list when an author is named, and its colours over the per-id colour.
struct PresenceTables {
  std::map<std::string, std::string, std::less<>> names;
  std::map<std::string, ruvo_ui::Color, std::less<>> colors;
};

// Takes the session's word on who the local person is and what the others are called. A
// replaced id joins `aliases` (ids that still count as the local person, for messages
// written under them).
void apply_presence(const ruvo_ui::PresenceCtx& presence, LocalIdentity& identity, std::vector<std::string>& aliases,
                    PresenceTables& tables);

}  // namespace chat
