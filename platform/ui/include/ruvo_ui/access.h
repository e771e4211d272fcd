#pragma once
// The accessibility tree a widget exposes: what assistive technology reads and presses.

#include <string>
#include <vector>

#include "ruvo_ui/geometry.h"

namespace ruvo_ui {

enum class AccessRole {
  Window, Group, Button, Link, Heading, List, ListItem, TextInput, Menu, MenuItem, StaticText, Image,
  Notification,  // something said as it happened, made by the toolkit (never part of a widget's tree)
};

struct AccessNode {
  AccessRole role = AccessRole::Group;
  std::string id;  // semantic identifier, stable across frames; empty when not addressable
  std::string label;
  std::string description;
  std::string value;  // a text input's text
  Rect rect;
  bool focusable = false;
  bool focused = false;
  bool checkable = false;  // a switch, on or off
  bool checked = false;
  bool selected = false;   // the chosen one among a list's items
  bool scrollable = false;  // shows part of what it holds: scrolls a page at a time
  std::vector<AccessNode> children;
};

}  // namespace ruvo_ui
