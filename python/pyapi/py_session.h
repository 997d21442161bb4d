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

}  // namespace tessel::py
