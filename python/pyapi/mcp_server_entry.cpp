#include "pyapi/mcp_server_entry.h"

#include <optional>
#include <string>
#include <vector>

#include "bridge/arg_match.h"
#include "bridge/bridge.h"
#include "mcp-server/boot/run_service.h"
#include "pyapi/embedder.h"

namespace tessel::py {

namespace {

constexpr const char* kRunMcpPos[] = {"argv", "embedder_factory"};
constexpr ArgSpec kRunMcpSpec{nullptr, "_run_mcp_server", kRunMcpPos, 0, 1, {}};

// A Python embedding model as the server uses it: each call takes the
// interpreter lock for its own duration on the calling thread; dimension and
// identity are read once, when the factory hands the model over.
class PyEmbedderAdapter : public mcp::EmbeddingModel {
 public:
  explicit PyEmbedderAdapter(EmbedderBinding binding) : binding_(std::move(binding)) {}
  std::uint64_t dimension() override { return binding_->dimension; }
  std::optional<std::string> model_id() override { return binding_->model_name; }
  MessageOr<std::vector<std::vector<double>>> embed(const std::vector<std::string>& texts) override {
    const PyGILState_STATE state = PyGILState_Ensure();
    std::optional<std::vector<std::vector<double>>> vectors;
    std::string failure;
    {
      const Ref list = new_str_list(texts);
      const Ref answer = list ? Ref::steal(PyObject_CallMethod(binding_->model, "embed", "O", list.get())) : Ref();
      if (answer) vectors = python_vectors_of(answer.get());
      if (!vectors) failure = "embedder.embed() failed: " + take_python_error_text();
    }
    PyGILState_Release(state);
    if (!vectors) return fail_text(std::move(failure));
    return std::move(*vectors);
  }
  MessageOr<void> load() override { return call("load"); }
  MessageOr<void> unload() override { return call("unload"); }

 private:
  MessageOr<void> call(const char* method) {
    const PyGILState_STATE state = PyGILState_Ensure();
    std::optional<std::string> failure;
    if (!call_optional_method(binding_->model, method)) {
      failure = "embedder." + std::string(method) + "() failed: " + take_python_error_text();
    }
    PyGILState_Release(state);
    if (failure) return fail_text(std::move(*failure));
    return {};
  }
  EmbedderBinding binding_;
};

// The holder of the Python factory callable; released under the lock.
struct PyFactoryHolder {
  PyObject* callable = nullptr;
  ~PyFactoryHolder() {
    if (callable != nullptr) release_later(callable);
  }
};

// The server's embedder factory over a Python callable: called with the
// `extensions.embedder` section as JSON text, it must return an object with
// an integer `dimension` and an `embed` method.
mcp::EmbedderFactory python_embedder_factory(PyObject* callable) {
  auto holder = std::make_shared<PyFactoryHolder>();
  Py_INCREF(callable);
  holder->callable = callable;
  mcp::EmbedderFactory factory;
  factory.build = [holder](const std::string& config_json) -> MessageOr<std::shared_ptr<mcp::EmbeddingModel>> {
    const PyGILState_STATE state = PyGILState_Ensure();
    std::string failure;
    EmbedderBinding binding;
    {
      const Ref text = Ref::steal(PyUnicode_FromStringAndSize(config_json.data(), config_json.size()));
      const Ref model = text ? Ref::steal(PyObject_CallFunctionObjArgs(holder->callable, text.get(), nullptr)) : Ref();
      if (!model) {
        failure = "python embedder construction failed: embedder factory raised: " + take_python_error_text();
      } else {
        const Ref embed = Ref::steal(PyObject_GetAttrString(model.get(), "embed"));
        if (embed) binding = read_embedder_identity(model.get());
        if (!binding) {
          failure =
              "python embedder construction failed: embedder factory returned an object missing the EmbeddingModel "
              "protocol (need `dimension` + `embed`): " +
              take_python_error_text();
        }
      }
    }
    PyGILState_Release(state);
    if (!binding) return fail_text(std::move(failure));
    return std::shared_ptr<mcp::EmbeddingModel>(std::make_shared<PyEmbedderAdapter>(std::move(binding)));
  };
  return factory;
}

// Serves with the interpreter lock released until the client closes its
// input; a boot or handshake failure raises RuntimeError.
PyObject* run_mcp_server_impl(PyObject* /*module*/, const BoundArgs& args) {
  // argv: a sequence of str; a str itself is refused, not split into letters.
  PyObject* argv = args.get(0);
  const auto refuse = [&]() -> PyObject* {
    args.fail_with_note(0);
    return nullptr;
  };
  if (PyUnicode_Check(argv) || PyBytes_Check(argv) || !PySequence_Check(argv)) {
    PyErr_SetString(PyExc_TypeError, "_run_mcp_server expects a list of argument strings");
    return refuse();
  }
  const Py_ssize_t n = PySequence_Size(argv);
  if (n < 0) return refuse();
  std::vector<std::string> items;
  items.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Ref item = Ref::steal(PySequence_GetItem(argv, i));
    if (!item) return refuse();
    if (!PyUnicode_Check(item.get())) {
      PyErr_SetString(PyExc_TypeError, "_run_mcp_server expects a list of argument strings");
      return refuse();
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(item.get(), &size);
    if (!text) return refuse();
    items.emplace_back(text, static_cast<std::size_t>(size));
  }
  // The self-test's child re-enters the module through this interpreter.
  std::optional<std::string> host_python;
  if (PyObject* executable = PySys_GetObject("executable"); executable && PyUnicode_Check(executable)) {
    Py_ssize_t size = 0;
    if (const char* text = PyUnicode_AsUTF8AndSize(executable, &size)) {
      host_python.emplace(text, static_cast<std::size_t>(size));
    } else {
      PyErr_Clear();
    }
  }
  std::optional<mcp::EmbedderFactory> factory;
  if (PyObject* callable = args.get_unless_none(1)) {
    if (!PyCallable_Check(callable)) {
      PyErr_SetString(PyExc_TypeError, "embedder_factory must be callable");
      return nullptr;
    }
    factory = python_embedder_factory(callable);
  }
  mcp::ServerExit exit;
  {
    ReleasedLock unlocked;
    exit = mcp::run_mcp_server(items, 0, 1, factory, host_python);
  }
  if (exit.error) {
    PyErr_SetString(PyExc_RuntimeError, exit.error->c_str());
    return nullptr;
  }
  return PyLong_FromLong(exit.status);
}

}  // namespace

PyMethodDef run_mcp_server_def = {
    "_run_mcp_server", as_pycfunction(&vector_entry<kRunMcpSpec, &run_mcp_server_impl>), METH_FASTCALL | METH_KEYWORDS,
    "_run_mcp_server(argv, embedder_factory=None)\n--\n\nRuns `tessel-mcp-server` with `argv` (without the program "
    "name) over this process's standard input and output; returns the exit status."};

}  // namespace tessel::py
