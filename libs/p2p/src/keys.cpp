/*
 * Turns a 32-byte Ed25519 seed into a GnuTLS private key by wrapping it in PKCS#8 DER, and from
 * that key derives the raw public half, a SubjectPublicKeyInfo PEM and an unencrypted PKCS#8 PEM.
 * SecretKey keeps only the seed and the public bytes, not a live GnuTLS handle, so each export
 * imports the seed again into a fresh PrivKey. PrivKey, PubKey and Datum free their GnuTLS objects
 * and buffers when they leave scope, on success and error paths alike. Public keys also go to and
 * from hex text of their 32 bytes.
 */
#include "p2p/keys.h"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <memory>

#include "base/hex.h"

namespace p2p {
namespace {

// RFC 8410: the DER of a PKCS#8 Ed25519 private key is this prefix and then the seed.
// Importing the seed this way lets GnuTLS derive the public half (its raw import without
// the public key crashes in the version we build on).
constexpr uint8_t pkcs8_ed25519_prefix[16] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                              0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};

struct PrivKey {
  gnutls_privkey_t key = nullptr;
  PrivKey() { gnutls_privkey_init(&key); }
  ~PrivKey() { gnutls_privkey_deinit(key); }
};
struct PubKey {
  gnutls_pubkey_t key = nullptr;
  PubKey() { gnutls_pubkey_init(&key); }
  ~PubKey() { gnutls_pubkey_deinit(key); }
};
// Holds a buffer that GnuTLS allocated for an export; the destructor frees it with gnutls_free, so
// anything needed from it is copied out (as text() does) before the Datum leaves scope.
struct Datum {
  gnutls_datum_t d{nullptr, 0};
  ~Datum() { gnutls_free(d.data); }
  std::string text() const { return std::string(reinterpret_cast<const char*>(d.data), d.size); }
};

// Builds the 48-byte DER (16-byte prefix, then the 32-byte seed) on the stack, imports it into pk,
// and wipes the stack copy whether or not the import worked. The returned pointer only signals
// success; pk stays with the caller.
base::Result<PrivKey*> import_seed(PrivKey& pk, const std::array<uint8_t, 32>& seed) {
  uint8_t der[48];
  std::copy(std::begin(pkcs8_ed25519_prefix), std::end(pkcs8_ed25519_prefix), der);
  std::copy(seed.begin(), seed.end(), der + 16);
  gnutls_datum_t d{der, sizeof der};
  const int rc = gnutls_privkey_import_x509_raw(pk.key, &d, GNUTLS_X509_FMT_DER, nullptr, 0);
  gnutls_memset(der, 0, sizeof der);
  if (rc < 0) return base::err(std::string("the key does not load: ") + gnutls_strerror(rc));
  return &pk;
}

}  // namespace

std::string to_text(const PublicKey& key) { return base::to_hex(key.bytes); }

// Accepts only text that from_hex<32> accepts; any other length or digit yields nullopt rather
// than an error text.
std::optional<PublicKey> public_key_from_text(std::string_view text) {
  const auto bytes = base::from_hex<32>(text);
  if (!bytes) return std::nullopt;
  return PublicKey{*bytes};
}

// Draws the seed from GnuTLS's key-grade generator, builds the key through from_seed, then zeroes
// the local seed; the returned SecretKey keeps its own copy.
base::Result<SecretKey> SecretKey::generate() {
  std::array<uint8_t, 32> seed;
  if (gnutls_rnd(GNUTLS_RND_KEY, seed.data(), seed.size()) < 0) return base::err("no random bytes for a key");
  auto key = from_seed(seed);
  gnutls_memset(seed.data(), 0, seed.size());
  return key;
}

base::Result<SecretKey> SecretKey::from_seed(const std::array<uint8_t, 32>& seed) {
  PrivKey pk;
  if (auto r = import_seed(pk, seed); !r) return base::err(r.error());
  gnutls_ecc_curve_t curve;
  Datum x, k;
  // NO_LZ keeps leading zero bytes, so an Ed25519 point comes back as exactly 32 bytes in x; k
  // receives the private value only because the call fills it, and it is wiped below before its
  // Datum frees it.
  const int rc = gnutls_privkey_export_ecc_raw2(pk.key, &curve, &x.d, nullptr, &k.d, GNUTLS_EXPORT_FLAG_NO_LZ);
  // Any other curve or size counts as failure, which also keeps the 32-byte copy below within x's
  // buffer.
  if (rc < 0 || curve != GNUTLS_ECC_CURVE_ED25519 || x.d.size != 32) return base::err("the key has no Ed25519 public half");
  SecretKey out;
  out.seed_ = seed;
  std::copy(x.d.data, x.d.data + 32, out.public_.bytes.begin());
  gnutls_memset(k.d.data, 0, k.d.size);
  return out;
}

base::Result<std::string> SecretKey::public_pem() const {
  PrivKey pk;
  if (auto r = import_seed(pk, seed_); !r) return base::err(r.error());
  PubKey pub;
  Datum pem;
  if (gnutls_pubkey_import_privkey(pub.key, pk.key, 0, 0) < 0 ||
      gnutls_pubkey_export2(pub.key, GNUTLS_X509_FMT_PEM, &pem.d) < 0) {
    return base::err("the public key does not export");
  }
  return pem.text();
}

// The GnuTLS buffer is zeroed after the text is copied out; the returned string still holds the
// private key, and wiping it is up to the caller.
base::Result<std::string> SecretKey::private_pem() const {
  PrivKey pk;
  if (auto r = import_seed(pk, seed_); !r) return base::err(r.error());
  gnutls_x509_privkey_t x509 = nullptr;
  if (gnutls_privkey_export_x509(pk.key, &x509) < 0) return base::err("the private key does not export");
  Datum pem;
  const int rc = gnutls_x509_privkey_export2_pkcs8(x509, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, &pem.d);
  gnutls_x509_privkey_deinit(x509);
  if (rc < 0) return base::err("the private key does not export");
  std::string out = pem.text();
  gnutls_memset(pem.d.data, 0, pem.d.size);
  return out;
}

}  // namespace p2p
