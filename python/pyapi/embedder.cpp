/*
 * Lets the engine turn texts into vectors through a Python model object. read_embedder_identity
 * reads the model's dimension and name once into a shared identity, and the callables built here
 * hold that pointer, which keeps the model alive. engine_embedder runs load, embed and unload
 * under one hold of the interpreter lock and gives doubles; text_embedder offers the three as
 * separate callables that each take the lock, and gives floats. On both routes a Python exception
 * becomes text, or is dropped for unload, before the lock is released; the plain converters leave
 * it set for their caller.
 */
#include "pyapi/embedder.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>

#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bridge/bridge.h"
#include "datatypes/message_or.h"

namespace tessel::py {
namespace {

// A non-empty str attribute, else nullopt; any error while reading is cleared.
std::optional<std::string> optional_name(PyObject* model, const char* attribute) {
  // A missing attribute and a property that raises look the same here: both end as nullopt.
  const Ref value = Ref::steal(PyObject_GetAttrString(model, attribute));
  if (!value) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::optional<std::string> out;
  if (PyUnicode_Check(value.get())) {
    Py_ssize_t n = 0;
    // The null text of a str that cannot be encoded as UTF-8 and the empty str share the else
    // branch, so both count as no name.
    if (const char* text = PyUnicode_AsUTF8AndSize(value.get(), &n); text != nullptr && n > 0)
      out.emplace(text, static_cast<std::size_t>(n));
    else
      PyErr_Clear();
  }
  return out;
}

}  // namespace

// "TypeError: message" of the pending exception, cleared.
std::string take_python_error_text() {
  const FetchedError error = FetchedError::fetch(/*normalised=*/true);
  PyObject* value = error.value.get();
  std::string out = value != nullptr ? type_name_of(value) : std::string("Exception");
  if (value != nullptr) {
    if (const Ref text = Ref::steal(PyObject_Str(value))) {
      Py_ssize_t n = 0;
      // An exception with an empty message gives the type name alone: ValueError("") becomes
      // "ValueError", with no trailing colon.
      if (const char* s = PyUnicode_AsUTF8AndSize(text.get(), &n); s != nullptr && n > 0)
        out += ": " + std::string(s, static_cast<std::size_t>(n));
    }
    // str() on the exception may itself have raised; that second error must not stay pending after
    // the first was reported.
    PyErr_Clear();
  }
  return out;
}

// Calls model.<name>() when the model has it; false with the error set when
// the call raised.
bool call_optional_method(PyObject* model, const char* name) {
  const Ref method = Ref::steal(PyObject_GetAttrString(model, name));
  if (!method) {
    PyErr_Clear();
    return true;
  }
  // The method's return value is dropped; only a null result counts as failure, and its exception
  // stays set for the caller to read or clear.
  return static_cast<bool>(Ref::steal(PyObject_CallNoArgs(method.get())));
}

// One vector per item of the model's answer; nullopt with the error set.
std::optional<std::vector<std::vector<double>>> python_vectors_of(PyObject* answer) {
  std::vector<std::vector<double>> out;
  const Ref outer = Ref::steal(PyObject_GetIter(answer));
  if (!outer) return std::nullopt;
  // PyIter_Next answers null both at the end and on an error, so leaving either loop proves
  // nothing by itself. The PyErr_Occurred checks after the loops tell the two apart, and a
  // half-read row is never pushed.
  while (const Ref row = Ref::steal(PyIter_Next(outer.get()))) {
    std::vector<double> vector;
    const Ref inner = Ref::steal(PyObject_GetIter(row.get()));
    if (!inner) break;
    while (const Ref x = Ref::steal(PyIter_Next(inner.get()))) {
      const double v = PyFloat_AsDouble(x.get());
      // -1.0 is both a legal element and PyFloat_AsDouble's error value, so only the pending
      // exception decides.
      if (v == -1.0 && PyErr_Occurred()) break;
      vector.push_back(v);
    }
    if (PyErr_Occurred()) break;
    out.push_back(std::move(vector));
  }
  if (PyErr_Occurred()) return std::nullopt;
  return out;
}

namespace {

// load, embed, unload, with the interpreter lock held; the vectors or the
// failure text.
std::variant<std::vector<std::vector<double>>, std::string> embed_locked(PyObject* model,
                                                                         const std::vector<std::string>& texts) {
  // When load fails, neither embed nor unload is called.
  if (!call_optional_method(model, "load")) return "model.load() failed: " + take_python_error_text();
  std::optional<std::vector<std::vector<double>>> vectors;
  std::string failure;
  const Ref list = new_str_list(texts);
  // If the list could not be built, the call is skipped and the pending error is reported below as
  // an embed failure.
  const Ref answer = list ? Ref::steal(PyObject_CallMethod(model, "embed", "O", list.get())) : Ref();
  if (answer) vectors = python_vectors_of(answer.get());
  // The text has to be taken before unload runs: calling into Python with an exception still
  // pending is not allowed, and unload's own error would otherwise get mixed up with this one.
  if (!vectors) failure = "model.embed() failed: " + take_python_error_text();
  // Unloaded whether embed succeeded or not; a failing unload is not the
  // statement's failure.
  if (!call_optional_method(model, "unload")) PyErr_Clear();
  if (!vectors) return failure;
  return std::move(*vectors);
}

// "TypeName: message" of the pending exception for the embedding runs'
// messages (the qualified type name), cleared.
std::string take_qualified_error_text() {
  const FetchedError error = FetchedError::fetch(/*normalised=*/true);
  PyObject* value = error.value.get();
  std::string out = "Exception";
  if (value != nullptr) {
    if (const Ref name =
            Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__qualname__"))) {
      Py_ssize_t n = 0;
      if (const char* s = PyUnicode_AsUTF8AndSize(name.get(), &n); s != nullptr)
        out.assign(s, static_cast<std::size_t>(n));
    }
    // A failed name lookup leaves "Exception" as the type, and its error must be gone before
    // PyObject_Str is called.
    PyErr_Clear();
    if (const Ref text = Ref::steal(PyObject_Str(value))) {
      Py_ssize_t n = 0;
      // Unlike take_python_error_text, an empty message keeps the separator: ValueError("")
      // becomes "ValueError: ".
      if (const char* s = PyUnicode_AsUTF8AndSize(text.get(), &n); s != nullptr)
        out += ": " + std::string(s, static_cast<std::size_t>(n));
    } else {
      out += ": <exception str() failed>";
    }
    PyErr_Clear();
  }
  return out;
}

// A one-dimensional buffer of native float32 or float64 numbers (a numpy
// row, an array.array), read in one pass: the same floats the element-wise
// path below gives. Anything else answers nullopt with no error set.
std::optional<std::vector<float>> f32_buffer_row(PyObject* row) {
  if (!PyObject_CheckBuffer(row)) return std::nullopt;
  Py_buffer view;
  // Asks for strides and a format string but not for write access, so read-only and non-contiguous
  // arrays qualify.
  if (PyObject_GetBuffer(row, &view, PyBUF_RECORDS_RO) != 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::optional<std::vector<float>> out;
  const char* format = view.format == nullptr ? "B" : view.format;
  // Skips a byte-order prefix only when it means this machine's own order, so "<f" reads as "f" on
  // a little-endian host. A ">f" buffer there keeps its prefix, matches neither format below and
  // is left to the element-wise path.
  if (*format == '@' || *format == '=' || (std::endian::native == std::endian::little && *format == '<')) ++format;
  const bool f32 = format[0] == 'f' && format[1] == '\0' && view.itemsize == 4;
  const bool f64 = format[0] == 'd' && format[1] == '\0' && view.itemsize == 8;
  if (view.ndim == 1 && (f32 || f64)) {
    const auto n = static_cast<std::size_t>(view.shape[0]);
    out.emplace(n);
    const auto* base = static_cast<const unsigned char*>(view.buf);
    for (std::size_t i = 0; i < n; ++i) {
      // Steps by the buffer's stride, which need not equal the item size and may be negative. In a
      // view of every second float32 the stride is 8, so element 3 is read at base + 24; in a
      // reversed view it is -4, giving base - 12.
      const unsigned char* at = base + static_cast<Py_ssize_t>(i) * view.strides[0];
      if (f32) {
        // Copied by bytes because a strided address need not be aligned for a float.
        std::memcpy(&(*out)[i], at, sizeof(float));
      } else {
        double x;
        std::memcpy(&x, at, sizeof x);
        (*out)[i] = static_cast<float>(x);
      }
    }
  }
  PyBuffer_Release(&view);
  return out;
}

// One row of floats from a sequence that is not a str; nullopt with the error set.
std::optional<std::vector<float>> f32_row(PyObject* row) {
  // Both types pass PySequence_Check, and iterating bytes gives integers, so b"ab" would otherwise
  // become the vector 97, 98.
  if (PyUnicode_Check(row) || PyBytes_Check(row)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to a vector: a sequence of numbers is expected",
                 type_name_of(row).c_str());
    return std::nullopt;
  }
  // An empty answer here sets no error; it only means the row goes through the iterator below, as
  // lists and integer arrays do.
  if (auto read = f32_buffer_row(row)) return read;
  if (!PySequence_Check(row)) {
    PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'Sequence'", type_name_of(row).c_str());
    return std::nullopt;
  }
  std::vector<float> out;
  const Ref it = Ref::steal(PyObject_GetIter(row));
  if (!it) return std::nullopt;
  while (const Ref x = Ref::steal(PyIter_Next(it.get()))) {
    const double v = PyFloat_AsDouble(x.get());
    if (v == -1.0 && PyErr_Occurred()) return std::nullopt;
    out.push_back(static_cast<float>(v));
  }
  if (PyErr_Occurred()) return std::nullopt;
  return out;
}

// Can be called from a thread that does not hold the interpreter lock. The result leaves the
// locked block as plain C++ data, so nothing after the release touches Python.
MessageOr<std::vector<std::vector<float>>> embed_with_lock(PyObject* model, const std::vector<std::string>& texts) {
  const PyGILState_STATE state = PyGILState_Ensure();
  std::optional<std::vector<std::vector<float>>> vectors;
  std::string failure;
  {
    // The references go before the lock does.
    const Ref list = new_str_list(texts);
    const Ref answer = list ? Ref::steal(PyObject_CallMethod(model, "embed", "O", list.get())) : Ref();
    if (answer) {
      if (auto rows = f32_row_list(answer.get())) vectors = std::move(*rows);
    }
    if (!vectors) failure = "embedder.embed() failed: " + take_qualified_error_text();
  }
  PyGILState_Release(state);
  if (!vectors) return fail_text(std::move(failure));
  return std::move(*vectors);
}

}  // namespace

// Converts the outer sequence row by row and stops at the first bad row, returning no partial
// result. A two-dimensional float32 numpy array also works: iterating it yields one-dimensional
// rows, which f32_row reads through their buffers.
std::optional<std::vector<std::vector<float>>> f32_row_list(PyObject* answer) {
  if (PyUnicode_Check(answer) || PyBytes_Check(answer) || !PySequence_Check(answer)) {
    if (PyUnicode_Check(answer) || PyBytes_Check(answer))
      PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to a list of vectors",
                   type_name_of(answer).c_str());
    else
      PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'Sequence'", type_name_of(answer).c_str());
    return std::nullopt;
  }
  std::vector<std::vector<float>> out;
  const Ref it = Ref::steal(PyObject_GetIter(answer));
  if (!it) return std::nullopt;
  while (const Ref row = Ref::steal(PyIter_Next(it.get()))) {
    auto v = f32_row(row.get());
    if (!v) return std::nullopt;
    out.push_back(std::move(*v));
  }
  if (PyErr_Occurred()) return std::nullopt;
  return out;
}

