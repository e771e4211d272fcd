/*
 * Builds the stock permission policies: the default and read_only allow only read requests, and
 * permissive allows every request.
 */
#include "ruvo_ui/permission.h"

namespace ruvo_ui {

PermissionContext::PermissionContext() : policy_([](const PermissionRequest& r) { return r.access == Access::Read; }) {}

PermissionContext PermissionContext::permissive() {
  return PermissionContext([](const PermissionRequest&) { return true; });
}

PermissionContext PermissionContext::read_only() { return PermissionContext(); }

}  // namespace ruvo_ui
