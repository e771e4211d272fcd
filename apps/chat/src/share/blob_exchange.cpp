#include "share/blob_exchange.h"

#include <algorithm>

#include "base/hex.h"
#include "mirvane/blob_id.h"

namespace chat {

namespace {

// Frames: a kind byte, the blob's id as its 32 bytes, then per kind
//   ask:  u64 offset                  (send it from here on)
//   part: u64 offset, u64 total, data
//   none: nothing                     (not here, or too busy to send it now)
enum Kind : uint8_t { ask = 1, part = 2, none = 3 };
constexpr size_t id_bytes = 32;
constexpr size_t head_bytes = 1 + id_bytes;

void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t get_u64(std::span<const uint8_t> in) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(in[static_cast<size_t>(i)]) << (8 * i);
  return v;
}

std::vector<uint8_t> frame(Kind kind, std::string_view id) {
  std::vector<uint8_t> out(head_bytes);
  out[0] = kind;
  const auto raw = base::from_hex<id_bytes>(id);  // ids are checked before they get here
  std::copy(raw->begin(), raw->end(), out.begin() + 1);
  return out;
}

}  // namespace

BlobExchange::BlobExchange(p2p::Endpoint& endpoint, std::shared_ptr<mirvane::blobstore::BlobStore> store, Limits limits)
    : endpoint_(endpoint), store_(std::move(store)), limits_(limits) {}

void BlobExchange::set_members(const std::vector<p2p::Ticket>& members) {
  members_ = members;
  std::vector<p2p::PublicKey> keys;
  for (const auto& t : members_) keys.push_back(t.id);
  endpoint_.listen(alpn, keys);
  std::erase_if(answers_, [&](const Answer& a) { return std::find(keys.begin(), keys.end(), a.to) == keys.end(); });
}

bool BlobExchange::want(std::string_view id) {
  if (!mirvane::blobstore::is_valid_id(id)) return false;
  if (fetching(id) || nobody_had_.contains(id) || store_->has(id)) return true;
  if (std::find(wanted_.begin(), wanted_.end(), id) != wanted_.end()) return true;
  if (wanted_.size() >= limits_.wanted_at_most) return false;
  wanted_.emplace_back(id);
  return true;
}

bool BlobExchange::fetching(std::string_view id) const {
  return fetches_.find(id) != fetches_.end() || std::find(wanted_.begin(), wanted_.end(), id) != wanted_.end();
}

std::vector<std::string> BlobExchange::take_arrived() { return std::exchange(arrived_, {}); }

std::optional<p2p::ConnectionId> BlobExchange::connection_to(const p2p::PublicKey& key) {
  if (const auto it = out_.find(key); it != out_.end() && endpoint_.is_open(it->second)) return it->second;
  const auto ticket = std::find_if(members_.begin(), members_.end(), [&](const p2p::Ticket& t) { return t.id == key; });
  if (ticket == members_.end()) return std::nullopt;
  const auto id = endpoint_.dial(*ticket, alpn);
  if (id) out_[key] = *id;
  return id;
}

bool BlobExchange::send(const p2p::PublicKey& to, std::vector<uint8_t> bytes) {
  const auto id = connection_to(to);
  return id && endpoint_.send(*id, std::make_shared<const std::vector<uint8_t>>(std::move(bytes)));
}

void BlobExchange::ask_next(const std::string& id, Fetch& f, Clock::time_point now) {
  if (f.asked) f.passed_over.insert(*f.asked);
  f.asked.reset();
  std::vector<const p2p::Ticket*> order;
  for (const auto& m : members_) order.push_back(&m);
  std::stable_partition(order.begin(), order.end(), [&](const p2p::Ticket* m) { return reachable_.contains(m->id); });
  for (const p2p::Ticket* candidate : order) {
    const p2p::Ticket& m = *candidate;
    if (m.id == endpoint_.ticket().id || f.passed_over.contains(m.id)) continue;
    std::vector<uint8_t> out = frame(ask, id);
    put_u64(out, f.bytes.size());  // from where the last one got to
    if (!send(m.id, std::move(out))) {
      f.passed_over.insert(m.id);
      continue;
    }
    f.asked = m.id;
    f.last_heard = now;
    return;
  }
}

void BlobExchange::take(const p2p::ConnectionEvent& event) {
  if (!event.end || event.incoming) return;
  for (auto it = out_.begin(); it != out_.end();) it = it->second == event.id ? out_.erase(it) : std::next(it);
}

