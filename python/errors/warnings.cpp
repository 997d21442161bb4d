/*
 * Python reads and sets the engine's query warning policy through two functions defined here, and
 * C++ callers hand over collected texts to be issued as Python warnings. The accepted policy words
 * are decided by the engine's setter; this code only turns a refusal into an ArgumentError. The
 * two paths are independent: emit_user_warnings does not consult the policy.
 */
#include "errors/warnings.h"

#include "bridge/bridge.h"
#include "errors/exception_classes.h"

namespace tessel::py {
namespace {

PyObject* get_policy_impl(PyObject* /*module*/) { return new_str(cypher::get_query_warning_policy()).release(); }

constexpr const char* kSetPolicyPositional[] = {"policy"};
constexpr ArgSpec kSetPolicySpec{nullptr, "set_query_warning_policy", kSetPolicyPositional, 0, 1, {}};

PyObject* set_policy_impl(PyObject* /*module*/, const BoundArgs& args) {
  std::string policy;
  if (!args.to_string(0, policy)) return nullptr;
  // The words in the message below are a copy for the reader, so a policy added to the engine has
  // to be added there too.
  if (!cypher::set_query_warning_policy(policy).ok()) {
    // Raised directly: no "Invalid argument: " prefix and no instance code.
    std::string message = "set_query_warning_policy expects 'stderr', 'silent' or 'pywarn'. Got '" + policy +
                          "'. 'stderr' prints `warning: ...` (the default), 'silent' prints nothing, 'pywarn' "
                          "raises a UserWarning through the warnings module. ResultView.warnings carries the "
                          "warnings under every policy.";
    const Ref cls = exception_class(ExcClass::ArgumentError);
    if (!cls) return nullptr;
    // If the message string cannot be created, that failure's own error stays set, so returning
    // nullptr is right either way.
    if (const Ref text = new_str(message)) PyErr_SetObject(cls.get(), text.get());
    return nullptr;
  }
  Py_RETURN_NONE;
}

}  // namespace

int emit_user_warnings(std::span<const std::string> texts) {
  for (const std::string& text : texts) {
    // Returning at once keeps the pending Python error intact, as issuing another warning would
    // run Python code with an error set.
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
