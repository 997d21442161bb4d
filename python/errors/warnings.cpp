#include "errors/warnings.h"

#include <atomic>

#include "bridge/bridge.h"
#include "errors/exception_classes.h"

namespace tessel::py {
namespace {

std::atomic<QueryWarningPolicy> g_policy{QueryWarningPolicy::Stderr};
std::atomic<bool> g_quiet{false};

const char* policy_name(QueryWarningPolicy p) {
  switch (p) {
    case QueryWarningPolicy::Stderr: return "stderr";
    case QueryWarningPolicy::Silent: return "silent";
    case QueryWarningPolicy::Pywarn: return "pywarn";
  }
  return "stderr";
}

PyObject* get_policy_impl(PyObject* /*module*/) { return PyUnicode_FromString(policy_name(query_warning_policy())); }

constexpr const char* kSetPolicyPositional[] = {"policy"};
constexpr ArgSpec kSetPolicySpec{nullptr, "set_query_warning_policy", kSetPolicyPositional, 0, 1, {}};

PyObject* set_policy_impl(PyObject* /*module*/, const BoundArgs& args) {
  std::string policy;
  if (!args.to_string(0, policy)) return nullptr;
  QueryWarningPolicy chosen;
  if (policy == "stderr") {
    chosen = QueryWarningPolicy::Stderr;
  } else if (policy == "silent") {
    chosen = QueryWarningPolicy::Silent;
  } else if (policy == "pywarn") {
    chosen = QueryWarningPolicy::Pywarn;
  } else {
    // Raised directly: no "Invalid argument: " prefix and no instance code.
    std::string message = "set_query_warning_policy expects 'stderr', 'silent' or 'pywarn'. Got '" + policy +
                          "'. 'stderr' prints `warning: ...` (the default), 'silent' prints nothing, 'pywarn' "
                          "raises a UserWarning through the warnings module. ResultView.warnings carries the "
                          "warnings under every policy.";
    PyObject* cls = exception_class(ExcClass::ArgumentError);
    if (cls == nullptr) return nullptr;
    PyObject* text = new_str(message);
    if (text != nullptr) PyErr_SetObject(cls, text);
    Py_XDECREF(text);
    Py_DECREF(cls);
    return nullptr;
  }
  g_policy.store(chosen, std::memory_order_relaxed);
  g_quiet.store(chosen != QueryWarningPolicy::Stderr, std::memory_order_relaxed);
  Py_RETURN_NONE;
}

}  // namespace

QueryWarningPolicy query_warning_policy() { return g_policy.load(std::memory_order_relaxed); }
bool quiet_warnings() { return g_quiet.load(std::memory_order_relaxed); }

int emit_user_warnings(std::span<const std::string> texts) {
  for (const std::string& text : texts) {
    if (warn_user(text) < 0) return -1;
  }
  return 0;
}

PyMethodDef get_query_warning_policy_def = {
    "get_query_warning_policy", as_pycfunction(&receiver_entry<&get_policy_impl>), METH_NOARGS,
    "get_query_warning_policy()\n--\n\nThe policy currently in effect: `\"stderr\"`, `\"silent\"` or `\"pywarn\"`."};

PyMethodDef set_query_warning_policy_def = {
    "set_query_warning_policy", as_pycfunction(&vector_entry<kSetPolicySpec, &set_policy_impl>),
    METH_FASTCALL | METH_KEYWORDS,
    "set_query_warning_policy(policy)\n--\n\nSelect how query warnings are announced, for the whole process.\n\n"
    "`\"stderr\"` (default), `\"silent\"`, or `\"pywarn\"`. See the module docs for\nthe semantics; the docstring "
    "users read is in `tessel/__init__`."};

}  // namespace tessel::py
