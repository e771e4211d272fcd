// The window's side of a call: what the call commands reach, drawing the stage or the
// floating card, and handing a running call to and from the toolkit.

#include "app/chat_app.h"
#include "call/tones.h"

namespace chat {

CallDeps ChatApp::call_deps() {
  CallDeps d;
  d.self = {state_.identity.id, state_.aliases};
  d.dispatch = [this](const ChatAction& a) { dispatch_here(a); };
  d.transport = transport_.get();
  d.tone = play_tone;
  d.reset_placement = [this] { placement_.reset_transient(); };
  d.mark_adoption = [this](bool adopted) { placement_.mark_adoption(adopted); };
  d.app_id = "io.ruvo.chat";
  d.on_media = on_media;
  d.audio = audio_.get();
  d.video = video_.get();
  d.screen = screen_.get();
  d.may_capture = can_write_;
  return d;
}

bool ChatApp::call_media_moved() const {
  const CallState& c = state_.call;
  if (!c.in_call) return false;
  if (video_ && (video_->serial() != pictures_serial_ || video_->status() != c.camera_status)) return true;
  if (!audio_) return false;
  const CallAudio::Report r = audio_->report();
  return r.talking != c.heard_talking.value_or(std::vector<std::string>{}) || r.status != c.device_status;
}

void ChatApp::take_pictures() {
  if (!video_ || video_->serial() == pictures_serial_) return;
  pictures_serial_ = video_->serial();
  const CallVideo::Pictures p = video_->pictures();
  auto wrap = [](const Picture& f) {
    return ruvo_ui::Image::wrap_rgba(f, f->rgba.data(), static_cast<int>(f->width), static_cast<int>(f->height));
  };
  CallPictures out;
  if (p.preview) out.preview = wrap(*p.preview);
  for (const auto& [who, f] : p.cameras) out.cameras.emplace(who, wrap(f));
  for (const auto& [who, f] : p.screens) out.screens.emplace(who, wrap(f));
  state_.pictures = std::move(out);
}

ChatApp::~ChatApp() {
  if (!state_.call.in_call || !doc_) return;
  state_.call.sounds_enabled = false;  // no tone as the program ends
  leave_call(state_.call, call_deps());
  if (share_) share_->pump();  // on its way to whoever is still connected
}

bool ChatApp::send_media(MediaKind kind, std::vector<uint8_t> payload) {
  return chat::send_media(state_.call, call_deps(), kind, std::move(payload));
}

ruvo_ui::Rect ChatApp::card_content(const Regions& r) const {
  return {r.conversation_left, window_.top, r.conversation_right, window_.bottom};
}

void ChatApp::draw_call(Frame& f) {
  const CallState& c = state_.call;
  if (!c.in_call) return;
  if (c.stage_expanded) {
    // The stage covers the whole window, above everything drawn so far.
    draw_call_stage(f, window_);
    return;
  }
  // The card hangs in the conversation's corner, clear of the panes beside it, and may be
  // dragged anywhere in the window.
  const ruvo_ui::Rect card = floating_call_rect(state_, placement_, card_content(f.r), window_, f.scale);
  draw_floating_card(f, placement_, card, now_);
}

std::optional<ruvo_ui::Size> ChatApp::desktop_surface_size() const {
  const CallState& c = state_.call;
  const bool on_desktop = placement_.mode() == ruvo_ui::FloatingPlacement::Mode::Desktop;
  if (!c.in_call || c.stage_expanded || !on_desktop || placement_.is_handoff_animating()) return std::nullopt;
  return placement_.size_hint();
}

void ChatApp::draw_desktop_surface(ruvo_ui::DrawCtx& ctx) {
  desktop_hits_.clear();
  const Regions r = compute_regions(ctx.window, scale_, breakpoints_for(ctx.window.width(), scale_), state_);
  Frame f{ctx.painter, ctx.text, ctx.theme, state_, desktop_hits_, r, scale_, can_write_};
  // On its own surface the card is drawn whole, without the hand-over's motion.
  draw_floating_card(f, ruvo_ui::FloatingPlacement{}, ctx.window, ctx.now);
}

bool ChatApp::handle_desktop_surface_event(const ruvo_ui::Event& event, ruvo_ui::EventCtx& ctx) {
  if (ctx.doc) doc_ = ctx.doc;
  const auto* press = std::get_if<ruvo_ui::PointerPress>(&event);
  if (!press || press->button != ruvo_ui::MouseButton::Primary) return false;
  const Hit* h = desktop_hits_.topmost_at(press->pos, true);
  if (!h || std::holds_alternative<hit::CallDragHandle>(h->target)) return false;
  activate(HitTarget(h->target));
  return true;
}

std::optional<ruvo_ui::RealtimePayload> ChatApp::export_continuation() const {
  if (!doc_) return std::nullopt;
  const auto k = chat::export_continuation(state_.call, *doc_);
  if (!k) return std::nullopt;
  const std::string json = to_json(*k);
  return ruvo_ui::RealtimePayload{ruvo_ui::realtime_payload_json, {json.begin(), json.end()}};
}

bool ChatApp::import_continuation(const ruvo_ui::RealtimePayload& payload, ruvo_ui::Document* doc) {
  if (doc) doc_ = doc;
  if (!doc_) return false;
  const std::string_view text(reinterpret_cast<const char*>(payload.bytes.data()), payload.bytes.size());
  return chat::import_continuation(state_.call, payload.marker, text, *doc_);
}

void ChatApp::realtime_handover(const ruvo_ui::RealtimeHandover& event) {
  CallState& c = state_.call;
  if (event.kind == ruvo_ui::RealtimeHandover::Kind::Leave) {
    // Only the session this window took up may be taken back.
    if (c.adopted_token && *c.adopted_token == event.token) c.pending_leave = event.token;
    return;
  }
  if (event.payload.marker != ruvo_ui::realtime_payload_json) return;
  const std::string_view text(reinterpret_cast<const char*>(event.payload.bytes.data()), event.payload.bytes.size());
  auto k = continuation_from_json(text);
  if (!k || !valid(*k)) return;
  c.pending_continuation = CallState::ContinuationRequest{std::move(*k), event.token};
  c.continuation_flagged = true;
}

std::vector<ruvo_ui::RealtimeHostRequest> ChatApp::take_host_requests() {
  std::vector<ruvo_ui::RealtimeHostRequest> out;
  for (auto& r : std::exchange(state_.call.host_requests, {})) out.push_back({r.app_id, r.token, r.number});
  return out;
}

}  // namespace chat
