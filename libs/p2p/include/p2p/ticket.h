#pragma once
// Where an endpoint can be reached, as a peer publishes it: its key and its addresses, in a
// compact JSON text. Only IP addresses are dialled; relay and custom entries are kept so that
// a ticket reads back as it was written, but nothing here uses them.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "p2p/keys.h"

namespace p2p {

struct IpAddr {
  std::string host;  // an IPv4 dotted quad or an IPv6 address without brackets
  uint16_t port = 0;
  bool operator==(const IpAddr&) const = default;
};
struct RelayAddr {
  std::string url;
  bool operator==(const RelayAddr&) const = default;
};
struct CustomAddr {
  std::string id;
  std::string data;
  bool operator==(const CustomAddr&) const = default;
};
using TransportAddr = std::variant<IpAddr, RelayAddr, CustomAddr>;

struct Ticket {
  PublicKey id;
  std::vector<TransportAddr> addrs;
  bool operator==(const Ticket&) const = default;
};

inline constexpr size_t max_ticket_bytes = 4096;
inline constexpr size_t max_ticket_addrs = 16;

// {"id":"<key text>","addrs":[{"Ip":"127.0.0.1:4433"},{"Relay":"https://…"},{"Custom":{"id":…,"data":…}}]}
std::string serialize_ticket(const Ticket& ticket);
// Refuses, with the reason: anything over max_ticket_bytes, JSON nested deeper than a ticket
// is, a key that is not exactly 32 bytes, more than max_ticket_addrs addresses, an address
// object without exactly one known key, and IP addresses no peer can be reached at
// (unspecified, broadcast, multicast, port 0).
base::Result<Ticket> parse_ticket(std::string_view text);

// "host:port", or "[v6]:port": the form an Ip entry carries.
std::string to_text(const IpAddr& addr);

}  // namespace p2p
