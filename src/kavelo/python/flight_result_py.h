// The Python class FlightResult: holds a result's record-batch reader until `__arrow_c_stream__` hands it out,
// once, as an Arrow C stream capsule.
#pragma once

#include <memory>

#include "kavelo/arrow/flight_result.h"
#include "kavelo/python/py.h"

namespace kavelo::python {

// A new FlightResult owning the reader; null with an exception set on failure (the reader is dropped).
PyObject* make_flight_result(std::unique_ptr<arrow::RecordBatchStreamReader> reader);

// The reader's interrupt check while it waits for its next item: the bridge's signal check (and its refusal of a
// wait on a runtime thread).
arrow::InterruptCheck flight_interrupt_check();

}  // namespace kavelo::python
