/*
 * Tests the video stream path from VideoStreamSender to VideoStreamReceiver at 1280 × 960. Screen
 * holds both ends and a clock that advances 100 ms per picture. next offers a moving test picture
 * and returns its chunks, and deliver pushes chunks into the receiver and collects the frames it
 * finishes. The tests cover the size and quality of arriving pictures, pacing and size errors at
 * the sender, chunk splitting and reordering, refusal of malformed chunks, and the wait for a key
 * frame after a loss.
 */
#include "ruvo_callstream/video_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pictures.h"

namespace ruvo_callstream {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

struct Screen {
  std::unique_ptr<VideoStreamSender> sender = VideoStreamSender::create(1280, 960).value();
  std::unique_ptr<VideoStreamReceiver> receiver = VideoStreamReceiver::create().value();
  Clock::time_point now = Clock::now();
  uint32_t t = 0;

  // The chunks of the next picture, a frame period after the last.
  std::vector<Bytes> next() {
    // Spacing offers 100 ms apart keeps them at ten a second, so each offer is expected to yield
    // chunks rather than Pacing.
    now += 100ms;
    Offer o = sender->offer_frame(test_picture(1280, 960, t++), now);
    auto* send = std::get_if<SendChunks>(&o);
    EXPECT_TRUE(send);
    return send ? send->chunks : std::vector<Bytes>{};
  }
  std::vector<VideoFrame> deliver(const std::vector<Bytes>& chunks) {
    std::vector<VideoFrame> out;
    for (const Bytes& c : chunks) {
      for (VideoFrame& f : receiver->push(c)) out.push_back(std::move(f));
    }
    return out;
  }
};

TEST(VideoStream, ScreenPicturesArriveWholeAtTheirSize) {
  Screen s;
  for (int i = 0; i < 3; ++i) {
    const auto frames = s.deliver(s.next());
    ASSERT_EQ(frames.size(), 1u) << "picture " << i;
    EXPECT_EQ(frames[0].width, 1280u);
    EXPECT_EQ(frames[0].height, 960u);
    if (i == 0) {
      EXPECT_LT(mean_error(frames[0].rgba, test_picture(1280, 960, 0)), 8.0);
    }
  }
}

TEST(VideoStream, TheSenderKeepsToTenPicturesASecondAndReportsBadPictures) {
  Screen s;
  s.next();
  // An offer 50 ms after the last picture is too soon and gets Pacing instead of chunks.
  EXPECT_TRUE(std::holds_alternative<Pacing>(s.sender->offer_frame(test_picture(1280, 960, 1), s.now + 50ms)));
  // At 150 ms the pace is met, so the error can only come from the 640 × 480 buffer not matching
  // 1280 × 960.
  auto wrong = s.sender->offer_frame(Bytes(640 * 480 * 4), s.now + 150ms);
  ASSERT_TRUE(std::holds_alternative<FrameError>(wrong));
  EXPECT_NE(std::get<FrameError>(wrong).text.find("bytes"), std::string::npos);
}

TEST(VideoStream, ChunksAreCutAndPutBackInAnyOrder) {
  Bytes au(150 * 1024);
  for (size_t i = 0; i < au.size(); ++i) au[i] = uint8_t(i * 7);
  // 150 KiB split into max_chunk_data pieces makes three chunks, two full and one holding the
  // remainder, each with a header in front.
  const auto chunks = cut_into_chunks(9, au);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].size(), chunk_header_size + max_chunk_data);
  EXPECT_EQ(chunks[2].size(), chunk_header_size + au.size() - 2 * max_chunk_data);
  // Reassembly is checked through a real picture: out of order, it still decodes.
  Screen s;
  auto key = s.next();
  // Reverses the chunk order; the picture must still come out once.
  std::reverse(key.begin(), key.end());
  EXPECT_EQ(s.deliver(key).size(), 1u);
}

TEST(VideoStream, ChunksThatDisagreeWithThemselvesOrTheirFrameAreIgnored) {
  Screen s;
  const auto key = s.next();
  ASSERT_GE(key.size(), 1u);
  // Overwrites bytes, little-endian, at offset at in a copy of the first chunk. The cases use the
  // tag at 0, the index at 5 (2 bytes), the count at 7 (2 bytes) and the length at 9 (4 bytes).
  auto with = [&](size_t at, uint64_t v, int bytes) {
    Bytes c = key[0];
    for (int i = 0; i < bytes; ++i) c[at + size_t(i)] = uint8_t(v >> (8 * i));
    return c;
  };
  Bytes longer = key[0];
  longer.push_back(0);
  // Count 65 is one above the cap, and the length cap is 64 × 60 KiB. Count 9 disagrees with the
  // length this chunk carries, and longer adds one byte beyond what its header declares.
  const std::vector<std::pair<std::string, Bytes>> hostile = {
      {"empty", {}},
      {"short header", Bytes(key[0].begin(), key[0].begin() + 12)},
      {"wrong tag", with(0, 0x00, 1)},
      {"index out of range", with(5, 70, 2)},
      {"count of zero", with(7, 0, 2)},
      {"count above the cap", with(7, 65, 2)},
      {"count that does not fit the length", with(7, 9, 2)},
      {"length of zero", with(9, 0, 4)},
      {"length beyond the cap", with(9, 64 * 60 * 1024 + 1, 4)},
      {"a byte too many", longer},
  };
  for (const auto& [name, chunk] : hostile) {
    EXPECT_TRUE(s.receiver->push(chunk).empty()) << name;
  }
  // None of it got in the way of the real frame.
  EXPECT_EQ(s.deliver(key).size(), 1u);
}

TEST(VideoStream, AfterALostPictureTheStreamWaitsForAKeyFrame) {
  // Covers both ways picture 1 can go missing: it never arrives, or it starts and never finishes.
  for (const bool never_completes : {true, false}) {
    SCOPED_TRACE(never_completes ? "a picture that never completes" : "a picture that never arrives");
    Screen s;
    EXPECT_EQ(s.deliver(s.next()).size(), 1u);
    s.next();  // picture 1 is lost on the way
    if (never_completes) {
      // In its place, the first half of a two-chunk picture 1; picture 2 then ends it.
      EXPECT_TRUE(s.receiver->push(cut_into_chunks(1, Bytes(max_chunk_data + 10))[0]).empty());
    }
    EXPECT_TRUE(s.deliver(s.next()).empty());  // picture 2 refers to picture 1
    EXPECT_TRUE(s.receiver->waiting_for_key_frame());
    s.sender->request_key_frame();
    EXPECT_EQ(s.deliver(s.next()).size(), 1u);
    EXPECT_FALSE(s.receiver->waiting_for_key_frame());
  }
}

}  // namespace
}  // namespace ruvo_callstream
