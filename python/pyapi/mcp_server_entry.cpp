#include "pyapi/mcp_server_entry.h"

#include <optional>
#include <string>
#include <vector>

#include "bridge/arg_match.h"
#include "bridge/bridge.h"
#include "mcp-server/boot/run_service.h"

namespace tessel::py {

namespace {

constexpr const char* kRunMcpPos[] = {"argv", "embedder_factory"};
constexpr ArgSpec kRunMcpSpec{nullptr, "_run_mcp_server", kRunMcpPos, 0, 1, {}};

// Serves with the interpreter lock released until the client closes its
// input; a boot or handshake failure raises RuntimeError.
PyObject* run_mcp_server_impl(PyObject* /*module*/, const BoundArgs& args) {
  PyObject* argv = args.get(0);
  const Py_ssize_t n = PySequence_Size(argv);
  if (n < 0) return nullptr;
  std::vector<std::string> items;
  items.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Ref item = Ref::steal(PySequence_GetItem(argv, i));
    if (!item) return nullptr;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(item.get(), &size);
    if (!text) return nullptr;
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
  mcp::ServerExit exit;
  {
    ReleasedLock unlocked;
    exit = mcp::run_mcp_server(items, 0, 1, host_python);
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