void BlobExchange::take(const p2p::Received& r, Clock::time_point now) {
  const std::span<const uint8_t> in(r.frame);
  if (in.size() < head_bytes) return;
  const std::string id = base::to_hex(in.subspan(1, id_bytes));
  const auto rest = in.subspan(head_bytes);
  switch (in[0]) {
    case ask:
      if (rest.size() == 8) on_ask(r.peer, id, get_u64(rest), now);
      break;
    case part:
      if (rest.size() >= 16) on_part(r.peer, id, get_u64(rest), get_u64(rest.subspan(8)), rest.subspan(16), now);
      break;
    case none:
      if (const auto f = fetches_.find(id); f != fetches_.end() && f->second.asked == r.peer) {
        ask_next(f->first, f->second, now);
      }
      break;
    default: break;  // a kind this side does not know
  }
}

void BlobExchange::on_ask(const p2p::PublicKey& from, const std::string& id, uint64_t offset, Clock::time_point now) {
  const bool busy = answers_.size() >= limits_.answers_at_once;
  std::optional<std::vector<uint8_t>> bytes;
  if (!busy && mirvane::blobstore::is_valid_id(id)) bytes = store_->get(id);
  if (!bytes || offset > bytes->size()) {
    send(from, frame(none, id));
    return;
  }
  answers_.push_back({from, id, std::make_shared<const std::vector<uint8_t>>(std::move(*bytes)), offset, now});
}

void BlobExchange::on_part(const p2p::PublicKey& from, const std::string& id, uint64_t offset, uint64_t total,
                           std::span<const uint8_t> data, Clock::time_point now) {
  const auto it = fetches_.find(id);
  if (it == fetches_.end() || it->second.asked != from) return;  // not asked of them (any more)
  Fetch& f = it->second;
  const bool fits = total > 0 && total <= limits_.max_blob_bytes && (f.total == 0 || f.total == total) &&
                    offset == f.bytes.size() && data.size() <= total - offset && !data.empty();
  if (!fits) {
    // Not what was asked, or more than the store would take: this member is passed over, and
    // what came from it so far is not trusted either.
    f.bytes.clear();
    f.total = 0;
    ask_next(id, f, now);
    return;
  }
  f.total = total;
  f.last_heard = now;
  f.bytes.insert(f.bytes.end(), data.begin(), data.end());
  if (f.bytes.size() < total) return;
  if (store_->put_checked(f.bytes, id)) {
    arrived_.push_back(id);
    fetches_.erase(it);
    return;
  }
  f.bytes.clear();  // not the blob named, or the store refused it (full): from the start elsewhere
  f.total = 0;
  ask_next(id, f, now);
}

void BlobExchange::pump(Clock::time_point now) {
  for (auto it = nobody_had_.begin(); it != nobody_had_.end();) {
    if (now - it->second < limits_.retry_after) {
      ++it;
      continue;
    }
    wanted_.push_back(it->first);
    it = nobody_had_.erase(it);
  }
  while (fetches_.size() < limits_.fetches_at_once && !wanted_.empty()) {
    std::string id = std::move(wanted_.front());
    wanted_.pop_front();
    if (store_->has(id)) continue;
    auto [f, added] = fetches_.try_emplace(std::move(id));
    ask_next(f->first, f->second, now);
  }
  for (auto it = fetches_.begin(); it != fetches_.end();) {
    Fetch& f = it->second;
    if (f.asked && now - f.last_heard >= limits_.stall) ask_next(it->first, f, now);
    if (f.asked) {
      ++it;
      continue;
    }
    nobody_had_[it->first] = now;  // every member passed over: later, perhaps one has it then
    it = fetches_.erase(it);
  }
  // Parts go out while the connection takes them; the rest next time. An asker that takes
  // nothing for a while has gone, and is not waited for.
  std::erase_if(answers_, [&](const Answer& a) { return now - a.last_sent >= limits_.stall; });
  while (!answers_.empty()) {
    Answer& a = answers_.front();
    while (a.next < a.bytes->size()) {
      const size_t n = std::min<size_t>(limits_.part_bytes, a.bytes->size() - a.next);
      std::vector<uint8_t> out = frame(part, a.id);
      put_u64(out, a.next);
      put_u64(out, a.bytes->size());
      out.insert(out.end(), a.bytes->begin() + static_cast<std::ptrdiff_t>(a.next),
                 a.bytes->begin() + static_cast<std::ptrdiff_t>(a.next + n));
      if (!send(a.to, std::move(out))) return;
      a.next += n;
      a.last_sent = now;
    }
    answers_.pop_front();
  }
}

}  // namespace chat