// Follows the same rules as one row of a model's answer, str and bytes refusal included.
std::optional<std::vector<float>> f32_vector(PyObject* object) { return f32_row(object); }

const char* const kNoModelText =
    "No embedding model registered. Call g.set_embedder(model) first.\n\nYour model must implement:\n\n    class "
    "MyEmbedder:\n        dimension: int  # vector dimensionality (e.g. 384)\n\n        def embed(self, texts: "
    "list[str]) -> list[list[float]]:\n            # Return one vector per input text\n            ...\n\nExample "
    "with sentence-transformers:\n\n    from sentence_transformers import SentenceTransformer\n\n    class "
    "Embedder:\n        def __init__(self, model_name=\"all-MiniLM-L6-v2\"):\n            self._model = "
    "SentenceTransformer(model_name)\n            self.dimension = "
    "self._model.get_sentence_embedding_dimension()\n\n        def embed(self, texts: list[str]) -> "
    "list[list[float]]:\n            return self._model.encode(texts).tolist()\n\n    g.set_embedder(Embedder())";

// Without a binding the result still has all five callables: identity and dimension answer from
// the store's values, while load and embed fail with kNoModelText. With a binding the store's
// values are ignored in favour of the model's own.
embeddings::TextEmbedder text_embedder(EmbedderBinding binding, std::uint64_t store_dimension,
                                       std::optional<std::string> store_model) {
  embeddings::TextEmbedder out;
  if (!binding) {
    out.model_identity = [store_model] { return store_model; };
    // A store dimension of 0 is reported as 1, so this callable never answers zero.
    out.dimension = [store_dimension] { return store_dimension == 0 ? std::uint64_t{1} : store_dimension; };
    out.load = []() -> MessageOr<void> { return fail_text(kNoModelText); };
    out.embed = [](const std::vector<std::string>&) -> MessageOr<std::vector<std::vector<float>>> {
      return fail_text(kNoModelText);
    };
    out.unload = [] {};
    return out;
  }
  out.model_identity = [binding] { return binding->model_name; };
  out.dimension = [binding] { return binding->dimension; };
  // The lock is released between load, embed and unload, so other Python threads may run between
  // these steps.
  out.load = [binding]() -> MessageOr<void> {
    const PyGILState_STATE state = PyGILState_Ensure();
    std::optional<std::string> failure;
    if (!call_optional_method(binding->model, "load"))
      failure = "embedder.load() failed: " + take_qualified_error_text();
    PyGILState_Release(state);
    if (failure) return fail_text(std::move(*failure));
    return {};
  };
  out.embed = [binding](const std::vector<std::string>& texts) { return embed_with_lock(binding->model, texts); };
  out.unload = [binding] {
    const PyGILState_STATE state = PyGILState_Ensure();
    if (!call_optional_method(binding->model, "unload")) PyErr_Clear();
    PyGILState_Release(state);
  };
  return out;
}

