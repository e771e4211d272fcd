// Tickets: what a peer publishes about itself, read back exactly or refused with a reason.

#include "p2p/ticket.h"

#include <gtest/gtest.h>

namespace p2p {
namespace {

const std::string key_text = "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29";

std::string ticket_with(const std::string& addrs) { return R"({"id":")" + key_text + R"(","addrs":[)" + addrs + "]}"; }

Ticket sample() {
  Ticket t;
  t.id = *public_key_from_text(key_text);
  t.addrs = {IpAddr{"127.0.0.1", 4433}, IpAddr{"::1", 5000}, RelayAddr{"https://relay.example/"},
             CustomAddr{"x", "with \"quotes\", \\ and é"}};
  return t;
}

TEST(Ticket, WritesTheCompactForm) {
  EXPECT_EQ(serialize_ticket(sample()),
            ticket_with(R"({"Ip":"127.0.0.1:4433"},{"Ip":"[::1]:5000"},{"Relay":"https://relay.example/"},)"
                        R"({"Custom":{"id":"x","data":"with \"quotes\", \\ and é"}})"));
}

TEST(Ticket, RoundTrips) {
  const Ticket t = sample();
  auto back = parse_ticket(serialize_ticket(t));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, t);

  Ticket empty;
  empty.id = t.id;
  back = parse_ticket(serialize_ticket(empty));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, empty);
}

TEST(Ticket, ReadsWhatOthersWrite) {
  // Whitespace, escapes and key order are the writer's business.
  auto t = parse_ticket(
      " {\n \"addrs\" : [ {\"Relay\":\"\\u0068ttps://r\\/\"}, {\"Ip\":\"[2001:db8::7]:65535\"} ],"
      " \"id\" : \"" +
      key_text + "\" }\n");
  ASSERT_TRUE(t) << t.error();
  ASSERT_EQ(t->addrs.size(), 2u);
  EXPECT_EQ(std::get<RelayAddr>(t->addrs[0]).url, "https://r/");
  EXPECT_EQ(std::get<IpAddr>(t->addrs[1]), (IpAddr{"2001:db8::7", 65535}));
}

TEST(Ticket, IpText) {
  EXPECT_EQ(to_text(IpAddr{"10.0.0.1", 1}), "10.0.0.1:1");
  EXPECT_EQ(to_text(IpAddr{"fe80::1", 65535}), "[fe80::1]:65535");
}

TEST(Ticket, AcceptsUsableAddresses) {
  const std::string accepted[] = {"1.2.3.4:1",         "1.2.3.4:65535", "[2001:db8::1]:443", "[::ffff:10.0.0.1]:9",
                                  "223.255.255.255:9", "240.0.0.1:9",   "[fe80::1]:9",       "0.0.0.1:9"};
  for (const auto& a : accepted) {
    auto t = parse_ticket(ticket_with(R"({"Ip":")" + a + R"("})"));
    EXPECT_TRUE(t) << a << ": " << t.error();
  }
}

