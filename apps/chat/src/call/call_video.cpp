#include "call/call_video.h"

#include <algorithm>

#include "media/voice_codec.h"

namespace chat {

using namespace std::chrono_literals;

namespace {
constexpr auto camera_period = 33ms;
constexpr size_t kept_timings = 512;
// A request or the key frame it brought can be lost too: ask again after this long.
constexpr auto ask_again_after = 300ms;
// However many ask, a key frame costs several ordinary ones: at most one this often.
constexpr auto key_frames_at_most_every = 250ms;

void keep_timing(std::vector<double>& v, std::chrono::steady_clock::duration d) {
  if (v.size() >= kept_timings) v.erase(v.begin());
  v.push_back(std::chrono::duration<double, std::milli>(d).count());
}
}  // namespace

bool CallVideo::Wanted::operator==(const Wanted& o) const {
  return in_call == o.in_call && camera == o.camera && screen == o.screen && self.id == o.self.id && self.aliases == o.self.aliases &&
         people == o.people;
}

CallVideo::CallVideo(MediaTransport& transport, Options options)
    : transport_(transport), o_(std::move(options)) {
  loop_.start("ruvo-pictures", o_.tick, [this](const Wanted& w, Clock::time_point now) { step(w, now); }, [this] { return active_; },
              [this] { stop_all(); });
}

CallVideo::~CallVideo() { loop_.stop(); }

void CallVideo::want(Wanted wanted) { loop_.want(std::move(wanted)); }

uint64_t CallVideo::serial() const {
  std::lock_guard lock(m_);
  return serial_;
}

CallVideo::Pictures CallVideo::pictures() const {
  std::lock_guard lock(m_);
  return pictures_;
}

std::optional<std::string> CallVideo::status() const {
  std::lock_guard lock(m_);
  return status_;
}

std::optional<std::string> CallVideo::take_screen_stopped() {
  std::lock_guard lock(m_);
  return std::exchange(screen_stopped_, std::nullopt);
}

CallVideo::Stats CallVideo::stats() const {
  std::lock_guard lock(m_);
  return stats_;
}

void CallVideo::stop_all() {
  camera_.close();
  encoder_.reset();
  screen_.close();
  screen_sender_.reset();
  screen_source_.reset();
  screen_failed_ = false;
  senders_.clear();
  people_.clear();
  active_ = false;
  std::lock_guard lock(m_);
  const bool had = pictures_.preview || !pictures_.cameras.empty() || !pictures_.screens.empty() || status_;
  pictures_ = {};
  status_.reset();
  if (had) ++serial_;
}

void CallVideo::changed() {
  if (o_.wake) o_.wake();
}

void CallVideo::step(const Wanted& w, Clock::time_point now) {
  if (!w.in_call) {
    stop_all();
    changed();
    return;
  }
  if (!active_) {
    active_ = true;
    camera_index_ = 0;  // a new stream: the others start their decoders again
    screen_index_ = 0;
  }
  if (w.people != people_) {
    // Someone new sees nothing until a key frame: they get one now, not in two seconds.
    const bool someone_new = std::any_of(w.people.begin(), w.people.end(), [&](const std::string& p) {
      return std::find(people_.begin(), people_.end(), p) == people_.end();
    });
    if (someone_new && encoder_) encoder_->request_key_frame();
    if (someone_new && screen_sender_) screen_sender_->request_key_frame();
    people_ = w.people;
    std::erase_if(senders_, [&](const auto& e) { return !std::count(people_.begin(), people_.end(), e.first); });
    std::lock_guard lock(m_);
    const auto gone = [&](const auto& e) { return !std::count(people_.begin(), people_.end(), e.first); };
    if (std::erase_if(pictures_.cameras, gone) + std::erase_if(pictures_.screens, gone) > 0) ++serial_;
  }
  keep_camera(w, now);
  keep_screen(w, now);
  keep_rate(now);
  {
    // A camera that fails is said until it works or is no longer wanted.
    std::lock_guard lock(m_);
    auto now_status = camera_.status;
    if (now_status != status_) {
      status_ = std::move(now_status);
      ++serial_;
    }
  }
  receive(w, now);
}

void CallVideo::keep_screen(const Wanted& w, Clock::time_point now) {
  if (w.screen != screen_source_) {
    // Another presentation, or none: whatever stopped the last one no longer stands.
    screen_.close();
    screen_sender_.reset();
    screen_source_ = w.screen;
    screen_failed_ = false;
  }
  if (!w.screen || screen_failed_) return;
  if (screen_.keep([&] { return start_video_capture(*w.screen, screen_width, screen_height); }, now)) {
    if (o_.opened) o_.opened(screen_.name, screen_.open->pipeline());
    auto sender = ruvo_callstream::VideoStreamSender::create(screen_width, screen_height);
    screen_sender_ = sender ? std::move(*sender) : nullptr;
    share_applied_.reset();
  }
  // Unlike a camera, a screen is not tried again: the desktop ended its stream (the window
  // shown was closed, the person stopped it there), and a stream that is gone keeps a new
  // capture waiting half a minute for it, and every picture of the call with it.
  if (screen_.failure) {
    stop_presenting(*screen_.failure);
    return;
  }
  if (!screen_.open || !screen_sender_) return;
  auto rgba = pull_latest_frame(*screen_.open);
  if (!rgba || too_far_behind(transport_.sending(), sending_bps())) return;
  const auto started = Clock::now();
  ruvo_callstream::Offer offer = screen_sender_->offer_frame(*rgba, now);
  const auto took = Clock::now() - started;
  if (auto* error = std::get_if<ruvo_callstream::FrameError>(&offer)) {
    stop_presenting(error->text);
    return;
  }
  auto* send = std::get_if<ruvo_callstream::SendChunks>(&offer);
  if (!send) return;
  for (std::vector<uint8_t>& chunk : send->chunks) {
    const uint64_t index = screen_index_++;
    (void)transport_.send(MediaPacket{w.self.id, std::move(chunk), index * camera_period, index, MediaKind::Screen});
  }
  std::lock_guard lock(m_);
  ++stats_.screen_sent;
  keep_timing(stats_.screen_encode_ms, took);
}

void CallVideo::stop_presenting(std::string why) {
  screen_failed_ = true;
  screen_.close();
  screen_sender_.reset();
  {
    std::lock_guard lock(m_);
    screen_stopped_ = std::move(why);
  }
  changed();
}

// The pictures send what the path carries: both encoders follow the share the transport's
// figures allow, and a new encoder starts at it.
void CallVideo::keep_rate(Clock::time_point now) {
  if (!encoder_ && !screen_sender_) return;
  if (rate_.due(now)) rate_.update(transport_.sending(), sending_bps(), now);
  const double share = rate_.share();
  if (share_applied_ == share) return;
  share_applied_ = share;
  if (encoder_) encoder_->set_bitrate(static_cast<uint32_t>(o_.camera_bitrate * share));
  if (screen_sender_) screen_sender_->set_bitrate(static_cast<uint32_t>(ruvo_callstream::screen_bitrate * share));
  std::lock_guard lock(m_);
  stats_.rate_share = share;
}

// What this side sends now, as its encoders were told.
uint64_t CallVideo::sending_bps() const {
  const uint64_t best = (encoder_ ? o_.camera_bitrate : 0) + (screen_sender_ ? ruvo_callstream::screen_bitrate : 0);
  return uint64_t{voice_bitrate} + static_cast<uint64_t>(rate_.share() * static_cast<double>(best));
}

void CallVideo::keep_camera(const Wanted& w, Clock::time_point now) {
  if (!w.camera) {
    const bool had = camera_.open != nullptr || camera_.status;
    camera_.close();
    encoder_.reset();
    std::lock_guard lock(m_);
    if (had || pictures_.preview) {
      pictures_.preview.reset();
      ++serial_;
    }
    return;
  }
  if (camera_.keep([&] { return start_video_capture(o_.sources.camera, camera_width, camera_height); }, now)) {
    if (o_.opened) o_.opened(camera_.name, camera_.open->pipeline());
    // A fresh encoder for a fresh capture: its first picture is a key frame.
    auto e = ruvo_callstream::H264Encoder::create(
        {.width = camera_width,
         .height = camera_height,
         .frame_rate = 30,
         .bitrate = o_.camera_bitrate,
         .key_frame_every = o_.key_frame_every});
    encoder_ = e ? std::move(*e) : nullptr;
    share_applied_.reset();
    std::lock_guard lock(m_);
    ++stats_.camera_opened;
  }
  if (!camera_.open || !encoder_) return;
  auto rgba = pull_latest_frame(*camera_.open);
  if (!rgba) return;
  const bool skip = too_far_behind(transport_.sending(), sending_bps());
  const auto started = Clock::now();
  auto encoded = skip ? base::Result<std::optional<std::vector<uint8_t>>>(std::nullopt) : encoder_->encode(*rgba);
  const auto took = Clock::now() - started;
  auto preview = std::make_shared<ruvo_callstream::VideoFrame>(
      ruvo_callstream::VideoFrame{camera_width, camera_height, std::move(*rgba)});
  bool sent = false;
  if (encoded && *encoded) {
    const uint64_t index = camera_index_++;
    sent = transport_.send(MediaPacket{w.self.id, std::move(**encoded), index * camera_period, index, MediaKind::Camera});
  }
  {
    std::lock_guard lock(m_);
    pictures_.preview = std::move(preview);
    ++serial_;
    ++stats_.captured;
    stats_.sent += sent;
    stats_.skipped += skip;
    if (!skip) keep_timing(stats_.encode_ms, took);
  }
  changed();
}

void CallVideo::receive(const Wanted& w, Clock::time_point now) {
  if (!o_.take_media) return;
  bool any = false;
  for (const MediaPacket& p : o_.take_media()) {
    if (w.self.is(p.sender) || !std::count(people_.begin(), people_.end(), p.sender)) continue;
    if (p.kind == MediaKind::KeyFrameRequest) {
      give_key_frame(w, p, now);
      continue;
    }
    Sender& s = senders_[p.sender];
    if (p.kind == MediaKind::Camera) {
      decode_camera(s, p);
      if (s.camera && s.camera->waiting_for_key_frame()) ask_for_key_frame(w, p.sender, p.kind, s.camera_asked, now);
      any = true;
    } else if (p.kind == MediaKind::Screen) {
      if (!s.screen) {
        auto r = ruvo_callstream::VideoStreamReceiver::create();
        if (!r) continue;
        s.screen = std::move(*r);
      }
      const auto started = Clock::now();
      auto frames = s.screen->push(p.payload);
      const auto took = Clock::now() - started;
      if (s.screen->waiting_for_key_frame()) ask_for_key_frame(w, p.sender, p.kind, s.screen_asked, now);
      if (frames.empty()) continue;
      // Only the newest of what one chunk completed is shown.
      auto picture = std::make_shared<ruvo_callstream::VideoFrame>(std::move(frames.back()));
      std::lock_guard lock(m_);
      keep_timing(stats_.decode_ms, took);
      pictures_.screens[p.sender] = std::move(picture);
      ++serial_;
      any = true;
    }
  }
  if (any) changed();
}

void CallVideo::decode_camera(Sender& s, const MediaPacket& p) {
  // A sender that starts again numbers from zero: its stream is new.
  if (!s.camera || (p.sequence == 0 && s.camera_sequence)) {
    auto d = ruvo_callstream::H264Decoder::create();
    if (!d) return;
    s.camera = std::move(*d);
    s.camera_sequence.reset();
  }
  if (s.camera_sequence && p.sequence <= *s.camera_sequence) return;  // late or repeated
  if (s.camera_sequence && p.sequence != *s.camera_sequence + 1) s.camera->lost();
  s.camera_sequence = p.sequence;
  const auto started = Clock::now();
  auto frame = s.camera->decode(p.payload);
  const auto took = Clock::now() - started;
  std::lock_guard lock(m_);
  keep_timing(stats_.decode_ms, took);
  if (!frame) return;
  pictures_.cameras[p.sender] = std::make_shared<ruvo_callstream::VideoFrame>(std::move(*frame));
  ++stats_.decoded;
  ++serial_;
}

// Whoever lost part of a stream sees nothing until its next key frame: rather than wait up
// to two seconds for the next one, they ask for it.
void CallVideo::ask_for_key_frame(const Wanted& w, const std::string& person, MediaKind stream, Clock::time_point& asked,
                                  Clock::time_point now) {
  if (now - asked < ask_again_after) return;
  asked = now;
  const uint64_t index = request_index_++;
  const bool sent = transport_.send(MediaPacket{w.self.id, encode_key_frame_request({stream, person}),
                                                index * camera_period, index, MediaKind::KeyFrameRequest});
  std::lock_guard lock(m_);
  stats_.key_frames_asked += sent;
}

void CallVideo::give_key_frame(const Wanted& w, const MediaPacket& p, Clock::time_point now) {
  const auto asked = decode_key_frame_request(p.payload);
  if (!asked || !w.self.is(asked->person)) return;
  const bool camera = asked->stream == MediaKind::Camera;
  Clock::time_point& given = camera ? camera_key_given_ : screen_key_given_;
  if (now - given < key_frames_at_most_every) return;
  if (camera && encoder_) {
    encoder_->request_key_frame();
  } else if (!camera && screen_sender_) {
    screen_sender_->request_key_frame();
  } else {
    return;
  }
  given = now;
  std::lock_guard lock(m_);
  ++stats_.key_frames_given;
}

}  // namespace chat
