// The compute-specification results of the API client: DefaultComputeSpecs, the flat summary of a workspace's
// cluster defaults, and the module function resolve_compute_context_specs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kavelo/python/py.h"

namespace kavelo::python::api {

struct DefaultComputeSpecs {
  std::optional<std::string> instance_type;
  std::optional<uint32_t> cpus;
  std::optional<uint32_t> ram_gb;
  std::optional<int32_t> storage;
  int32_t cluster_size = 0;
};

template <class T>
struct Result;
// A new DefaultComputeSpecs object owning the value; null with an exception set.
template <>
struct Result<DefaultComputeSpecs> {
  static PyObject* to_python(DefaultComputeSpecs&& value);
};

}  // namespace kavelo::python::api
