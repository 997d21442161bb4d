/*
 * Runs the command line inside the calling Python process and turns its outcome into a Python
 * result. The arguments are first copied into C++ strings, the command then runs with the
 * interpreter's lock released, and the outcome is read once the lock is held again. A plain status
 * comes back as an int, while an error in the outcome becomes an exception.
 */
#include "pyapi/run_cli.h"

#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "cli/entry.h"
#include "errors/exception_classes.h"

namespace tessel::py {
namespace {

// Each argument as the operating system passed it: str through the file
// system encoding (undecodable bytes come back as they were), or bytes.
bool read_arguments(PyObject* list, std::vector<std::string>& out) {
  if (!PyList_Check(list) && !PyTuple_Check(list)) {
    PyErr_SetString(PyExc_TypeError, "_run_cli expects a list of argument strings");
    return false;
  }
  // The new list holds its own references, so the borrowed items below stay alive whatever happens
  // to the caller's list.
  const Ref items = Ref::steal(PySequence_List(list));
  if (!items) return false;
  const Py_ssize_t n = PyList_Size(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GetItem(items.get(), i);  // borrowed
    Ref bytes;
    if (PyUnicode_Check(item)) {
      bytes = Ref::steal(PyUnicode_EncodeFSDefault(item));
    } else if (PyBytes_Check(item)) {
      bytes = Ref::borrow(item);
    } else {
      PyErr_SetString(PyExc_TypeError, "_run_cli expects a list of argument strings");
      return false;
    }
    // Catches a str that could not be encoded; the encoder has already set the exception.
    if (!bytes) return false;
    char* data = nullptr;
    Py_ssize_t size = 0;
    // Asking for the size as well lets an argument with an embedded zero byte through whole;
    // without it such bytes raise ValueError.
    if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) return false;
    out.emplace_back(data, static_cast<std::size_t>(size));
  }
  return true;
}

constexpr const char* kRunCliPos[] = {"argv"};
constexpr ArgSpec kRunCliSpec{nullptr, "_run_cli", kRunCliPos, 0, 1, {}};

PyObject* run_cli_impl(PyObject* /*module*/, const BoundArgs& call) {
  std::vector<std::string> args;
  if (!read_arguments(call.get(0), args)) {
    call.fail_with_note(0);
    return nullptr;
  }
  cli::CliRunOutcome outcome;
  {
    // No Python object may be touched in this scope. The inner braces take the lock back before
    // the exceptions below are set.
    ReleasedLock unlocked;
    outcome = cli::run_cli(args);
  }
  if (outcome.error) {
    if (outcome.error->reported_agent_failure) {
      const Ref cls = cli_reported_agent_failure_class();
      if (cls) PyErr_SetNone(cls.get());
      return nullptr;
    }
    PyErr_SetString(PyExc_RuntimeError, outcome.error->text().c_str());
    return nullptr;
  }
  // A nonzero status without an error is returned, not raised.
  return PyLong_FromLong(outcome.status);
}

}  // namespace

PyMethodDef run_cli_def = {
    "_run_cli", as_pycfunction(&vector_entry<kRunCliSpec, &run_cli_impl>), METH_FASTCALL | METH_KEYWORDS,
    "_run_cli(argv)\n--\n\nRun the `tessel` command line in process with the arguments (without the program name); "
    "returns the exit status. A failed command raises RuntimeError; an agent failure already printed raises "
    "_CliReportedAgentFailure."};

}  // namespace tessel::py
