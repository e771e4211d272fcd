// Start-up: where the data lives, what the toolkit is told, and screenshots on disk.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QImage>
#include <chrono>
#include <fstream>
#include <thread>
#include <map>

#include "app/chat_app.h"
#include "app/launch_description.h"
#include "app/screenshot.h"
#include "doc/data_dir.h"
#include "doc/seed.h"
#include "ruvo_ui/app.h"
#include "ruvo_ui/widget.h"
#include "scratch_dir.h"

namespace chat {
namespace {

namespace fs = std::filesystem;

// Builds an EnvReader from a fixed map so resolve_data_dir can be tested without touching the
// process environment. A name missing from the map reads as unset (nullopt), which is not the same
// as a name mapped to an empty string.
EnvReader env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Each case gives an environment and the directory it should yield. RUVO_CHAT_DATA wins outright,
// even when empty. Next comes an absolute XDG_DATA_HOME with ruvo-chat appended, then
// HOME/.local/share/ruvo-chat. With none of them set the result is nullopt, not a guess.
TEST(DataDir, ResolvesInOrderOfPrecedence) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {{{"RUVO_CHAT_DATA", "/srv/chat"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/home/ann"}}, fs::path("/srv/chat")},
      // Set but empty is still a choice: the working directory.
      {{{"RUVO_CHAT_DATA", ""}, {"HOME", "/home/ann"}}, fs::path("")},
      {{{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/ann"}}, fs::path("/data/ruvo-chat")},
      // A relative XDG_DATA_HOME is invalid and ignored.
      {{{"XDG_DATA_HOME", "rel"}, {"HOME", "/home/ann"}}, fs::path("/home/ann/.local/share/ruvo-chat")},
      {{{"HOME", "/home/ann"}}, fs::path("/home/ann/.local/share/ruvo-chat")},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_data_dir(env_of(c.env)), c.expected);
  // The document file sits directly in the data directory. /srv/chat joined with the name gives
  // /srv/chat/workspace.automerge, and the next check pins the name at 19 characters.
  EXPECT_EQ((fs::path("/srv/chat") / document_file_name).string(), "/srv/chat/workspace.automerge");
  EXPECT_EQ(document_file_name.size(), 19u);
}

TEST(LaunchDescription, TellsTheToolkitWhoWeAre) {
  const auto d = launch_description();
  EXPECT_EQ(d.app_id.size(), 12u);
  EXPECT_TRUE(d.app_id.ends_with(".chat"));
  // The scene list is checked by count and at fixed positions. Inserting, removing or reordering a
  // scene fails here, and also in EverySceneRendersTheSameEveryTime, which expects the same count.
  ASSERT_EQ(d.screenshot_scenes.size(), 23u);
  EXPECT_EQ(d.screenshot_scenes.front(), "narrow");
  EXPECT_EQ(d.screenshot_scenes[11], "attach-error");
  EXPECT_EQ(d.screenshot_scenes[12], "edit");
  EXPECT_EQ(d.screenshot_scenes[13], "composer");
  EXPECT_EQ(d.screenshot_scenes[14], "call");
  EXPECT_EQ(d.screenshot_scenes[15], "call-video");
  EXPECT_EQ(d.screenshot_scenes[16], "call-screen");
  EXPECT_EQ(d.screenshot_scenes.back(), "floating-call-returned");
  // window_size and root_widget are callables, so each is checked for being set before it is
  // called.
  ASSERT_TRUE(d.window_size);
  EXPECT_EQ(d.window_size().width, 1280u);
  EXPECT_EQ(d.window_size().height, 800u);
  ASSERT_TRUE(d.root_widget);
  {
    // The live widget resolves the local person, which may write a peer id: never into
    // the person's own data directory.
    ScratchDir data;
    ::setenv("RUVO_CHAT_DATA", data.path().c_str(), 1);
    // RUVO_CHAT_DATA already points at a scratch directory when the widget is built, so anything
    // written while resolving the local person lands there and is removed with it. The variable is
    // unset afterwards so later tests see the usual environment.
    ruvo_ui::App app(d.app_id);
    EXPECT_EQ(d.root_widget(app)->name(), "ChatApp");
    ::unsetenv("RUVO_CHAT_DATA");
  }
  EXPECT_FALSE(d.frameless);
  EXPECT_TRUE(d.save_document);
  EXPECT_TRUE(d.expose_accessibility);
}

// Runs each screenshot test with its own scratch directory as the working directory, so relative
// outputs land there. old_cwd_ is read before the constructor body changes directory. The
// destructor body restores it before the members are destroyed, so the scratch directory is
// removed only after the process has left it.
class ScreenshotTest : public ::testing::Test {
 protected:
  ScreenshotTest() : old_cwd_(fs::current_path()) { fs::current_path(dir_.path()); }
  ~ScreenshotTest() override { fs::current_path(old_cwd_); }
  ScratchDir dir_;
  fs::path old_cwd_;
};

// A request without an output fails with exactly this message and writes nothing, not even a
// partial file, into the working directory.
TEST_F(ScreenshotTest, NeedsAnOutputPath) {
  const auto r = render_screenshot({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "missing screenshot output");
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

// A bare file name resolves against the working directory. The second request names a directory
// that does not exist yet, so its success shows render_screenshot creates the missing parent.
TEST_F(ScreenshotTest, WritesThePngAtTheRequestedSize) {
  ruvo_ui::launch::ScreenshotRequest req;
  req.output = "plain.png";  // no directory: the working directory
  req.size = std::make_pair(640u, 400u);
  ASSERT_TRUE(render_screenshot(req));
  QImage img;
  ASSERT_TRUE(img.load(QString::fromStdString((dir_.path() / "plain.png").string())));
  EXPECT_EQ(img.size(), QSize(640, 400));

  req.output = dir_.path() / "deeper" / "shot.png";
  ASSERT_TRUE(render_screenshot(req));
  EXPECT_TRUE(fs::exists(dir_.path() / "deeper" / "shot.png"));
}

// Renders one scene at 900 by 600 and loads it back. Failures are recorded with EXPECT because a
// helper that returns a value cannot use ASSERT. A failed load returns a null image, which the
// callers then compare.
QImage shot(const fs::path& dir, const std::string& name, std::optional<std::string> scene) {
  ruvo_ui::launch::ScreenshotRequest req;
  req.output = dir / name;
  req.scene = std::move(scene);
  req.size = std::make_pair(900u, 600u);
  EXPECT_TRUE(render_screenshot(req));
  QImage img;
  EXPECT_TRUE(img.load(QString::fromStdString(req.output->string())));
  return img;
}

// Each scene is rendered twice to different files, and the two images must be equal, so anything
// that varies between renders shows up as a difference. A name no scene has must render the same
// as no scene at all.
TEST_F(ScreenshotTest, EverySceneRendersTheSameEveryTime) {
  const auto scenes = launch_description().screenshot_scenes;
  ASSERT_EQ(scenes.size(), 23u);
  for (const auto& name : scenes) {
    const std::string scene(name);
    const QImage first = shot(dir_.path(), "a.png", scene);
    EXPECT_FALSE(first.isNull()) << scene;
    EXPECT_EQ(first, shot(dir_.path(), "b.png", scene)) << scene;
  }
  // An unknown scene is the defaults as they are.
  EXPECT_EQ(shot(dir_.path(), "unknown.png", "no-such-scene"), shot(dir_.path(), "none.png", std::nullopt));
}

// Someone's 4:3 screen on a wider stage: whole, between black bands, neither cropped nor
// stretched to the frame.
TEST_F(ScreenshotTest, APresentedScreenIsShownWholeOnBlack) {
  // brightness sums the three channels, 0 to 765, so under 30 is near black and above 550 or 600
  // is near white. The points at x 150 and 750 fall in the side bands. The other two fall inside
  // the presented picture, the second lower down.
  const QImage img = shot(dir_.path(), "screen.png", "call-screen");
  auto brightness = [&](int x, int y) {
    const QColor c = img.pixelColor(x, y);
    return c.red() + c.green() + c.blue();
  };
  EXPECT_LT(brightness(150, 250), 30);   // beside the picture
  EXPECT_LT(brightness(750, 250), 30);
  EXPECT_GT(brightness(600, 150), 600);  // the presented page
  EXPECT_GT(brightness(255, 340), 550);  // its sidebar, down to its last rows
}

// With RUVO_SHOTS_THEME unset the default theme is used. "Light" with a capital letter is not
// recognised and gives the same image, while lowercase "light" changes it. The variable is unset
// at the end so later shots use the default.
TEST_F(ScreenshotTest, TheThemeNameIsComparedExactly) {
  const QImage dark = shot(dir_.path(), "dark.png", "compact");
  ::setenv("RUVO_SHOTS_THEME", "Light", 1);
  const QImage capital = shot(dir_.path(), "capital.png", "compact");
  ::setenv("RUVO_SHOTS_THEME", "light", 1);
  const QImage light = shot(dir_.path(), "light.png", "compact");
  ::unsetenv("RUVO_SHOTS_THEME");
  EXPECT_EQ(capital, dark);
  EXPECT_NE(light, dark);
}

// partial_path puts a hidden name beside the output: a dot, the file name, .partial- and the given
// number. A bare name gets ./ as its directory. Different numbers give different paths, so two
// writers of the same output never share a partial file.
TEST_F(ScreenshotTest, EachProcessWritesUnderItsOwnName) {
  EXPECT_EQ(partial_path("out/shot.png", 41), fs::path("out/.shot.png.partial-41"));
  EXPECT_EQ(partial_path("shot.png", 41), fs::path("./.shot.png.partial-41"));
  EXPECT_NE(partial_path("shot.png", 41), partial_path("shot.png", 42));
}

// The scene is staged before sync and again after it, with the layout rectangle and text renderer.
// After both passes the attachments panel shows its loading status, has no entries, and still has
// a picker request pending.
TEST(ScreenshotScenes, AttachLoadingShowsTheStatusAndNoFiles) {
  crdt::Document doc;
  ChatApp app(screenshot_identity(), nullptr, false);
  stage_scene(app.state_mut(), "attach-loading");
  app.sync(&doc);
  const ruvo_ui::TextRenderer text;
  app.stage_scene_after_sync("attach-loading", {0, 0, 1280, 800}, text);
  EXPECT_EQ(app.state().attachments.status, "Loading attachments…");
  EXPECT_TRUE(app.state().attachments.picker_entries.empty());
  EXPECT_TRUE(app.state().attachments.picker_request);
}

TEST_F(ScreenshotTest, PublishingReplacesAnExistingFileOnlyWhole) {
  const fs::path out = dir_.path() / "shot.png";
  { std::ofstream(out) << "old picture"; }
  const std::vector<uint8_t> png{1, 2, 3};
  // Publishing over an existing file must leave exactly the given bytes, with nothing of the old
  // content.
  auto written = publish_png(out, png);
  ASSERT_TRUE(written) << written.error();
  std::ifstream in(out, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string("\x01\x02\x03"));
  // Only the output remains: the partial file was renamed, not copied.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"shot.png"});

  // A failed publish leaves the old file as it was.
  fs::create_directory(dir_.path() / "taken.png");
  // The child directory makes taken.png a non-empty directory, which a file cannot be renamed
  // over, so publishing must fail. The directory and its contents stay. The sorted listing shows
  // that no partial file was left behind.
  fs::create_directory(dir_.path() / "taken.png" / "inside");
  EXPECT_FALSE(publish_png(dir_.path() / "taken.png", png));
  EXPECT_TRUE(fs::is_directory(dir_.path() / "taken.png" / "inside"));
  names.clear();
  for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"shot.png", "taken.png"}));
}

}  // namespace
}  // namespace chat

namespace chat {
namespace {

// The toolkit asks the root widget what can be acted on and searched.
TEST(ChatAppQueries, ResourcesAndSearchComeFromTheDocument) {
  crdt::Document doc;
  {
    auto tx = doc.transaction();
    seed_demo(tx);
  }
  ChatApp app(screenshot_identity(), nullptr, false);
  // The resource tree is empty before any document is synced and has four entries after syncing
  // the demo seed.
  EXPECT_TRUE(app.resource_tree().empty());  // no document yet
  app.sync(&doc);
  EXPECT_EQ(app.resource_tree().size(), 4u);
  const auto call = app.resource_for_address("chat.call:c_huddle");
  ASSERT_TRUE(call);
  EXPECT_TRUE(call->action("join"));
  const auto search = app.search_provider();
  ASSERT_TRUE(search);
  // The search provider becomes ready on its own. This polls up to 2000 times 5 ms, about ten
  // seconds, then queries anyway. A provider that never becomes ready fails at at(0), which throws
  // on an empty result list.
  for (int i = 0; i < 2000 && !search->ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(search->query_page("huddle").results.at(0).entry.key, "chat.channel:c_huddle");
}

}  // namespace
}  // namespace chat
