// The Python class ComputeContextSpecs: an immutable, resolved compute context.
#pragma once

#include "kavelo/control/context.h"
#include "kavelo/python/py.h"

namespace kavelo::python {

// A new instance holding a copy of `specs`; null with an exception set on failure.
PyObject* make_compute_context_specs(const control::ComputeContextSpecs& specs);

}  // namespace kavelo::python
