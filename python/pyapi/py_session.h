// Transaction and Session: snapshot isolation over one KnowledgeGraph
// (transaction.cpp) and the thread-safe, shareable handle over one graph
// (session.cpp).
#pragma once

#include "bridge/type_object.h"
#include "module/python.h"

namespace tessel::py {

extern ClassDef kTransactionClass;
extern ClassDef kSessionClass;

// The module function `open_session`.
extern PyMethodDef open_session_def;

// Refuses a write_scope given with a write statement, rather than ignoring
// it: a scope the engine cannot enforce yet must not let mutations through.
// Sets ValueError and returns nullptr.
PyObject* refuse_write_scope();

}  // namespace tessel::py
