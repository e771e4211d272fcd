#include "call/call_audio.h"

#include <fmt/core.h>

#include <algorithm>

namespace chat {

using namespace std::chrono_literals;

namespace {
constexpr auto frame_period = 20ms;
constexpr size_t max_other_media = 256;
// After a stall longer than this the clock starts again from now, rather than playing
// everything it missed at once.
constexpr auto most_behind = 200ms;
// A device that kept working this long starts its backoff again from the beginning.
constexpr auto proven = 5s;
}  // namespace

bool CallAudio::Wanted::operator==(const Wanted& o) const {
  return in_call == o.in_call && capture == o.capture && play == o.play && self.id == o.self.id &&
         self.aliases == o.self.aliases && people == o.people;
}

CallAudio::CallAudio(MediaTransport& transport, Options options)
    : transport_(transport), o_(std::move(options)), mixer_(VoiceMixer::Options{o_.jitter}), thread_([this] { run(); }) {}

CallAudio::~CallAudio() {
  {
    std::lock_guard lock(m_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void CallAudio::want(Wanted wanted) {
  {
    std::lock_guard lock(m_);
    if (wanted == wanted_) return;
    wanted_ = std::move(wanted);
  }
  changed_.notify_all();
}

CallAudio::Report CallAudio::report() const {
  std::lock_guard lock(m_);
  return report_;
}

CallAudio::Stats CallAudio::stats() const {
  std::lock_guard lock(m_);
  return stats_;
}

std::vector<MediaPacket> CallAudio::take_other_media() {
  std::lock_guard lock(m_);
  std::vector<MediaPacket> out(std::make_move_iterator(others_.begin()), std::make_move_iterator(others_.end()));
  others_.clear();
  return out;
}

void CallAudio::run() {
  auto next = Clock::now();
  std::unique_lock lock(m_);
  while (!stopping_) {
    // Outside a call the clock stops until the window asks for something.
    if (!wanted_.in_call && !active_) {
      changed_.wait(lock, [&] { return stopping_ || wanted_.in_call; });
      next = Clock::now();
      continue;
    }
    const Wanted w = wanted_;
    lock.unlock();
    const auto now = Clock::now();
    step(w, now);
    next += o_.tick;
    if (next < now) next = now + o_.tick;  // a tick that overran is not made up
    lock.lock();
    changed_.wait_until(lock, next, [&] { return stopping_; });
  }
  lock.unlock();
  stop_all();
}

void CallAudio::stop_all() {
  microphone_.reset();
  speaker_.reset();
  mixer_.clear();
  loud_at_.clear();
  speaker_status_.reset();
  microphone_status_.reset();
  speaker_retry_ = microphone_retry_ = Retry{};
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
    voice_index_ = 0;
    last_sent_.reset();
    next_play_ = now;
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

void CallAudio::back_off(Retry& retry, Clock::time_point now) {
  if (retry.opened != Clock::time_point{} && now - retry.opened >= proven) retry.delay = 1000ms;
  retry.next = now + retry.delay;
  retry.delay = std::min<std::chrono::milliseconds>(retry.delay * 2, 30s);
  retry.opened = {};
}

void CallAudio::keep_speaker(Clock::time_point now) {
  if (speaker_) {
    auto why = speaker_->failure();
    if (!why) return;
    speaker_.reset();
    speaker_status_ = fmt::format("Speaker unavailable: {}", *why);
    back_off(speaker_retry_, now);
  }
  if (now < speaker_retry_.next) return;
  auto opened = start_playback(o_.devices);
  if (!opened) {
    speaker_status_ = fmt::format("Speaker unavailable: {}", opened.error());
    back_off(speaker_retry_, now);
    return;
  }
  speaker_ = std::move(*opened);
  if (o_.opened) o_.opened("speaker", speaker_->pipeline());
  // A microphone that cancels the echo of the speaker it was opened beside would go on
  // listening to a probe nothing plays through: it opens again beside this one.
  if (microphone_processed_) microphone_.reset();
  speaker_retry_.opened = now;
  speaker_status_.reset();
  std::lock_guard lock(m_);
  ++stats_.speaker_opened;
}

void CallAudio::keep_microphone(const Wanted& w, Clock::time_point now) {
  if (!w.capture) {
    microphone_.reset();  // muted: the device closes at once, not only its sound
    microphone_status_.reset();
    return;
  }
  // The canceller needs the speaker's probe; a microphone opened without one is opened again
  // once the speaker is there.
  const bool can_process = o_.devices.processing && speaker_;
  if (microphone_ && can_process && !microphone_processed_) microphone_.reset();
  if (microphone_) {
    if (auto why = microphone_->failure()) {
      microphone_.reset();
      microphone_status_ = fmt::format("Microphone unavailable: {}", *why);
      back_off(microphone_retry_, now);
      return;
    }
  } else {
    if (now < microphone_retry_.next) return;
    AudioDevices devices = o_.devices;
    devices.processing = can_process;
    auto opened = start_mic_capture(devices);
    if (!opened) {
      microphone_status_ = fmt::format("Microphone unavailable: {}", opened.error());
      back_off(microphone_retry_, now);
      return;
    }
    microphone_ = std::move(*opened);
    if (o_.opened) o_.opened("microphone", microphone_->pipeline());
    microphone_processed_ = can_process;
    microphone_retry_.opened = now;
    // Numbering counts the time the microphone was closed, as frames nobody sent: the
    // others' jitter buffers see a pause, not a sender that fell seconds behind.
    if (last_sent_) voice_index_ += static_cast<uint64_t>((now - *last_sent_) / frame_period);
    microphone_status_.reset();
    std::lock_guard lock(m_);
    ++stats_.microphone_opened;
  }
  for (MicPacket& packet : pull_mic_packets(*microphone_)) {
    if (packet.level_db > o_.talking_db) loud_at_[w.self.id] = now;
    // Voice has a numbering of its own, one a frame, so that a receiver can tell a lost
    // frame from a late one.
    const uint64_t index = voice_index_++;
    (void)transport_.send(MediaPacket{w.self.id, std::move(packet.bytes), index * frame_period, index, MediaKind::Microphone});
    ++frames_sent_;
    last_sent_ = now;
  }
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
      // Deafened: heard by nobody, though the speaker stays open.
      if (!w.play || !std::count(people_.begin(), people_.end(), p.sender)) continue;
      mixer_.push(p.sender, p.sequence, p.payload, now);
    }
    if (packets.size() < 64) break;
  }
}

void CallAudio::play(const Wanted& w, Clock::time_point now) {
  if (now - next_play_ > most_behind) next_play_ = now;
  while (next_play_ <= now) {
    next_play_ += frame_period;
    VoiceMixer::Mixed mixed = mixer_.mix(now);
    for (const auto& [person, db] : mixed.levels) {
      if (db > o_.talking_db) loud_at_[person] = now;
    }
    // Silence too, while nobody talks: the speaker's timeline and the canceller's view of
    // it stay continuous.
    if (speaker_) play_frame(*speaker_, w.play ? mixed.pcm : VoiceFrame{});
  }
}

void CallAudio::publish(const Wanted& w, Clock::time_point now) {
  Report r;
  for (const auto& [person, at] : loud_at_) {
    if (now - at <= o_.talking_hold && (person != w.self.id || microphone_)) r.talking.push_back(person);
  }
  if (microphone_status_) r.status = microphone_status_;
  else if (speaker_status_) r.status = speaker_status_;
  const VoiceMixer::Stats& mixed = mixer_.stats();
  bool changed = false;
  {
    std::lock_guard lock(m_);
    stats_.frames_sent = frames_sent_;
    stats_.frames_played = mixed.frames;
    stats_.frames_concealed = mixed.concealed;
    stats_.microphone_open = microphone_ != nullptr;
    stats_.speaker_open = speaker_ != nullptr;
    if (!(r == report_)) {
      report_ = std::move(r);
      changed = true;
    }
  }
  if (changed && o_.wake) o_.wake();
}

}  // namespace chat
