/*
 * Checks how a Python model is bound and how the engine then calls it. Models are written as short
 * Python scripts, run in an embedded interpreter and fetched back from the main module as `model`.
 * The first two tests look only at the identity read. The last one drives the engine embedder with
 * the interpreter lock released and lets the model log its calls in a Python list, which is
 * examined at the end.
 */
#include "pyapi/embedder.h"

#include <thread>

#include <gtest/gtest.h>

#include "bridge/bridge.h"
#include "bridge/embedded_python.h"

namespace tessel::py {
namespace {

using testing::main_attr;
using testing::run_python;

// The identity of the model that `setup` binds as `model`; the error's class
// and text when the read failed.
struct Read {
  EmbedderBinding identity;
  // Holds only the exception's class name, such as "TypeError"; stays empty after a successful
  // read.
  std::string error;
};

Read read_model(const std::string& setup) {
  Read out;
  // A script that fails leaves both fields empty, so callers must test `identity` before using it.
  if (!run_python(setup)) return out;
  out.identity = read_embedder_identity(main_attr("model").get());
  if (!out.identity) out.error = type_name_of(FetchedError::fetch(/*normalised=*/true).value.get());
  return out;
}

TEST(EmbedderIdentity, DimensionAndName) {
  struct Case {
    std::string body;
    std::uint64_t dimension;
    std::optional<std::string> name;
    std::string error;
  };
  // Bodies follow a four-space indent added by the loop, so only their second and later lines
  // carry their own. 2 ** 64 is one more than a 64-bit unsigned value can hold.
  const Case cases[] = {
      {"dimension = 384", 384, std::nullopt, ""},
      {"dimension = 3\n    model_id = 'mini'\n    model_name = 'other'", 3, "mini", ""},
      {"dimension = 3\n    model_id = ''\n    model_name = 'named'", 3, "named", ""},
      {"dimension = 3\n    model_id = 7", 3, std::nullopt, ""},
      {"dimension = 3\n    @property\n    def model_id(self):\n        raise RuntimeError('no id')\n"
       "    model_name = 'fallback'",
       3, "fallback", ""},
      {"dimension = 384.0", 0, std::nullopt, "TypeError"},
      {"dimension = -1", 0, std::nullopt, "OverflowError"},
      {"dimension = 2 ** 64", 0, std::nullopt, "OverflowError"},
      {"pass", 0, std::nullopt, "AttributeError"},
  };
  for (const Case& c : cases) {
    const Read r = read_model("class Model:\n    " + c.body + "\nmodel = Model()\n");
    EXPECT_EQ(r.error, c.error) << c.body;
    // A refused model has no identity, so the checks below would dereference null.
    if (!c.error.empty()) continue;
    ASSERT_TRUE(r.identity) << c.body;
    EXPECT_EQ(r.identity->dimension, c.dimension) << c.body;
    EXPECT_EQ(r.identity->model_name, c.name) << c.body;
    EXPECT_FALSE(PyErr_Occurred());
  }
}

TEST(EmbedderIdentity, NumpyDimensionThroughTheIndexProtocol) {
  const Read r = read_model(
      "try:\n    import numpy\n    d = numpy.int64(384)\nexcept ImportError:\n    d = 384\n"
      "class Model:\n    dimension = d\nmodel = Model()\n");
  ASSERT_TRUE(r.identity);
  EXPECT_EQ(r.identity->dimension, 384u);
}

// Calls the engine embedder the way a query does: without the interpreter lock.
Result<std::vector<std::vector<double>>> embed_unlocked(const cypher::Embedder& embedder,
                                                        const std::vector<std::string>& texts) {
  // The optional lets the result be built inside the unlocked scope and returned once the lock is
  // held again.
  std::optional<Result<std::vector<std::vector<double>>>> out;
  {
    ReleasedLock unlocked;
    out.emplace(embedder(texts));
  }
  return std::move(*out);
}

TEST(EngineEmbedder, CallsTheModelWithTheLockTakenForTheCall) {
  const Read r = read_model(
      "calls = []\n"
      "class Model:\n"
      "    dimension = 2\n"
      "    def load(self): calls.append('load')\n"
      "    def unload(self): calls.append('unload')\n"
      "    def embed(self, texts):\n"
      "        calls.append(list(texts))\n"
      "        if texts == ['boom']: raise ValueError('model down')\n"
      "        if texts == ['short']: return [[1.0]]\n"
      "        if texts == ['few', 'x']: return [[1.0, 2.0]]\n"
      "        return [(float(len(t)), 0.5) for t in texts]\n"
      "model = Model()\n");
  ASSERT_TRUE(r.identity);
  EXPECT_FALSE(engine_embedder(nullptr));
  const cypher::Embedder embed = engine_embedder(r.identity);

  auto ok = embed_unlocked(embed, {"ab", "abc"});
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  EXPECT_EQ(*ok, (std::vector<std::vector<double>>{{2.0, 0.5}, {3.0, 0.5}}));

  // From another thread, which never held the lock.
  std::optional<Result<std::vector<std::vector<double>>>> threaded;
  {
    ReleasedLock unlocked;
    // The lock must be released around the join: the worker waits for it to call the model, and a
    // main thread still holding it would wait forever.
    std::thread worker([&] { threaded.emplace(embed({"abcd"})); });
    worker.join();
  }
  ASSERT_TRUE(threaded->ok());
  EXPECT_EQ((**threaded)[0][0], 4.0);

  // The model logs three entries per call, and two calls came before, so those of "boom" sit at
  // indexes 6 to 8.
  const std::pair<std::vector<std::string>, std::string> failures[] = {
      {{"boom"}, "Cypher execution error: model.embed() failed: ValueError: model down"},
      {{"short"}, "Cypher execution error: text_score: model returned a vector of dimension 1 (expected 2)"},
      {{"few", "x"}, "Cypher execution error: text_score: model.embed() returned 1 vectors for 2 texts"},
  };
  for (const auto& [texts, message] : failures) {
    auto failed = embed_unlocked(embed, texts);
    ASSERT_FALSE(failed.ok()) << message;
    EXPECT_EQ(failed.error().to_string(), message);
  }
  EXPECT_FALSE(PyErr_Occurred());
  // unload follows every embed, also the failed one.
  EXPECT_TRUE(
      run_python("assert calls[:3] == ['load', ['ab', 'abc'], 'unload'], calls\n"
                 "assert calls[6:9] == ['load', ['boom'], 'unload'], calls\n"));
}

}  // namespace
}  // namespace tessel::py
