// KnowledgeGraph embedding models and text embedding: set_embedder(),
// embed_texts() and embed_node_texts(). The run reads the graph with the
// interpreter lock released; the model's calls take the lock themselves, one
// batch at a time; the store is installed and logged at the end.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "bridge/bridge.h"
#include "errors/error_py.h"
#include "graph/dir_graph/key_names.h"
#include "graph/embeddings/node_stores.h"
#include "graph/embeddings/relationship_stores.h"
#include "graph/embeddings/relationship_writes.h"
#include "graph/embeddings/text_embedding.h"
#include "pyapi/durable_state.h"
#include "pyapi/embedder.h"
#include "pyapi/knowledge_graph.h"
#include "pyapi/vector_common.h"

namespace tessel::py {
namespace {

constexpr const char* kSetEmbedderPos[] = {"model"};
constexpr ArgSpec kSetEmbedderSpec{"KnowledgeGraph", "set_embedder", kSetEmbedderPos, 0, 1, {}};

PyObject* kg_set_embedder(PyObject* self, const BoundArgs& args) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  KgHandle& h = kg(self)->value;
  PyObject* model = args.get(0);
  // Unbinding comes before the attribute checks, which None would fail.
  if (model == Py_None) {
    h.embedder.reset();
    Py_RETURN_NONE;
  }
  // Only the presence of the two attributes is tested, in this order, so a model lacking both is
  // told about 'dimension' first. Whatever the lookup raised is replaced by the fixed
  // AttributeError text.
  for (const auto& [attribute, text] : {std::pair{"dimension", "model must have a 'dimension' attribute (int)"},
                                        std::pair{"embed", "model must have an 'embed' method"}}) {
    const Ref found = Ref::steal(PyObject_GetAttrString(model, attribute));
    if (!found) {
      PyErr_Clear();
      PyErr_SetString(PyExc_AttributeError, text);
      return nullptr;
    }
  }
  EmbedderBinding binding = read_embedder_identity(model);
  // The old embedder is replaced only after the new one has been read, so a refused model leaves
  // the earlier binding in place.
  if (!binding) return nullptr;
  h.embedder = std::move(binding);
  Py_RETURN_NONE;
}

// The progress bar of one run: tqdm when asked for and importable.
struct Progress {
  // Empty when no bar was asked for or tqdm could not be loaded. start() then does nothing, `bar`
  // stays empty, and advance() and close() return at once, so callers need no check of their own.
  Ref tqdm_class;
  Ref bar;
  std::string description;

