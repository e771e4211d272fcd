/*
 * Reads and writes peer tickets: a JSON object with a hex public key under "id" and a list of
 * transport addresses under "addrs". parse_ticket bounds the size, hands the text to the strict
 * parser with a depth limit (which also reports duplicate keys), then from_json checks keys and
 * types and parse_addr checks each entry. The first fault found is returned, with any peer text in
 * it trimmed to printable ASCII. serialize_ticket writes the same shape, turning IP addresses back
 * into text through to_text.
 */
#include "p2p/ticket.h"

#include <arpa/inet.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/strict_json.h"

namespace p2p {
namespace {

using Json = nlohmann::json;

// Peer text in an error, which may end up in a log: short, and one printable line.
std::string printable(std::string_view s, size_t max) {
  std::string out;
  // Every byte outside printable ASCII, including each byte of a multibyte UTF-8 character,
  // becomes '?'; e.g. printable("a\nb", 2) keeps "a\n", gives "a?", and since the input is longer
  // than 2 returns "a?...".
  for (char c : s.substr(0, max)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  return s.size() > max ? out + "..." : out;
}

std::string shown(std::string_view s) { return "`" + printable(s, 64) + "`"; }

// Top object, "addrs", an entry, a Custom body: nothing in a ticket goes deeper.
constexpr size_t max_depth = 4;

// Decimal 1..65535 in its shortest form, so that an address has one text.
base::Result<uint16_t> parse_port(std::string_view s) {
  // Rejects empty text, more than five characters and a leading zero such as "080", so each port
  // has one spelling; five digits can still reach 99999, hence the range check after the loop.
  if (s.empty() || s.size() > 5 || (s.size() > 1 && s[0] == '0')) return base::err("has a bad port");
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return base::err("has a bad port");
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return base::err("has a bad port");
  if (v == 0) return base::err("has port 0, which nothing listens on");
  return static_cast<uint16_t>(v);
}

// An address that is never a peer's: it names this host's any-address or a group.
const char* unreachable_v4(const uint8_t* a) {
  if ((a[0] | a[1] | a[2] | a[3]) == 0) return "is unspecified";
  if (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255) return "is broadcast";
  if ((a[0] & 0xf0) == 0xe0) return "is multicast";
  return nullptr;
}

const char* unreachable_v6(const uint8_t* a) {
  static constexpr uint8_t zero[16] = {};
  static constexpr uint8_t v4_mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(a, a + 16, zero)) return "is unspecified";
  // The whole ff00::/8 block is multicast, so the first byte alone decides.
  if (a[0] == 0xff) return "is multicast";
  // A dual-stack socket sends these as IPv4.
  if (std::equal(a, a + 12, v4_mapped)) return unreachable_v4(a + 12);
  return nullptr;
}

// Splits "[v6]:port" at the first "]:" and "v4:port" at the last colon, so an unbracketed IPv6
// such as "::1:80" leaves host "::1", which the IPv4 parse rejects. The host is checked, then its
// reachability, then the port; the host text is kept exactly as written.
base::Result<IpAddr> parse_ip(std::string_view text) {
  const auto bad = [&](std::string why) { return base::err(shown(text) + " " + why); };
  std::string host;
  std::string_view port;
  bool v6 = false;
  if (text.starts_with('[')) {
    const size_t close = text.find("]:");
    if (close == std::string_view::npos) return bad("is not [host]:port");
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    v6 = true;
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad("has no port");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  uint8_t raw[16];
  // inet_pton would stop at a NUL and take the text before it for the whole host.
  if (host.find('\0') != std::string::npos || inet_pton(v6 ? AF_INET6 : AF_INET, host.c_str(), raw) != 1) {
    return bad(v6 ? "has no IPv6 address in its brackets" : "is not an IPv4 address and port");
  }
  if (const char* why = v6 ? unreachable_v6(raw) : unreachable_v4(raw)) return bad(why);
  auto p = parse_port(port);
  if (!p) return bad(p.error());
  return IpAddr{std::move(host), *p};
}

// Each entry is an object with exactly one key naming its kind; Ip goes through parse_ip, while
// the Relay url and the Custom strings are taken as they are.
base::Result<TransportAddr> parse_addr(const Json& entry) {
  if (!entry.is_object() || entry.size() != 1) return base::err("is not an object with one key");
  const auto only = entry.begin();
  const std::string& kind = only.key();
  const Json& body = only.value();
  if (kind == "Ip") {
    if (!body.is_string()) return base::err("Ip is not a string");
    auto ip = parse_ip(body.get_ref<const std::string&>());
    if (!ip) return base::err(ip.error());
    return TransportAddr(std::move(*ip));
  }
  if (kind == "Relay") {
    if (!body.is_string()) return base::err("Relay is not a string");
    return TransportAddr(RelayAddr{body.get<std::string>()});
  }
  if (kind == "Custom") {
    // find runs only on an object, and body.end() stands for "missing" otherwise; requiring
    // exactly two keys with both present leaves no room for an extra key.
    const auto id = body.is_object() ? body.find("id") : body.end();
    const auto data = body.is_object() ? body.find("data") : body.end();
    if (!body.is_object() || body.size() != 2 || id == body.end() || data == body.end() || !id->is_string() ||
        !data->is_string()) {
      return base::err("Custom is not {\"id\": text, \"data\": text}");
    }
    return TransportAddr(CustomAddr{id->get<std::string>(), data->get<std::string>()});
  }
  return base::err("has the unknown kind " + shown(kind));
}

// Only "id" and "addrs" are allowed and both are required; the address count is checked before any
// entry is parsed, and the first bad entry's index goes into the error, e.g. "ticket address 2
// Relay is not a string".
base::Result<Ticket> from_json(const Json& j) {
  if (!j.is_object()) return base::err("ticket is not a JSON object");
  for (const auto& [k, v] : j.items()) {
    if (k != "id" && k != "addrs") return base::err("ticket has the unknown key " + shown(k));
  }
  const auto id = j.find("id");
  if (id == j.end() || !id->is_string()) return base::err("ticket has no id text");
  Ticket t;
  if (auto key = public_key_from_text(id->get_ref<const std::string&>())) {
    t.id = *key;
  } else {
    return base::err("ticket id is not 64 lowercase hex digits");
  }
  const auto addrs = j.find("addrs");
  if (addrs == j.end() || !addrs->is_array()) return base::err("ticket has no addrs list");
  if (addrs->size() > max_ticket_addrs) {
    return base::err("ticket has more than " + std::to_string(max_ticket_addrs) + " addresses");
  }
  for (size_t i = 0; i < addrs->size(); ++i) {
    auto a = parse_addr((*addrs)[i]);
    if (!a) return base::err("ticket address " + std::to_string(i) + " " + a.error());
    t.addrs.push_back(std::move(*a));
  }
  return t;
}

}  // namespace

// A colon in the host marks IPv6 and gets its brackets back, so "::1" with port 80 becomes
// "[::1]:80", the form parse_ip splits again.
std::string to_text(const IpAddr& addr) {
  const bool v6 = addr.host.find(':') != std::string::npos;
  return (v6 ? "[" + addr.host + "]" : addr.host) + ":" + std::to_string(addr.port);
}

std::string serialize_ticket(const Ticket& ticket) {
  // Ordered, so that "id" comes first as peers write it.
  nlohmann::ordered_json addrs = nlohmann::ordered_json::array();
  // Each entry is a one-key object of the form parse_addr reads; anything that is neither IpAddr
  // nor RelayAddr is read as CustomAddr.
  for (const auto& a : ticket.addrs) {
    if (const auto* ip = std::get_if<IpAddr>(&a)) {
      addrs.push_back({{"Ip", to_text(*ip)}});
    } else if (const auto* relay = std::get_if<RelayAddr>(&a)) {
      addrs.push_back({{"Relay", relay->url}});
    } else {
      const auto& c = std::get<CustomAddr>(a);
      addrs.push_back({{"Custom", {{"id", c.id}, {"data", c.data}}}});
    }
  }
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = to_text(ticket.id);
  j["addrs"] = std::move(addrs);
  // Text that is not UTF-8 cannot come from a parsed ticket; replacing it beats throwing.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The byte limit comes before any parsing, so oversized text is refused without being read; each
// JsonFault kind gets its own message, with the parser's detail cut to 160 printable characters.
base::Result<Ticket> parse_ticket(std::string_view text) {
  if (text.size() > max_ticket_bytes) {
    return base::err("ticket is over " + std::to_string(max_ticket_bytes) + " bytes");
  }
  auto parsed = base::parse_strict_json(text, max_depth);
  if (const auto* fault = std::get_if<base::JsonFault>(&parsed)) {
    switch (fault->kind) {
      case base::JsonFault::Kind::Duplicate:
        return base::err("ticket has the key " + shown(fault->detail) + " twice");
      case base::JsonFault::Kind::TooDeep:
        return base::err("ticket nests deeper than a ticket needs");
      case base::JsonFault::Kind::Syntax:
        return base::err(fault->detail.empty() ? "ticket is not JSON" : "ticket is not JSON: " + printable(fault->detail, 160));
    }
  }
  return from_json(std::get<Json>(parsed));
}

}  // namespace p2p
