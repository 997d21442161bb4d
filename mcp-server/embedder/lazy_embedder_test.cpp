/*
 * Exercises the lazy embedder with a fake model and a factory that count their calls, so a case
 * can tell a fresh build from a cached answer. One case sends concurrent first uses, one runs the
 * unload and rebuild cycle by calling sweep_once by hand, and one lets the factory fail and then
 * recover. The last case passes manifest sections to read_embedder_extension and checks defaults
 * and exact error texts.
 */
#include "mcp-server/embedder/lazy_embedder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tessel::mcp {
namespace {

struct CountingModel : EmbeddingModel {
  explicit CountingModel(std::atomic<int>& unloads) : unloads_(unloads) {}
  std::uint64_t dimension() override { return 2; }
  std::optional<std::string> model_id() override { return "m-2"; }
  MessageOr<std::vector<std::vector<double>>> embed(const std::vector<std::string>& texts) override {
    std::vector<std::vector<double>> out;
    for (const auto& t : texts) out.push_back({static_cast<double>(t.size()), 1.0});
    return out;
  }
  MessageOr<void> load() override { return {}; }
  MessageOr<void> unload() override {
    ++unloads_;
    return {};
  }
  // Refers to the fixture's counter, so the count can still be read after the model itself is
  // gone.
  std::atomic<int>& unloads_;
};

struct Fixture {
  std::atomic<int> builds{0};
  std::atomic<int> unloads{0};
  bool fail = false;
  EmbedderFactory factory() {
    EmbedderFactory f;
    // The lambda captures the fixture by pointer, so the fixture must outlive the embedder;
    // declaring it first in each test gives that order.
    f.build = [this](const std::string&) -> MessageOr<std::shared_ptr<EmbeddingModel>> {
      ++builds;
      // The pause keeps the first build running while the other threads arrive, so builds that
      // aren't serialised would show up in the count.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (fail) return fail_text("python embedder construction failed: boom");
      return std::shared_ptr<EmbeddingModel>(std::make_shared<CountingModel>(unloads));
    };
    return f;
  }
};

EmbedderExtension lazy(std::uint64_t cooldown) {
  EmbedderExtension e;
  e.cooldown_secs = cooldown;
  e.label = "python factory";
  e.config_json = "{}";
  return e;
}

TEST(LazyEmbedder, ConcurrentFirstUsesBuildOnce) {
  Fixture fx;
  LazyEmbedder embedder(lazy(0), fx.factory());
  std::vector<std::thread> threads;
  // ASSERT_TRUE returns from the lambda only, so a thread whose check fails still ends and is
  // joined below.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ASSERT_TRUE(embedder.embed({"ab"}).ok()); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(fx.builds.load(), 1);
  EXPECT_EQ(embedder.dimension(), 2u);
  EXPECT_EQ(embedder.model_id(), "m-2");
}

TEST(LazyEmbedder, SweepUnloadsAnIdleModelKeepsItsIdentityAndRebuildsOnUse) {
  Fixture fx;
  LazyEmbedder embedder(lazy(0), fx.factory());
  EXPECT_FALSE(embedder.sweep_once());  // nothing loaded yet
  ASSERT_TRUE(embedder.embed({"x"}).ok());
  EXPECT_TRUE(embedder.sweep_once());  // a cooldown of 0 counts as idle at once
  EXPECT_FALSE(embedder.loaded());
  EXPECT_EQ(fx.unloads.load(), 1);
  EXPECT_EQ(embedder.dimension(), 2u);  // from the cache, no rebuild
  EXPECT_EQ(fx.builds.load(), 1);
  ASSERT_TRUE(embedder.embed({"x"}).ok());
  EXPECT_EQ(fx.builds.load(), 2);
}

TEST(LazyEmbedder, AFailedBuildIsRetriedAtTheNextUse) {
  Fixture fx;
  fx.fail = true;
  LazyEmbedder embedder(lazy(600), fx.factory());
  auto first = embedder.embed({"x"});
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.message(),
            "embedder construction failed (python factory): python embedder construction failed: boom");
  // A failed build leaves no dimension in the cache, and zero is what callers see until a build
  // succeeds.
  EXPECT_EQ(embedder.dimension(), 0u);
  fx.fail = false;
  EXPECT_TRUE(embedder.embed({"x"}).ok());
  EXPECT_EQ(embedder.dimension(), 2u);
}

TEST(LazyEmbedder, ReadsTheSection) {
  const auto ext = [](const char* json) { return rivet::Json::parse(json); };
  // With no embedder key the result is a success that holds no section, even when trusted is
  // false.
  auto none = read_embedder_extension(ext("{}"), false, true);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // With a factory given, a library of 42 is no error: the label names the factory, and the other
  // fields take their defaults.
  auto defaults = read_embedder_extension(ext(R"({"embedder": {"library": 42}})"), true, true);
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ((*defaults)->label, "python factory");
  EXPECT_EQ((*defaults)->cooldown_secs, 600u);
  EXPECT_FALSE((*defaults)->eager);
  auto native = read_embedder_extension(ext(R"({"embedder": {"library": "native"}})"), true, true);
  ASSERT_FALSE(native.ok());
  EXPECT_EQ(native.message(), "extensions.embedder.model is required for library: native");
  auto negative = read_embedder_extension(ext(R"({"embedder": {"cooldown": -5}})"), true, true);
  ASSERT_FALSE(negative.ok());
  EXPECT_EQ(negative.message(),
            "extensions.embedder.cooldown must be a non-negative integer number of seconds (got: -5)");
}

}  // namespace
}  // namespace tessel::mcp