TEST(Ticket, Refusals) {
  const std::string id = R"("id":")" + key_text + '"';
  std::string many;
  for (int i = 0; i < 10000; ++i) many += std::string(i ? "," : "") + R"({"Ip":"1.2.3.4:5"})";
  std::string seventeen;
  for (int i = 0; i < 17; ++i) seventeen += std::string(i ? "," : "") + R"({"Ip":"1.2.3.4:5"})";
  const auto ip = [](const std::string& a) { return ticket_with(R"({"Ip":")" + a + R"("})"); };

  struct Case {
    std::string name;
    std::string text;
    std::string reason;  // a piece of the error text: refused for this reason, not another
  };
  const Case cases[] = {
      {"empty", "", "not JSON"},
      {"not JSON", "ticket", "not JSON"},
      {"loopback ticket", "sim://local", "not JSON"},
      {"trailing bytes", ticket_with("") + "x", "not JSON"},
      {"invalid UTF-8", ticket_with(R"({"Relay":"\xff"})"), "not JSON"},
      {"invalid UTF-8 after a long string", ticket_with(R"({"Relay":")" + std::string(3000, 'r') + "\xff\"}"),
       "not JSON"},
      {"1 MB of spaces", std::string(1 << 20, ' '), "over 4096 bytes"},
      {"1 MB string", '"' + std::string((1 << 20) - 2, 'a') + '"', "over 4096 bytes"},
      {"one byte over", ticket_with(R"({"Relay":")" + std::string(4096, 'r') + R"("})").substr(0, 4097), "over 4096"},
      {"10000 deep at the top", std::string(10000, '[') + std::string(10000, ']'), "over 4096"},
      {"10000 deep in addrs", ticket_with(std::string(10000, '[') + std::string(10000, ']')), "over 4096"},
      {"1000 deep at the top", std::string(1000, '[') + std::string(1000, ']'), "deeper"},
      {"1000 deep in addrs", ticket_with(std::string(1000, '[') + std::string(1000, ']')), "deeper"},
      {"one level too deep", ticket_with(R"({"Custom":{"id":"x","data":{}}})"), "deeper"},
      {"unclosed", "{\"id\":" + std::string(2000, '['), "deeper"},
      {"top level array", "[]", "not a JSON object"},
      {"top level string", R"("x")", "not a JSON object"},
      {"no id", R"({"addrs":[]})", "no id"},
      {"id not text", R"({"id":7,"addrs":[]})", "no id"},
      {"id of 31 bytes", R"({"id":")" + key_text.substr(2) + R"(","addrs":[]})", "id is not"},
      {"id of 33 bytes", R"({"id":")" + key_text + R"(00","addrs":[]})", "id is not"},
      {"id in upper case", R"({"id":")" + std::string(64, 'A') + R"(","addrs":[]})", "id is not"},
      {"duplicate id", "{" + id + "," + id + R"(,"addrs":[]})", "twice"},
      {"extra key", "{" + id + R"(,"addrs":[],"x":1})", "unknown key"},
      {"no addrs", "{" + id + "}", "no addrs"},
      {"addrs not a list", "{" + id + R"(,"addrs":{}})", "no addrs"},
      {"10000 addresses", ticket_with(many), "over 4096"},
      {"17 addresses", ticket_with(seventeen), "more than 16"},
      {"entry not an object", ticket_with(R"("1.2.3.4:5")"), "one key"},
      {"entry with no key", ticket_with("{}"), "one key"},
      {"entry with two keys", ticket_with(R"({"Ip":"1.2.3.4:5","Relay":"r"})"), "one key"},
      {"entry with one key twice", ticket_with(R"({"Ip":"1.2.3.4:5","Ip":"1.2.3.4:6"})"), "twice"},
      {"unknown kind", ticket_with(R"({"Dns":"x"})"), "unknown kind"},
      {"Ip not text", ticket_with(R"({"Ip":5})"), "not a string"},
      {"Relay not text", ticket_with(R"({"Relay":null})"), "not a string"},
      {"Custom not an object", ticket_with(R"({"Custom":"x"})"), "Custom"},
      {"Custom without data", ticket_with(R"({"Custom":{"id":"x"}})"), "Custom"},
      {"Custom data not text", ticket_with(R"({"Custom":{"id":"x","data":1}})"), "Custom"},
      {"Custom extra key", ticket_with(R"({"Custom":{"id":"x","data":"","more":""}})"), "Custom"},
      {"0.0.0.0:0", ip("0.0.0.0:0"), "unspecified"},
      {"0.0.0.0:5", ip("0.0.0.0:5"), "unspecified"},
      {"[::]:9", ip("[::]:9"), "unspecified"},
      {"[::ffff:0.0.0.0]:9", ip("[::ffff:0.0.0.0]:9"), "unspecified"},
      {"127.0.0.1:0", ip("127.0.0.1:0"), "port 0"},
      {"[::1]:0", ip("[::1]:0"), "port 0"},
      {"255.255.255.255:9", ip("255.255.255.255:9"), "broadcast"},
      {"224.0.0.1:9", ip("224.0.0.1:9"), "multicast"},
      {"239.255.255.255:9", ip("239.255.255.255:9"), "multicast"},
      {"[ff02::1]:9", ip("[ff02::1]:9"), "multicast"},
      {"[::ffff:224.0.0.1]:9", ip("[::ffff:224.0.0.1]:9"), "multicast"},
      {"1.2.3.4", ip("1.2.3.4"), "no port"},
      {"1.2.3.4:", ip("1.2.3.4:"), "bad port"},
      {"1.2.3.4:70000", ip("1.2.3.4:70000"), "bad port"},
      {"1.2.3.4:65536", ip("1.2.3.4:65536"), "bad port"},
      {"1.2.3.4:-1", ip("1.2.3.4:-1"), "bad port"},
      {"1.2.3.4:+80", ip("1.2.3.4:+80"), "bad port"},
      {"1.2.3.4:080", ip("1.2.3.4:080"), "bad port"},
      {"1.2.3.4: 80", ip("1.2.3.4: 80"), "bad port"},
      {"1.2.3.4:80x", ip("1.2.3.4:80x"), "bad port"},
      {"host.example:80", ip("host.example:80"), "not an IPv4"},
      {"1.2.3:80", ip("1.2.3:80"), "not an IPv4"},
      {"1.2.3.256:80", ip("1.2.3.256:80"), "not an IPv4"},
      {" 1.2.3.4:80", ip(" 1.2.3.4:80"), "not an IPv4"},
      {"v6 without brackets", ip("::1:80"), "not an IPv4"},
      {"NUL inside the host", ip(R"(1.2.3.4\u0000x:80)"), "not an IPv4"},
      {"NUL inside the v6 host", ip(R"([::1\u0000x]:80)"), "no IPv6"},
      {"v4 in brackets", ip("[1.2.3.4]:80"), "no IPv6"},
      {"v6 with zone", ip("[fe80::1%eth0]:80"), "no IPv6"},
      {"brackets without port", ip("[::1]"), "not [host]:port"},
      {"brackets then junk", ip("[::1]x:80"), "not [host]:port"},
  };
  for (const auto& c : cases) {
    auto t = parse_ticket(c.text);
    ASSERT_FALSE(t) << c.name;
    EXPECT_NE(t.error().find(c.reason), std::string::npos) << c.name << ": " << t.error();
    EXPECT_LT(t.error().size(), 200u) << c.name;
    EXPECT_EQ(t.error().find('\n'), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace p2p