// Without a binding the source itself is empty, so the fallback callables of text_embedder are not
// reached this way. The returned lambda can be called repeatedly, which is why it passes a copy of
// the binding each time.
embeddings::TextEmbedderSource text_embedder_source(EmbedderBinding binding) {
  if (!binding) return {};
  return [binding = std::move(binding)](std::uint64_t store_dimension, std::optional<std::string> store_model) {
    return text_embedder(binding, store_dimension, std::move(store_model));
  };
}

// Dropping a Python reference needs the interpreter lock, so the model is handed to release_later
// instead of being decremented here.
EmbedderIdentity::~EmbedderIdentity() {
  // The last holder may be an engine thread without the interpreter lock.
  if (model != nullptr) release_later(model);
}

// Returns null with the Python error set when the dimension cannot be read; a missing name is no
// error.
EmbedderBinding read_embedder_identity(PyObject* model) {
  const Ref dimension = Ref::steal(PyObject_GetAttrString(model, "dimension"));
  if (!dimension) return nullptr;
  // Accepts an int or an object with __index__, such as a numpy integer, and refuses a float like
  // 384.0. A negative value fails in the conversion below with OverflowError.
  const Ref index = Ref::steal(PyNumber_Index(dimension.get()));
  if (!index) return nullptr;
  const unsigned long long n = PyLong_AsUnsignedLongLong(index.get());
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
  auto identity = std::make_shared<EmbedderIdentity>();
  identity->dimension = n;
  // model_id wins over model_name, which is read only when the first is missing, empty or not a
  // str.
  identity->model_name = optional_name(model, "model_id");
  if (!identity->model_name) identity->model_name = optional_name(model, "model_name");
  identity->model = Ref::borrow(model).release();  // dropped through release_later
  return identity;
}

