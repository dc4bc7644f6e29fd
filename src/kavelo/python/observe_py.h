// Shared pieces of the profile-export classes: argument conversions and the poller factory.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kavelo/observe/metrics.h"
#include "kavelo/python/binder.h"

namespace kavelo::python::observe_py {

// A uuid.UUID instance, or false with the binder's TypeError naming the parameter.
bool arg_uuid(const Signature& sig, const char* param, PyObject* value, models::Uuid& out);
// bytes or bytearray (copied), or any other sequence of integers 0 to 255 element by element; a str is refused.
// False with a TypeError naming the parameter.
bool arg_bytes(const Signature& sig, const char* param, PyObject* value, std::string& out);
// The same conversion for a value that is no argument; false with the exception set.
bool to_bytes(PyObject* value, std::string& out);

// A new QueryMetricPoller whose task polls `host` (a new reference is taken). Interpreter lock held.
PyObject* start_poller(observe::ExportChannel::Sender sender, PyObject* host, std::optional<observe::NodeKindMap> kinds,
                       models::Uuid query_id);

}  // namespace kavelo::python::observe_py
