#include "call/call_audio.h"


#include <algorithm>

namespace chat {

using namespace std::chrono_literals;

namespace {
constexpr auto frame_period = 20ms;
constexpr size_t max_other_media = 256;
// After a stall longer than this the clock starts again from now, rather than playing
// everything it missed at once.
constexpr auto most_behind = 200ms;
}  // namespace

bool CallAudio::Wanted::operator==(const Wanted& o) const {
  return in_call == o.in_call && capture == o.capture && play == o.play && self.id == o.self.id &&
         self.aliases == o.self.aliases && people == o.people;
}

CallAudio::CallAudio(MediaTransport& transport, Options options)
    : transport_(transport), o_(std::move(options)), mixer_(VoiceMixer::Options{o_.jitter}) {
  loop_.start("ruvo-voice", o_.tick, [this](const Wanted& w, Clock::time_point now) { step(w, now); }, [this] { return active_; },
              [this] { stop_all(); });
}

CallAudio::~CallAudio() { loop_.stop(); }

void CallAudio::want(Wanted wanted) { loop_.want(std::move(wanted)); }

CallAudio::Report CallAudio::report() const {
  std::lock_guard lock(m_);
  return report_;
}

CallAudio::Stats CallAudio::stats() const {
  std::lock_guard lock(m_);
  Stats s = stats_;
  s.frames_sent = frames_sent_.load();
  return s;
}

std::vector<MediaPacket> CallAudio::take_other_media() {
  std::lock_guard lock(m_);
  std::vector<MediaPacket> out(std::make_move_iterator(others_.begin()), std::make_move_iterator(others_.end()));
  others_.clear();
  return out;
}

void CallAudio::stop_all() {
  microphone_.close();
  speaker_.close();
  mixer_.clear();
  loud_at_.clear();
  active_ = false;
}

void CallAudio::step(const Wanted& w, Clock::time_point now) {
  if (!w.in_call) {
    stop_all();
    publish(w, now);
    std::lock_guard lock(m_);
    others_.clear();
    return;
  }
  if (!active_) {
    // A new call: numbering starts again, which tells the others this is a new stream.
    active_ = true;
    next_play_ = now;
    std::lock_guard lock(capture_m_);
    voice_index_ = 0;
    last_captured_.reset();
    self_loud_at_.reset();
  }
  if (w.people != people_) {
    people_ = w.people;
    mixer_.keep_only(people_);
    std::erase_if(loud_at_, [&](const auto& e) { return e.first != w.self.id && !std::count(people_.begin(), people_.end(), e.first); });
  }
  keep_speaker(now);
  keep_microphone(w, now);
  receive(w, now);
  play(w, now);
  publish(w, now);
}

void CallAudio::keep_speaker(Clock::time_point now) {
  if (!speaker_.keep([&] { return start_playback(o_.devices); }, now)) return;
  if (o_.opened) o_.opened(speaker_.name, speaker_.open->pipeline());
  // A microphone that cancels the echo of the speaker it was opened beside would go on
  // listening to a probe nothing plays through: it opens again beside this one.
  if (microphone_processed_) microphone_.open.reset();
  std::lock_guard lock(m_);
  ++stats_.speaker_opened;
}

void CallAudio::keep_microphone(const Wanted& w, Clock::time_point now) {
  if (!w.capture) {
    // Muted: the device closes at once, not only its sound, and its failure no longer stands.
    microphone_.open.reset();
    microphone_.status.reset();
    return;
  }
  {
    std::lock_guard lock(capture_m_);
    if (sender_ != w.self.id) sender_ = w.self.id;
  }
  // The canceller needs the speaker's probe; a microphone opened without one is opened again
  // once the speaker is there.
  const bool can_process = o_.devices.processing && speaker_.open;
  if (microphone_.open && can_process && !microphone_processed_) microphone_.open.reset();
  const bool opened = microphone_.keep(
      [&] {
        {
          // Numbering counts the time the microphone was closed, as frames nobody sent: the
          // others' jitter buffers see a pause, not a sender that fell seconds behind. The
          // microphone being replaced may have captured after this step began, so the time
          // is read here, and a capture later than it counts nothing.
          std::lock_guard lock(capture_m_);
          const auto at = Clock::now();
          if (last_captured_ && at > *last_captured_) {
            voice_index_ += static_cast<uint64_t>((at - *last_captured_) / frame_period);
            last_captured_ = at;  // counted up to here, should this attempt fail
          }
        }
        return start_mic_capture(o_.devices, speaker_.open.get(), [this](MicPacket packet) { captured(std::move(packet)); });
      },
      now);
  if (opened) {
    if (o_.opened) o_.opened(microphone_.name, microphone_.open->pipeline());
    microphone_processed_ = can_process;
    std::lock_guard lock(m_);
    ++stats_.microphone_opened;
  }
}

void CallAudio::captured(MicPacket packet) {
  const auto now = Clock::now();
  MediaPacket out{.kind = MediaKind::Microphone};
  {
    std::lock_guard lock(capture_m_);
    if (packet.level_db > o_.talking_db) self_loud_at_ = now;
    // Voice has a numbering of its own, one a frame whether sent or not (a pause sends
    // nothing), so that a receiver can tell a lost frame from a late one.
    out.sequence = voice_index_++;
    last_captured_ = now;
    out.sender = sender_;
  }
  if (packet.bytes.empty()) return;
  out.payload = std::move(packet.bytes);
  out.timestamp = out.sequence * frame_period;
  (void)transport_.send(std::move(out));
  ++frames_sent_;
}

void CallAudio::receive(const Wanted& w, Clock::time_point now) {
  // Everything that waits, a bounded number of passes: the transport holds at most 128.
  for (int pass = 0; pass < 4; ++pass) {
    std::vector<MediaPacket> packets = transport_.drain();
    for (MediaPacket& p : packets) {
      if (w.self.is(p.sender)) continue;
      if (p.kind != MediaKind::Microphone) {
        std::lock_guard lock(m_);
        if (others_.size() >= max_other_media) others_.pop_front();
        others_.push_back(std::move(p));
        continue;
      }
      if (!std::count(people_.begin(), people_.end(), p.sender)) continue;
      // Jitter is measured from when a packet reached the endpoint, not from this tick,
      // which would add up to a period of its own.
      mixer_.push(p.sender, p.sequence, p.payload, p.arrived.value_or(now));
    }
    if (packets.size() < 64) break;
  }
}

void CallAudio::play(const Wanted& w, Clock::time_point now) {
  if (now - next_play_ > most_behind) next_play_ = now;
  while (next_play_ <= now) {
    const Clock::time_point due = next_play_;
    next_play_ += frame_period;
    VoiceMixer::Mixed mixed = mixer_.mix(now);
    for (const auto& [person, db] : mixed.levels) {
      if (db > o_.talking_db) loud_at_[person] = now;
    }
    // Deafened, voices are still decoded (the rings show who talks) but heard by nobody.
    // Silence goes to the speaker too, while nobody talks or nobody may be heard: its
    // timeline and the canceller's view of it stay continuous.
    const bool heard = w.play && mixed.audible;
    if (speaker_.open) play_frame(*speaker_.open, heard ? mixed.pcm : VoiceFrame{}, due);
    if (speaker_.open && heard) ++periods_played_;
  }
}

void CallAudio::publish(const Wanted& w, Clock::time_point now) {
  {
    std::lock_guard lock(capture_m_);
    if (self_loud_at_) loud_at_[w.self.id] = *self_loud_at_;
  }
  Report r;
  for (const auto& [person, at] : loud_at_) {
    if (now - at <= o_.talking_hold && (person != w.self.id || microphone_.open)) r.talking.push_back(person);
  }
  r.status = microphone_.status ? microphone_.status : speaker_.status;
  const VoiceMixer::Stats& mixed = mixer_.stats();
  bool changed = false;
  {
    std::lock_guard lock(m_);
    stats_.frames_decoded = mixed.frames;
    stats_.periods_played = periods_played_;
    stats_.frames_concealed = mixed.concealed;
    stats_.microphone_open = microphone_.open != nullptr;
    stats_.speaker_open = speaker_.open != nullptr;
    if (!(r == report_)) {
      report_ = std::move(r);
      changed = true;
    }
  }
  if (changed && o_.wake) o_.wake();
}

}  // namespace chat
