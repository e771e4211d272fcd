#pragma once
// TLS 1.3 for QUIC with raw public keys (RFC 7250): each side shows its Ed25519 key and proves
// it holds the private half; the connection decides whether that key may go on.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "p2p/keys.h"

namespace p2p::detail {

// What the TLS layer asks of the connection it runs for. The GnuTLS session's pointer is the
// QUIC stack's connection reference, whose user data points here.
class TlsPeer {
 public:
  virtual ~TlsPeer() = default;
  virtual ngtcp2_conn* quic() = 0;
  // The key the peer has just proved, and the protocol chosen; false aborts the handshake.
  virtual bool accept_peer_key(const PublicKey& key, std::string_view alpn) = 0;
  // Server side, right after the ClientHello: whether the protocol it chose is one we serve.
  virtual bool serves(std::string_view alpn) = 0;
};

class TlsCredential {
 public:
  // The credential that signs with `signer` and shows its public key, or `shown` in tests of
  // an impostor. Without a signer, nothing is shown.
  static base::Result<std::shared_ptr<TlsCredential>> create(const SecretKey* signer, const PublicKey* shown = nullptr);
  ~TlsCredential();
  gnutls_certificate_credentials_t get() const { return cred_; }

 private:
  gnutls_certificate_credentials_t cred_ = nullptr;
};

// A session bound to `ref` (whose user_data is a TlsPeer). The client offers `alpns` (none in
// tests of a client that offers nothing); the server serves whichever of them it is asked for.
base::Result<gnutls_session_t> make_session(bool server, const TlsCredential& cred, const std::vector<std::string>& alpns,
                                            void* ref);

// The protocol the handshake settled on, or empty.
std::string selected_alpn(gnutls_session_t session);

}  // namespace p2p::detail
