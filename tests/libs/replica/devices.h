#pragma once
// Devices on 127.0.0.1 for the replication tests, and pumping them until something holds.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "replica/replicator.h"

namespace replica_test {

using namespace std::chrono_literals;
using crdt::Document;

// A device: its key, an endpoint on 127.0.0.1, a document and what keeps it in step.
struct Device {
  p2p::SecretKey key = *p2p::SecretKey::generate();
  std::unique_ptr<p2p::Endpoint> endpoint;
  Document doc;
  std::unique_ptr<replica::Replicator> replicator;

  Device() { go_online(); }
  // Online at `port` (any when 0): a restart comes back where it was.
  void go_online(uint16_t port = 0) {
    auto made = p2p::Endpoint::create(key, {.port = port});
    ASSERT_TRUE(made) << made.error();
    endpoint = std::move(made).value();
    replicator = std::make_unique<replica::Replicator>(*endpoint, replica::Options{.retry = 50ms, .redial_first = 20ms});
  }
  void go_offline() {
    replicator.reset();
    endpoint.reset();
  }
  const p2p::Ticket& ticket() const { return endpoint->ticket(); }
  void write(const std::string& field, int64_t value) {
    auto tx = doc.transaction();
    ASSERT_TRUE(tx.put(crdt::root, field, value));
  }
  std::optional<int64_t> read(const std::string& field) const {
    const auto v = doc.get(crdt::root, field);
    if (!v) return std::nullopt;
    return std::get<int64_t>(v->scalar);
  }
};

inline void members(std::initializer_list<Device*> devices) {
  std::vector<p2p::Ticket> tickets;
  for (Device* d : devices) tickets.push_back(d->ticket());
  for (Device* d : devices) d->replicator->set_members(tickets);
}

// Pumps every device until `done` holds, for up to five seconds.
template <class Done>
bool pump_until(std::initializer_list<Device*> devices, Done done) {
  const auto until = replica::Clock::now() + 5s;
  while (replica::Clock::now() < until) {
    for (Device* d : devices) {
      if (d->replicator) d->replicator->pump(d->doc);
    }
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

}  // namespace replica_test
