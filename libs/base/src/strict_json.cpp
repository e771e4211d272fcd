/*
 * Parses JSON through nlohmann's SAX interface with a builder that keeps a stack of pointers to
 * the open containers and places each value in the innermost one. A duplicate key or a container
 * past the depth limit makes its callback return false, which stops the parse; the first fault
 * recorded is the one reported. Exceptions from the parser become syntax faults.
 */
#include "base/strict_json.h"

#include <optional>
#include <utility>
#include <vector>

namespace base {
namespace {

using Json = nlohmann::json;

class StrictBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit StrictBuilder(size_t max_depth) : max_depth_(max_depth) {}
  Json root;
  std::optional<JsonFault> fault;

  bool null() override { return add(Json(nullptr)); }
  bool boolean(bool v) override { return add(Json(v)); }
  bool number_integer(number_integer_t v) override { return add(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return add(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return add(Json(v)); }
  bool string(string_t& v) override { return add(Json(std::move(v))); }
  bool binary(binary_t&) override { return fail({JsonFault::Kind::Syntax, "binary values are not JSON"}); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    // Compared with the members already placed in the open object, so a second occurrence stops
    // the parse before its value is built.
    if (stack_.back()->contains(k)) return fail({JsonFault::Kind::Duplicate, k});
    key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    return fail({JsonFault::Kind::Syntax, untagged(e.what())});
  }

  // "[json.exception.parse_error.101] parse error at line 1, …": what follows the tag.
  static std::string untagged(std::string_view what) {
    if (const size_t end = what.find("] "); what.starts_with("[json.exception") && end != std::string_view::npos) {
      what.remove_prefix(end + 2);
    }
    return std::string(what);
  }

 private:
  bool fail(JsonFault f) {
    // Keeps the first fault, so a later callback cannot replace the cause.
    if (!fault) fault = std::move(f);
    return false;
  }

  Json* place(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      // Only the innermost container grows, and none of its elements is on the stack, so the
      // ancestors' pointers stay valid.
      return &parent.back();
    }
    return &(parent[key_] = std::move(v));
  }

  bool add(Json v) {
    place(std::move(v));
    return true;
  }

  bool open(Json container) {
    // With max_depth 2, "[[1]]" parses but "[[[1]]]" fails at the third bracket, since the stack
    // already holds two containers.
    if (stack_.size() >= max_depth_) return fail({JsonFault::Kind::TooDeep, {}});
    stack_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  const size_t max_depth_;
  std::vector<Json*> stack_;
  std::string key_;
};

}  // namespace

std::variant<nlohmann::json, JsonFault> parse_strict_json(std::string_view text, size_t max_depth) {
  StrictBuilder builder(max_depth);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  } catch (const Json::exception& e) {
    return JsonFault{JsonFault::Kind::Syntax, StrictBuilder::untagged(e.what())};
  }
  // A false result with no recorded fault still yields a Syntax fault with an empty detail.
  if (!ok) return builder.fault ? *builder.fault : JsonFault{};
  return std::move(builder.root);
}

}  // namespace base
