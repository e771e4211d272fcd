// Length-prefixed frames on a stream: the reader however the bytes are cut, the writer as the
// QUIC stack drives it, and the budget the two share.

#include "p2p/framing.h"

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>

namespace p2p {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes prefix(uint32_t n) { return {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)}; }

Bytes encode(const std::vector<Bytes>& frames) {
  Bytes out;
  for (const auto& f : frames) {
    const Bytes p = prefix(static_cast<uint32_t>(f.size()));
    out.insert(out.end(), p.begin(), p.end());
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

// Empty frames first, last, in a row and between others; a payload longer than 255 so
// that more than one prefix byte is set.
std::vector<Bytes> sample_frames() {
  Bytes big(300);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
  return {{}, bytes_of("abc"), {}, {}, bytes_of("x"), big, {}, bytes_of("tail"), {}};
}

std::vector<Bytes> non_empty(const std::vector<Bytes>& frames) {
  std::vector<Bytes> out;
  for (const auto& f : frames) {
    if (!f.empty()) out.push_back(f);
  }
  return out;
}

struct Received {
  std::vector<Bytes> frames;
  size_t credit = 0;
};

void feed_and_drain(FrameReader& r, std::span<const uint8_t> bytes, Received& got) {
  ASSERT_TRUE(r.feed(bytes)) << r.error();
  while (auto f = r.next()) got.frames.push_back(std::move(*f));
  got.credit += r.take_credit();
}

TEST(FrameReader, SameFramesWhereverTheStreamIsCut) {
  const auto frames = sample_frames();
  const Bytes stream = encode(frames);
  const std::span<const uint8_t> all(stream);
  for (size_t i = 0; i <= stream.size(); ++i) {
    for (size_t j = i; j <= stream.size(); ++j) {
      FrameReader r(4096, 4096);
      Received got;
      feed_and_drain(r, all.subspan(0, i), got);
      feed_and_drain(r, all.subspan(i, j - i), got);
      feed_and_drain(r, all.subspan(j), got);
      ASSERT_EQ(got.frames, non_empty(frames)) << i << " " << j;
      ASSERT_EQ(got.credit, stream.size()) << i << " " << j;
      ASSERT_TRUE(r.finish()) << r.error();
    }
  }
}

TEST(FrameReader, OneByteAtATime) {
  const auto frames = sample_frames();
  const Bytes stream = encode(frames);
  FrameReader r(4096, 4096);
  Received got;
  for (uint8_t b : stream) feed_and_drain(r, std::span(&b, 1), got);
  EXPECT_EQ(got.frames, non_empty(frames));
  EXPECT_EQ(got.credit, stream.size());
  EXPECT_TRUE(r.finish()) << r.error();
}

TEST(FrameReader, CreditOnlyForWhatWasTaken) {
  FrameReader r(4096, 4096);
  const Bytes stream = encode({{}, bytes_of("ab"), {}, bytes_of("cde")});
  ASSERT_TRUE(r.feed(stream));
  EXPECT_EQ(r.take_credit(), 4u);  // the leading empty frame, as soon as it arrived
  EXPECT_EQ(r.next(), bytes_of("ab"));
  EXPECT_EQ(r.take_credit(), 6u + 4u);  // and the empty frame behind it
  EXPECT_EQ(r.take_credit(), 0u);
  EXPECT_EQ(r.next(), bytes_of("cde"));
  EXPECT_EQ(r.next(), std::nullopt);
  EXPECT_EQ(r.take_credit(), 7u);
  EXPECT_EQ(r.buffered(), 0u);
}

TEST(FrameReader, LengthLimit) {
  constexpr uint32_t max = 2'097'431;
  {
    FrameReader r(max, max + 8);
    Bytes stream = prefix(max);
    stream.resize(stream.size() + max, 0x5a);
    ASSERT_TRUE(r.feed(stream)) << r.error();
    auto f = r.next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->size(), max);
    EXPECT_TRUE(r.finish());
  }
  // Refused on the prefix alone: nothing sized by the announced length exists yet.
  for (uint32_t len : {max + 1, 0xFFFFFFFFu}) {
    FrameReader r(max, max + 8);
    EXPECT_FALSE(r.feed(prefix(len)));
    EXPECT_EQ(r.error(), "frame too large: " + std::to_string(len));
    EXPECT_EQ(r.next(), std::nullopt);
    EXPECT_FALSE(r.feed(bytes_of("more")));
    EXPECT_FALSE(r.finish());
  }
}

// The fault is found as soon as its prefix is whole; the frame before it still arrives.
TEST(FrameReader, OversizedFrameBehindAnUntakenOneEndsTheStream) {
  FrameReader r(16, 4096);
  ASSERT_TRUE(r.feed(encode({bytes_of("waiting")})));
  const Bytes p = prefix(17);
  ASSERT_TRUE(r.feed(std::span(p).first(3)));
  EXPECT_FALSE(r.feed(std::span(p).last(1)));
  EXPECT_EQ(r.error(), "frame too large: 17");
  EXPECT_FALSE(r.feed(bytes_of("more")));
  EXPECT_EQ(r.next(), bytes_of("waiting"));
  EXPECT_EQ(r.next(), std::nullopt);
  EXPECT_FALSE(r.finish());
}

TEST(FrameReader, StreamEndingInsideAFrame) {
  const Bytes stream = encode({bytes_of("first"), bytes_of("second")});
  const size_t second = 4 + 5;
  for (size_t end : {second + 1, second + 3, second + 4, second + 9}) {
    FrameReader r(4096, 4096);
    ASSERT_TRUE(r.feed(std::span(stream).first(end)));
    EXPECT_EQ(r.next(), bytes_of("first"));
    EXPECT_EQ(r.next(), std::nullopt);
    EXPECT_FALSE(r.finish()) << end;
    EXPECT_EQ(r.error(), "stream ended inside a frame");
  }
}

TEST(FrameReader, StreamMayEndBeforeWholeFramesAreTaken) {
  FrameReader r(4096, 4096);
  ASSERT_TRUE(r.feed(encode({bytes_of("a"), bytes_of("b")})));
  EXPECT_TRUE(r.finish()) << r.error();
  EXPECT_EQ(r.next(), bytes_of("a"));
  EXPECT_EQ(r.next(), bytes_of("b"));
}

TEST(FrameReader, PeerPastItsCreditIsRefused) {
  FrameReader r(4096, 20);
  const Bytes ten = encode({bytes_of("123456")});
  ASSERT_TRUE(r.feed(ten));
  ASSERT_TRUE(r.feed(ten));  // exactly the limit
  EXPECT_EQ(r.next(), bytes_of("123456"));
  ASSERT_TRUE(r.feed(ten));  // room again once a frame was taken
  EXPECT_FALSE(r.feed(bytes_of("x")));
  EXPECT_EQ(r.error(), "peer sent past its credit");
  // A frame bigger than the credit can never complete, whatever its announced length.
  FrameReader partial(4096, 20);
  Bytes big = prefix(100);
  big.resize(20);
  ASSERT_TRUE(partial.feed(big));
  EXPECT_FALSE(partial.feed(bytes_of("y")));
}

Bytes gather(const FrameWriter& w, size_t max_chunks) {
  std::vector<Chunk> chunks(max_chunks);
  const size_t n = w.unsent(chunks);
  EXPECT_LE(n, max_chunks);
  Bytes out;
  for (size_t i = 0; i < n; ++i) {
    EXPECT_GT(chunks[i].len, 0u);
    out.insert(out.end(), chunks[i].data, chunks[i].data + chunks[i].len);
  }
  return out;
}

std::shared_ptr<const Bytes> shared(Bytes b) { return std::make_shared<const Bytes>(std::move(b)); }

TEST(FrameWriter, UnsentBytesAreThePrefixedFrames) {
  const auto frames = sample_frames();
  const Bytes stream = encode(frames);
  for (size_t at = 0; at <= stream.size(); ++at) {
    FrameWriter w(std::make_shared<FrameBudget>(100, 1 << 20));
    for (const auto& f : frames) w.push(shared(f));
    ASSERT_EQ(w.stream_end(), stream.size());
    w.sent(at);
    EXPECT_EQ(gather(w, 64), Bytes(stream.begin() + at, stream.end())) << at;
    EXPECT_EQ(w.has_unsent(), at < stream.size());
  }
}

// The stack takes as many chunks as it can and sends some prefix of them, often cutting a
// prefix or a payload in two.
TEST(FrameWriter, PartialSendsCarryOnWhereTheyStopped) {
  const auto frames = sample_frames();
  const Bytes stream = encode(frames);
  for (size_t max_chunks : {1, 2, 3, 7}) {
    for (size_t step : {1, 2, 3, 5, 13, 1000}) {
      FrameWriter w(std::make_shared<FrameBudget>(100, 1 << 20));
      for (const auto& f : frames) w.push(shared(f));
      Bytes sent;
      while (w.has_unsent()) {
        const Bytes offered = gather(w, max_chunks);
        ASSERT_FALSE(offered.empty());
        const size_t n = std::min(step, offered.size());
        sent.insert(sent.end(), offered.begin(), offered.begin() + n);
        w.sent(n);
      }
      EXPECT_EQ(sent, stream) << max_chunks << " " << step;
      w.sent(5);  // past the end: nothing more to send
      EXPECT_EQ(gather(w, 4), Bytes{});
    }
  }
}

TEST(FrameWriter, AcknowledgedFramesAreFreedAndTheirBudgetReturned) {
  auto budget = std::make_shared<FrameBudget>(10, 1000);
  FrameWriter w(budget);
  std::weak_ptr<const Bytes> held[3];
  const Bytes payloads[3] = {bytes_of("hello"), {}, Bytes(300, 7)};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(budget->try_reserve(FrameWriter::wire_size(payloads[i].size())));
    auto p = shared(payloads[i]);
    held[i] = p;
    w.push(std::move(p));
  }
  EXPECT_EQ(budget->frames(), 3u);
  EXPECT_EQ(budget->bytes(), 9u + 4u + 304u);
  w.sent(w.stream_end());

  w.acked(8);  // inside the first frame: it may still be resent from
  EXPECT_FALSE(held[0].expired());
  EXPECT_EQ(budget->frames(), 3u);

  w.acked(9);
  EXPECT_TRUE(held[0].expired());
  EXPECT_EQ(budget->frames(), 2u);
  EXPECT_EQ(budget->bytes(), 4u + 304u);

  w.acked(4);  // late and out of order: changes nothing
  EXPECT_EQ(budget->frames(), 2u);

  w.acked(13 + 303);
  EXPECT_TRUE(held[1].expired());
  EXPECT_FALSE(held[2].expired());
  EXPECT_FALSE(w.all_acked());

  w.acked(w.stream_end());
  EXPECT_TRUE(held[2].expired());
  EXPECT_TRUE(w.all_acked());
  EXPECT_EQ(budget->frames(), 0u);
  EXPECT_EQ(budget->bytes(), 0u);
}

