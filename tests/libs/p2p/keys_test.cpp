// Key pairs and the one text form of a public key.

#include "p2p/keys.h"

#include <gtest/gtest.h>

namespace p2p {
namespace {

TEST(Keys, GeneratedKeysDiffer) {
  auto a = SecretKey::generate();
  auto b = SecretKey::generate();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_NE(a->public_key(), b->public_key());
  EXPECT_NE(a->seed(), b->seed());
}

TEST(Keys, SeedGivesBackTheSameKey) {
  auto a = SecretKey::generate();
  ASSERT_TRUE(a) << a.error();
  auto b = SecretKey::from_seed(a->seed());
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->public_key(), a->public_key());
  EXPECT_EQ(b->seed(), a->seed());
}

// RFC 8032, test 1: the public half is derived correctly, not merely consistently, and the
// PEM forms carry this key.
SecretKey rfc8032_key() {
  const auto seed = public_key_from_text("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  auto key = SecretKey::from_seed(seed->bytes);
  EXPECT_TRUE(key) << key.error();
  return *key;
}

TEST(Keys, KnownSeedGivesKnownPublicKey) {
  EXPECT_EQ(to_text(rfc8032_key().public_key()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
}

TEST(Keys, PemFormsCarryTheKey) {
  const SecretKey key = rfc8032_key();
  auto pub = key.public_pem();
  auto priv = key.private_pem();
  ASSERT_TRUE(pub) << pub.error();
  ASSERT_TRUE(priv) << priv.error();
  EXPECT_TRUE(pub->starts_with("-----BEGIN PUBLIC KEY-----")) << *pub;
  EXPECT_NE(pub->find("MCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="), std::string::npos) << *pub;
  EXPECT_TRUE(priv->starts_with("-----BEGIN PRIVATE KEY-----")) << *priv;
  EXPECT_NE(priv->find("MC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g"), std::string::npos) << *priv;
}

TEST(Keys, TextRoundTrips) {
  PublicKey key;
  for (size_t i = 0; i < key.bytes.size(); ++i) key.bytes[i] = static_cast<uint8_t>(i * 37 + 5);
  const std::string text = to_text(key);
  ASSERT_EQ(text.size(), 64u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(public_key_from_text(text), key);
}

TEST(Keys, RefusesEveryOtherText) {
  const std::string good(64, 'a');
  const std::string refused[] = {
      "",
      good.substr(1),              // 63 digits
      good + "a",                  // 65
      std::string(63, 'a') + "A",  // upper case
      std::string(63, 'a') + "g",  // not hex
      std::string(63, 'a') + " ",  // trailing space in place of a digit
      " " + std::string(63, 'a'),
      std::string(62, 'a') + "0x",
      std::string(32, 'a') + std::string(1, '\0') + std::string(31, 'a'),
  };
  for (const auto& t : refused) EXPECT_FALSE(public_key_from_text(t)) << '"' << t << '"';
  EXPECT_TRUE(public_key_from_text(good));
}

}  // namespace
}  // namespace p2p
