// Asking for a screen through a ScreenCast portal played by the test on a bus of its own:
// the choice made, cancelled, refused, empty, answered twice over, or never answered.

#include "ruvo_ui/screencast.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "fake_portal.h"
#include "private_bus.h"

namespace ruvo_ui {
namespace {

TEST(ScreenCast, EachAnswerOfThePortalEndsInAStreamOrItsReason) {
  struct Case {
    const char* name;
    Answer answer;
    std::optional<uint32_t> node;
    bool cancelled;
    std::string failure;  // how it starts
  };
  const Case cases[] = {
      {"chosen", Answer::Ok, 42u, false, ""},
      {"two streams: the first", Answer::TwoStreams, 42u, false, ""},
      {"cancelled", Answer::Cancel, std::nullopt, true, ""},
      {"refused", Answer::Error, std::nullopt, false, "screen capture is off"},
      {"nothing chosen", Answer::NoStream, std::nullopt, false, "no screen was chosen"},
      {"never answers", Answer::Silent, std::nullopt, false, "the desktop did not answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateBus bus;
    ASSERT_FALSE(bus.address.empty());
    FakePortal fake(bus.address, c.answer);
    auto portal = screencast_portal(bus.address, std::chrono::milliseconds(400));
    std::optional<ScreenCastResult> got;
    ASSERT_TRUE(portal->pick([&](ScreenCastResult r) { got = std::move(r); }));
    EXPECT_FALSE(portal->pick([](ScreenCastResult) {})) << "one choice at a time";
    ASSERT_TRUE(pump_until([&] { return got.has_value(); }));
    EXPECT_EQ(got->stream.has_value(), c.node.has_value());
    if (got->stream) {
      EXPECT_EQ(got->stream->node, *c.node);
      EXPECT_GE(got->stream->fd, 0);
      ::close(got->stream->fd);
      EXPECT_EQ(fake.closed, 0) << "the session stays open while the screen is presented";
      portal->close();
      ASSERT_TRUE(pump_until([&] { return fake.closed == 1; }));
    } else {
      EXPECT_EQ(got->cancelled, c.cancelled);
      EXPECT_EQ(got->failure.rfind(c.failure, 0), 0u) << got->failure;
      if (c.answer != Answer::Error) {
        ASSERT_TRUE(pump_until([&] { return fake.closed == 1; })) << "a session that came to nothing is closed";
      }
    }
    ASSERT_GE(fake.calls.size(), 2u);
    EXPECT_EQ(fake.calls[1], "SelectSources");
    // Monitors and windows, one of them, the pointer in the picture, nothing remembered.
    EXPECT_EQ(fake.selected.value("types").toUInt(), 3u);
    EXPECT_EQ(fake.selected.value("multiple").toBool(), false);
    EXPECT_EQ(fake.selected.value("cursor_mode").toUInt(), 2u);
    EXPECT_EQ(fake.selected.value("persist_mode").toUInt(), 0u);
  }
}

}  // namespace
}  // namespace ruvo_ui