TEST(FrameWriter, DroppingTheWriterReturnsItsBudget) {
  auto budget = std::make_shared<FrameBudget>(10, 1000);
  {
    FrameWriter w(budget);
    for (size_t n : {3, 0, 40}) {
      ASSERT_TRUE(budget->try_reserve(FrameWriter::wire_size(n)));
      w.push(shared(Bytes(n, 1)));
    }
    w.sent(20);
    w.acked(7);
    EXPECT_EQ(budget->frames(), 2u);
  }
  EXPECT_EQ(budget->frames(), 0u);
  EXPECT_EQ(budget->bytes(), 0u);
}

TEST(FrameBudget, Limits) {
  FrameBudget b(2, 100);
  EXPECT_TRUE(b.try_reserve(40));
  EXPECT_TRUE(b.try_reserve(40));
  EXPECT_FALSE(b.try_reserve(1));  // no third frame
  EXPECT_EQ(b.frames(), 2u);
  EXPECT_EQ(b.bytes(), 80u);
  b.release(40);
  EXPECT_FALSE(b.try_reserve(61));  // no room for the bytes; the frame slot is not kept
  EXPECT_EQ(b.frames(), 1u);
  EXPECT_EQ(b.bytes(), 40u);
  EXPECT_TRUE(b.try_reserve(60));
  EXPECT_EQ(b.bytes(), 100u);
  b.release(60);
  b.release(40);
  EXPECT_EQ(b.frames(), 0u);
  EXPECT_EQ(b.bytes(), 0u);
  EXPECT_FALSE(b.try_reserve(101));
  EXPECT_FALSE(b.try_reserve(SIZE_MAX));
  EXPECT_EQ(b.frames(), 0u);
}

// Both threads contend for the last frame slot and the last bytes; a check-then-add
// budget lets both in sooner or later. The loops are long enough for that to show.
TEST(FrameBudget, TwoThreadsNeverExceedIt) {
  struct Limits {
    size_t frames, bytes, each;
  };
  for (const auto& l : {Limits{1, 1000, 1}, Limits{1000, 10, 6}}) {
    FrameBudget b(l.frames, l.bytes);
    std::atomic<bool> exceeded{false};
    std::latch start(2);
    auto work = [&] {
      start.arrive_and_wait();
      for (int i = 0; i < 500'000; ++i) {
        if (!b.try_reserve(l.each)) continue;
        if (b.frames() > l.frames || b.bytes() > l.bytes) exceeded = true;
        b.release(l.each);
      }
    };
    std::thread other(work);
    work();
    other.join();
    EXPECT_FALSE(exceeded) << l.frames << " frames, " << l.bytes << " bytes";
    EXPECT_EQ(b.frames(), 0u);
    EXPECT_EQ(b.bytes(), 0u);
  }
}

}  // namespace
}  // namespace p2p
