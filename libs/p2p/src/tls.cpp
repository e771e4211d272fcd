/*
 * Configures GnuTLS sessions for ngtcp2 with raw Ed25519 public keys as the only certificate type,
 * both ways. TlsCredential holds the local key pair and installs verify_peer, which, during the
 * handshake, takes the peer's raw key out of the session and asks the TlsPeer whether to accept
 * it. make_session needs an ngtcp2_crypto_conn_ref whose user_data is the TlsPeer; it sets that
 * reference as the session pointer, and peer_of and get_conn both find the connection through it.
 * On the server a client key is required and the ClientHello's protocol is checked before the
 * server answers.
 */
#include "tls.h"

#include <gnutls/abstract.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstring>

namespace p2p::detail {
namespace {

// TLS 1.3 only, QUIC's own ciphers and groups, raw public keys both ways, and no middlebox
// compatibility mode (QUIC forbids it).
constexpr const char* priority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE:"
    "-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK";

// Follows the session pointer set in make_session to the connection reference and then to its
// TlsPeer; a session without that pointer yields null.
TlsPeer* peer_of(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return ref ? static_cast<TlsPeer*>(ref->user_data) : nullptr;
}

// Yields a key only for a raw-key peer with exactly one key that decodes as Ed25519 with a 32-byte
// point; every other case gives nullopt. x and pub are released on all paths after init, and x is
// still null when the export never ran.
std::optional<PublicKey> proven_key(gnutls_session_t session) {
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) return std::nullopt;
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (!certs || count != 1) return std::nullopt;
  gnutls_pubkey_t pub = nullptr;
  if (gnutls_pubkey_init(&pub) < 0) return std::nullopt;
  std::optional<PublicKey> out;
  gnutls_ecc_curve_t curve;
  gnutls_datum_t x{nullptr, 0};
  if (gnutls_pubkey_import(pub, &certs[0], GNUTLS_X509_FMT_DER) >= 0 &&
      gnutls_pubkey_get_pk_algorithm(pub, nullptr) == GNUTLS_PK_EDDSA_ED25519 &&
      gnutls_pubkey_export_ecc_raw2(pub, &curve, &x, nullptr, GNUTLS_EXPORT_FLAG_NO_LZ) >= 0 &&
      curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32) {
    PublicKey key;
    std::memcpy(key.bytes.data(), x.data, 32);
    out = key;
  }
  gnutls_free(x.data);
  gnutls_pubkey_deinit(pub);
  return out;
}

// Returns -1, failing the handshake, when there is no TlsPeer or no provable key; otherwise the
// TlsPeer's verdict decides, given whatever selected_alpn reports at this point, possibly empty.
int verify_peer(gnutls_session_t session) {
  TlsPeer* peer = peer_of(session);
  const auto key = proven_key(session);
  if (!peer || !key) return -1;
  return peer->accept_peer_key(*key, selected_alpn(session)) ? 0 : -1;
}

// ALPN "mandatory" still lets a ClientHello without any protocol through: refuse it here,
// before the server says anything about itself.
int check_client_hello(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  // Returning GNUTLS_E_NO_APPLICATION_PROTOCOL ends the handshake with that error; an empty
  // protocol counts as one not served.
  TlsPeer* peer = peer_of(session);
  const std::string alpn = selected_alpn(session);
  if (!peer || alpn.empty() || !peer->serves(alpn)) return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  return 0;
}

// SubjectPublicKeyInfo PEM of a bare Ed25519 public key.
base::Result<std::string> public_pem(const PublicKey& key) {
  // Imports the 32 bytes as an Ed25519 point and exports SubjectPublicKeyInfo PEM; pub is freed
  // before ok is tested, so both outcomes release it.
  gnutls_pubkey_t pub = nullptr;
  if (gnutls_pubkey_init(&pub) < 0) return base::err("no public key");
  gnutls_datum_t x{const_cast<unsigned char*>(key.bytes.data()), 32};
  gnutls_datum_t pem{nullptr, 0};
  const bool ok = gnutls_pubkey_import_ecc_raw(pub, GNUTLS_ECC_CURVE_ED25519, &x, nullptr) >= 0 &&
                  gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_PEM, &pem) >= 0;
  gnutls_pubkey_deinit(pub);
  if (!ok) return base::err("the public key does not export");
  std::string out(reinterpret_cast<const char*>(pem.data), pem.size);
  gnutls_free(pem.data);
  return out;
}