// The model's answer is checked before it reaches the caller: one vector per text, each as wide as
// the dimension read at registration. With a dimension of 384, three texts answered by two vectors
// fail on the count, and one 383-wide vector fails the whole call.
cypher::Embedder engine_embedder(EmbedderBinding binding) {
  if (!binding) return {};
  return [binding =
              std::move(binding)](const std::vector<std::string>& texts) -> Result<std::vector<std::vector<double>>> {
    std::variant<std::vector<std::vector<double>>, std::string> outcome;
    {
      const PyGILState_STATE state = PyGILState_Ensure();
      // embed_locked drops its Python references before it returns, so they are gone while the
      // lock is still held.
      outcome = embed_locked(binding->model, texts);
      PyGILState_Release(state);
    }
    if (auto* failure = std::get_if<std::string>(&outcome)) return GraphError::execution(std::move(*failure));
    auto& vectors = std::get<std::vector<std::vector<double>>>(outcome);
    if (vectors.size() != texts.size())
      return GraphError::execution(
          fmt::format("text_score: model.embed() returned {} vectors for {} texts", vectors.size(), texts.size()));
    for (const auto& v : vectors)
      if (v.size() != binding->dimension)
        return GraphError::execution(fmt::format("text_score: model returned a vector of dimension {} (expected {})",
                                                 v.size(), binding->dimension));
    return std::move(vectors);
  };
}

}  // namespace tessel::py
