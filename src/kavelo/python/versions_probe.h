// The import-time probe of the installed host library, client and interpreter versions.
#pragma once

#include <optional>

#include "kavelo/core/versions.h"
#include "kavelo/python/py.h"

namespace kavelo::python {

// Reads the installed versions of "kavelo" and "kavelo_cloud" through importlib.metadata and the running
// interpreter's version. Null-opt with the Python exception set on failure. Interpreter lock held.
std::optional<core::versions::Versions> get_versions();

// Fills the process-wide version record unless it is filled already; -1 with the probe's exception set.
int fill_versions();

}  // namespace kavelo::python