  // Needs the interpreter lock, like the other two methods. Each failure in here is cleared and
  // leaves `bar` empty: a broken progress bar must not stop the embedding or leave an exception
  // pending in the run.
  void start(std::uint64_t total) {
    if (!tqdm_class) return;
    const Ref kwargs = Ref::steal(PyDict_New());
    const Ref total_obj = Ref::steal(PyLong_FromUnsignedLongLong(total));
    const Ref desc = new_str(description);
    const Ref unit = new_str("text");
    if (!kwargs || !total_obj || !desc || !unit || PyDict_SetItemString(kwargs.get(), "total", total_obj.get()) < 0 ||
        PyDict_SetItemString(kwargs.get(), "desc", desc.get()) < 0 ||
        PyDict_SetItemString(kwargs.get(), "unit", unit.get()) < 0) {
      PyErr_Clear();
      return;
    }
    const Ref empty = Ref::steal(PyTuple_New(0));
    // The three settings go as keywords with an empty positional tuple, because the first
    // positional parameter of tqdm is the iterable, and there is none here.
    bar = Ref::steal(PyObject_Call(tqdm_class.get(), empty.get(), kwargs.get()));
    if (!bar) PyErr_Clear();
  }
  void advance(std::uint64_t count) {
    if (!bar) return;
    // The "K" format reads an unsigned long long from the variable arguments, where no conversion
    // takes place, hence the cast. The returned object is released at once.
    if (!Ref::steal(PyObject_CallMethod(bar.get(), "update", "K", static_cast<unsigned long long>(count))))
      PyErr_Clear();
  }
  void close() {
    if (!bar) return;
    if (!Ref::steal(PyObject_CallMethod(bar.get(), "close", nullptr))) PyErr_Clear();
    // Dropping the reference makes a second close(), or a late advance(), a no-op.
    bar = Ref();
  }
};

// Tries the modules in order and takes the class from the first that imports. If none does, the
// result is empty with no exception set, which switches the bar off.
Ref load_tqdm_class() {
  for (const char* module : {"tqdm.auto", "tqdm"}) {
    const Ref loaded = Ref::steal(PyImport_ImportModule(module));
    if (!loaded) {
      PyErr_Clear();
      continue;
    }
    Ref cls = Ref::steal(PyObject_GetAttrString(loaded.get(), "tqdm"));
    if (!cls) PyErr_Clear();
    return cls;
  }
  return Ref();
}

// embed_texts / embed_node_texts: (type, column, batch_size, show_progress,
// mode) by position, then metric (and entity for embed_texts).
PyObject* run_node_text_embedding(PyObject* self, const BoundArgs& args, std::size_t metric_slot,
                                  bool relationship = false) {
  std::string node_type, column;
  if (!args.to_string(0, node_type) || !args.to_string(1, column)) return nullptr;
  std::optional<std::uint64_t> batch_size;
  // Shown unless the caller says otherwise; optional_bool_arg leaves this value alone for an
  // absent or None argument.
  bool show_progress = true;
  std::optional<std::string> mode_text, metric;
  if (!optional_u64_arg(args, 2, batch_size) || !optional_bool_arg(args, 3, show_progress) ||
      !optional_text_arg(args, 4, mode_text) || !optional_text_arg(args, metric_slot, metric))
    return nullptr;

  // Held for the entire run, also while the model is at work and the lock is free, so the graph
  // cannot change between the reading of the texts and the installing of the vectors. A model that
  // calls back into a borrowing method of this same handle is refused.
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  KgHandle& h = kg(self)->value;
  if (!check_write_allowed(h)) return nullptr;
  embeddings::EmbedMode mode = embeddings::EmbedMode::Missing;
  // No mode means Missing, the same as the word 'missing', which is accepted by the last branch
  // without changing anything.
  if (mode_text) {
    if (*mode_text == "changed")
      mode = embeddings::EmbedMode::Changed;
    else if (*mode_text == "all")
      mode = embeddings::EmbedMode::All;
    else if (*mode_text != "missing")
      return raise_value_error(
          relationship ? fmt::format("embed_relationship_texts(mode={}): unknown mode. Use 'missing' (default), "
                                     "'changed' (re-embed relationships whose text changed), or 'all'.",
                                     quote_debug(*mode_text))
                       : fmt::format("embed_texts(mode={}): unknown mode. Use 'missing' (default), 'changed' "
                                     "(re-embed nodes whose text changed), or 'all'.",
                                     quote_debug(*mode_text)));
  }
  SharedDirGraph graph = h.graph;  // held while the lock is released
  // Only node types are looked up here; an unknown relationship type goes on to the run itself.
  if (!relationship && !has_node_type(*graph, node_type)) {
    return raise_value_error(fmt::format("Node type '{}' does not exist in the graph", node_type));
  }

  // Points into the graph that `graph` keeps alive, or is null when the column has no store yet.
  // It must not be used after `graph` is reset further down.
  const embeddings::EmbeddingStore* store = relationship
                                                ? embeddings::find_relationship_store(*graph, node_type, column)
                                                : embeddings::find_node_store(*graph, node_type, column);
  // An existing store passes on its dimension and the model recorded with it; without one the
  // embedder gets dimension 0 and no model.
  embeddings::TextEmbedder embedder = text_embedder(h.embedder, store != nullptr ? store->dimension : 0,
                                                    store != nullptr ? store->model : std::optional<std::string>());
  Progress progress;
  // tqdm is imported only when a bar is wanted, so a quiet run does not pay for the import.
  if (show_progress) progress.tqdm_class = load_tqdm_class();
  progress.description = fmt::format("Embedding {}.{}", node_type, column);
  embeddings::EmbedRunOptions options;
  // 256 texts go to the model per batch unless the caller names another size, matching the default
  // in the signatures below.
  options.batch_size = batch_size.value_or(256);
  options.load_when_idle = static_cast<bool>(h.embedder);
  // Both callbacks are invoked from the run, where this thread has given up the interpreter lock,
  // so each takes it just for its own Python calls. They capture `progress` by reference, which
  // works because it outlives the run.
  options.on_start = [&](std::uint64_t total) {
    const PyGILState_STATE state = PyGILState_Ensure();
    progress.start(total);
    PyGILState_Release(state);
  };
  options.on_batch = [&](std::uint64_t count) {
    const PyGILState_STATE state = PyGILState_Ensure();
    progress.advance(count);
    PyGILState_Release(state);
  };
  std::variant<embeddings::EmbedRun, embeddings::EmbedError> outcome;
  {
    // Without this release other Python threads would stand still for the whole run. Nothing in
    // this block may touch Python objects directly; the callbacks and the embedder take the lock
    // when they need it.
    ReleasedLock unlocked;
    outcome = relationship
                  ? embeddings::embed_relationship_texts(*graph, node_type, column, mode, embedder, options, metric)
                  : embeddings::embed_node_texts(*graph, node_type, column, mode, embedder, options, metric);
  }
  // Closed before the outcome is looked at, so it happens after a failed run too, and before any
  // exception is set that the Python call inside could disturb.
  progress.close();
  // The three kinds of failure reach Python differently: a refusal is a ValueError, a failing
  // model a RuntimeError, and a dimension conflict a ValueError that names both sizes and the ways
  // out.
  if (auto* error = std::get_if<embeddings::EmbedError>(&outcome)) {
    if (auto* refusal = std::get_if<embeddings::EmbedRefusal>(error)) return raise_value_error(refusal->message);
    if (auto* failure = std::get_if<embeddings::EmbedderFailure>(error)) {
      PyErr_SetString(PyExc_RuntimeError, failure->message.c_str());
      return nullptr;
    }
    // The only kind left after the two checks above. A further alternative in the variant would
    // make this `get` throw, so it needs its own branch before this line.
    const auto& conflict = std::get<embeddings::EmbedDimensionConflict>(*error);
    if (relationship)
      return raise_value_error(fmt::format(
          "embed_relationship_texts(): the model produces {}-d vectors but the existing '{}.{}_emb' relationship "
          "store is {}-d — embedding the rest would mix dimensions and corrupt search. Re-embed with mode='all' to "
          "rebuild at the new dimension, or remove_relationship_embeddings('{}', '{}') first.",
          conflict.model_dimension, node_type, column, conflict.store_dimension, node_type, column));
    return raise_value_error(fmt::format(
        "embed_texts(): the model produces {}-d vectors but the existing '{}.{}_emb' store is {}-d — embedding the "
        "rest would mix dimensions and corrupt search. Re-embed the whole column with mode='all' to rebuild at the "
        "new dimension, or remove_embeddings('{}', '{}') first.",
        conflict.model_dimension, node_type, column, conflict.store_dimension, node_type, column));
  }
  embeddings::EmbedRun& run = std::get<embeddings::EmbedRun>(outcome);
  graph.reset();  // so the write below does not copy the graph for it
  // No store means that the run has nothing to install; the graph is then not opened for writing,
  // nothing is logged, and only the counts are returned.
  if (run.store) {
    // The run itself worked on a read-only view, and this is the one place where its result enters
    // the graph. If publishing then fails, write_stores puts the earlier stores back and the
    // computed vectors are lost.
    const bool written = write_stores(h, [&](DirGraph& g) {
      if (relationship) {
        // The relationship store takes its written entries as edge indexes, so they are copied
        // into a vector of that type; the node store takes `run.written` as it is.
        std::vector<storage::EdgeIndex> written(run.written.begin(), run.written.end());
        embeddings::install_relationship_store(g, node_type, column, std::move(*run.store), run.replaces, written);
      } else {
        embeddings::install_node_store(g, node_type, column, std::move(*run.store), run.replaces, run.written);
      }
      return true;
    });
    if (!written) return nullptr;
  }
  // Only the store was moved out of `run`, so the counts are still intact here.
  const embeddings::EmbedOutcome& o = run.outcome;
  return new_dict([&](PyObject* dict) {
           return set_item(dict, "embedded", Ref::steal(PyLong_FromUnsignedLongLong(o.embedded))) &&
                  set_item(dict, "skipped", Ref::steal(PyLong_FromUnsignedLongLong(o.skipped))) &&
                  set_item(dict, "skipped_existing", Ref::steal(PyLong_FromUnsignedLongLong(o.skipped_existing))) &&
                  set_item(dict, "reembedded_changed", Ref::steal(PyLong_FromUnsignedLongLong(o.reembedded_changed))) &&
                  set_item(dict, "dimension", Ref::steal(PyLong_FromUnsignedLongLong(o.dimension)));
         })
      .release();
}

constexpr const char* kEmbedPos[] = {"node_type", "text_column", "batch_size", "show_progress", "mode"};
// Keyword-only slots are numbered on from the five positional ones: entity is 5 and metric 6 here,
// while metric is 5 in the list without entity. kg_embed_texts and the two methods after it pass
// these numbers by hand, so inserting a parameter shifts them all.
constexpr KeywordParam kEmbedTextsKw[] = {{"entity", false}, {"metric", false}};
constexpr ArgSpec kEmbedTextsSpec{"KnowledgeGraph", "embed_texts", kEmbedPos, 0, 2, kEmbedTextsKw};
constexpr KeywordParam kEmbedNodeKw[] = {{"metric", false}};
constexpr ArgSpec kEmbedNodeSpec{"KnowledgeGraph", "embed_node_texts", kEmbedPos, 0, 2, kEmbedNodeKw};

PyObject* kg_embed_texts(PyObject* self, const BoundArgs& args) {
  // Resolved before the shared routine starts, so a bad entity is reported ahead of errors in the
  // other arguments.
  auto entity = entity_arg(args, 5, "embed_texts");
  if (!entity) return nullptr;
  return run_node_text_embedding(self, args, 6, *entity == EntityKind::Relationship);
}

PyObject* kg_embed_node_texts(PyObject* self, const BoundArgs& args) { return run_node_text_embedding(self, args, 5); }

constexpr const char* kEmbedRelPos[] = {"relationship_type", "text_column", "batch_size", "show_progress", "mode"};
// Reuses the keyword list of embed_node_texts, as both take just metric; a keyword added there
// shows up in both methods.
constexpr ArgSpec kEmbedRelSpec{"KnowledgeGraph", "embed_relationship_texts", kEmbedRelPos, 0, 2, kEmbedNodeKw};

PyObject* kg_embed_relationship_texts(PyObject* self, const BoundArgs& args) {
  // An explicit None for these two is a TypeError here, whereas embed_texts accepts
  // show_progress=None as the default. The test has to come first, because the shared routine
  // cannot tell None from an omitted argument.
  for (const auto& [slot, name] :
       {std::pair{std::size_t{2}, "batch_size"}, std::pair{std::size_t{3}, "show_progress"}}) {
    if (args.given(slot) && args.get(slot) == Py_None) {
      PyErr_Format(PyExc_TypeError, "argument '%s': 'NoneType' object cannot be converted", name);
      return nullptr;
    }
  }
  // Passes true directly, as this method has no entity argument; with the same arguments it does
  // the work of embed_texts with entity='relationship'.
  return run_node_text_embedding(self, args, 5, true);
}

PyMethodDef kEmbeddingMethods[] = {
    {"set_embedder", as_pycfunction(&vector_entry<kSetEmbedderSpec, &kg_set_embedder>), METH_FASTCALL | METH_KEYWORDS,
     "set_embedder($self, model)\n--\n\nRegister or unbind an embedding model on the graph.\n\nPass a model object to "
     "register; pass ``None`` to unbind the\ncurrently-registered embedder.\n\nThe model must have:\n- ``dimension: "
     "int`` — the embedding vector size\n- ``embed(texts: list[str]) -> list[list[float]]`` — batch embedding "
     "method\n\nAfter registering, ``embed_texts()`` and ``search_text()`` use the\nregistered model automatically.  "
     "The model is **not** serialized —\ncall ``set_embedder()`` again after ``load()``."},
    {"embed_texts", as_pycfunction(&vector_entry<kEmbedTextsSpec, &kg_embed_texts>), METH_FASTCALL | METH_KEYWORDS,
     "embed_texts($self, node_type, text_column, batch_size=256, show_progress=True, mode=None, *, entity=\"node\", "
     "metric=None)\n--\n\nEmbed a text column with the registered model, for a node type (default) or, with "
     "entity='relationship', a relationship type."},
    {"embed_relationship_texts", as_pycfunction(&vector_entry<kEmbedRelSpec, &kg_embed_relationship_texts>),
     METH_FASTCALL | METH_KEYWORDS,
     "embed_relationship_texts($self, relationship_type, text_column, batch_size=256, show_progress=True, mode=None, "
     "*, metric=None)\n--\n\nEmbed a text column for every relationship of a type with the registered model."},
    {"embed_node_texts", as_pycfunction(&vector_entry<kEmbedNodeSpec, &kg_embed_node_texts>),
     METH_FASTCALL | METH_KEYWORDS,
     "embed_node_texts($self, node_type, text_column, batch_size=256, show_progress=True, mode=None, *, "
     "metric=None)\n--\n\nEmbed a text column for every node of a type with the registered model."},
};

MethodBlock kEmbeddingBlock{kKnowledgeGraphClass, kEmbeddingMethods, {}, {}};
const BlockRegistrar kEmbeddingRegistrar(kEmbeddingBlock);

}  // namespace
}  // namespace tessel::py
