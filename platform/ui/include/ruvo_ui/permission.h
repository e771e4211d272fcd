#pragma once
// Whether the local person may do something: asked before an action is dispatched.

#include <functional>
#include <string>
#include <string_view>

namespace ruvo_ui {

enum class Access { Read, Write };

struct PermissionRequest {
  std::string_view action;    // e.g. "send_message"
  std::string_view resource;  // an address such as "chat.channel:c_general"
  Access access = Access::Write;
};

class PermissionContext {
 public:
  using Policy = std::function<bool(const PermissionRequest&)>;

  // A context that allows reading only: the view-only state of a workspace.
  PermissionContext();
  explicit PermissionContext(Policy policy) : policy_(std::move(policy)) {}

  // Everything allowed: the local person's own workspaces, and offscreen rendering.
  static PermissionContext permissive();
  static PermissionContext read_only();

  bool check(const PermissionRequest& request) const { return policy_ ? policy_(request) : false; }
  bool can_write(std::string_view resource = {}) const { return check({"write", resource, Access::Write}); }

 private:
  Policy policy_;
};

}  // namespace ruvo_ui
