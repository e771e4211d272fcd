// Datagrams from anyone, straight into a listening endpoint: nothing it receives may crash
// it, leak, or leave it holding more connections than its bounds.

#include <cstddef>
#include <cstdint>
#include <span>

#include "p2p/endpoint.h"

namespace {

p2p::Endpoint& listener() {
  static auto* endpoint = [] {
    auto key = p2p::SecretKey::generate();
    auto peer = p2p::SecretKey::generate();
    if (!key || !peer) __builtin_trap();
    p2p::EndpointOptions o;
    o.max_connections = 16;
    o.max_handshakes = 4;
    auto e = p2p::Endpoint::create(*key, o);
    if (!e) __builtin_trap();
    (*e)->listen("ruvo-chat-media/0", {peer->public_key()});
    return e->release();
  }();
  return *endpoint;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  p2p::Endpoint& e = listener();
  e.inject(std::span(data, size));
  if (e.stats().connections > 16) __builtin_trap();
  (void)e.events();
  return 0;
}