// ngtcp2's way back from a crypto reference to its connection; it takes user_data to be a TlsPeer,
// as make_session's caller must arrange.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<TlsPeer*>(ref->user_data)->quic(); }

}  // namespace

// The verify function is installed before the signer check, so a credential that shows no key
// still vets the peer. With shown set, the credential shows that key while signing with signer's
// private key. The private PEM text is wiped right after GnuTLS takes the key, whether or not that
// worked.
base::Result<std::shared_ptr<TlsCredential>> TlsCredential::create(const SecretKey* signer, const PublicKey* shown) {
  auto out = std::shared_ptr<TlsCredential>(new TlsCredential);
  if (gnutls_certificate_allocate_credentials(&out->cred_) < 0) return base::err("no TLS credential");
  gnutls_certificate_set_verify_function(out->cred_, verify_peer);
  if (!signer) return out;
  auto spki = public_pem(shown ? *shown : signer->public_key());
  auto pkcs8 = signer->private_pem();
  if (!spki || !pkcs8) return base::err(!spki ? spki.error() : pkcs8.error());
  gnutls_datum_t spki_d{reinterpret_cast<unsigned char*>(spki->data()), static_cast<unsigned>(spki->size())};
  gnutls_datum_t key_d{reinterpret_cast<unsigned char*>(pkcs8->data()), static_cast<unsigned>(pkcs8->size())};
  const int rc = gnutls_certificate_set_rawpk_key_mem(out->cred_, &spki_d, &key_d, GNUTLS_X509_FMT_PEM, nullptr, 0,
                                                      nullptr, 0, 0);
  gnutls_memset(pkcs8->data(), 0, pkcs8->size());
  if (rc < 0) return base::err(std::string("the TLS credential refuses the key: ") + gnutls_strerror(rc));
  return out;
}

TlsCredential::~TlsCredential() {
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

// Every failure after gnutls_init frees the session through fail, so the caller owns a session
// only when one is returned.
base::Result<gnutls_session_t> make_session(bool server, const TlsCredential& cred, const std::vector<std::string>& alpns,
                                            void* ref) {
  gnutls_session_t s = nullptr;
  // No tickets and no early data: resuming would skip the proof of the key.
  const unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_TICKETS;
  if (gnutls_init(&s, flags) < 0) return base::err("no TLS session");
  auto fail = [&](const char* what) {
    gnutls_deinit(s);
    return base::err(what);
  };
  if (gnutls_priority_set_direct(s, priority, nullptr) < 0) return fail("the TLS priorities do not apply");
  const int rc = server ? ngtcp2_crypto_gnutls_configure_server_session(s) : ngtcp2_crypto_gnutls_configure_client_session(s);
  if (rc != 0) return fail("QUIC does not bind to the TLS session");
  if (gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred.get()) < 0) return fail("the TLS credential does not apply");
  if (server) {
    // The server demands a client key, so a client that shows none fails the handshake; the hook
    // runs after the ClientHello is processed, when the chosen protocol can be read.
    gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
    gnutls_handshake_set_hook_function(s, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, check_client_hello);
  }
  // With an empty list no ALPN is set at all; on a server, check_client_hello then refuses every
  // client, since no protocol can be selected.
  if (!alpns.empty()) {
    std::vector<gnutls_datum_t> protos;
    for (const std::string& a : alpns) {
      protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
    }
    if (gnutls_alpn_set_protocols(s, protos.data(), static_cast<unsigned>(protos.size()), GNUTLS_ALPN_MANDATORY) < 0) {
      return fail("the protocol names do not apply");
    }
  }
  // GnuTLS keeps only this pointer, so the reference has to outlive the session.
  auto* conn_ref = static_cast<ngtcp2_crypto_conn_ref*>(ref);
  conn_ref->get_conn = get_conn;
  gnutls_session_set_ptr(s, conn_ref);
  return s;
}

// Empty both when no protocol was agreed and when the query fails.
std::string selected_alpn(gnutls_session_t session) {
  gnutls_datum_t proto{nullptr, 0};
  if (gnutls_alpn_get_selected_protocol(session, &proto) < 0 || !proto.data) return {};
  return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
}

}  // namespace p2p::detail
