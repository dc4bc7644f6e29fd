/*
 * Checks a caller's partial compute specification for contradictions and completes it for one
 * workspace. check_compute_specs applies its rules in a fixed order and reports the first one that
 * is broken. resolve_compute_context_specs runs it, then fills in the instance choice, CPU
 * architectures, storage and cluster size in turn. Each takes the given value when present and
 * otherwise calls get_defaults, always with the same slot and only in branches that need a
 * default.
 */
#include "kavelo/control/compute_specs.h"

#include <utility>
#include <variant>

namespace kavelo::control {
namespace {

core::Result<void> misspecified(const char* text) {
  return std::unexpected(core::ApiError::compute_misspecified(text));
}

// The defaults keep storage and cluster size as signed numbers; the specification holds them unsigned.
uint32_t as_unsigned(int32_t value) { return static_cast<uint32_t>(value); }

}  // namespace

core::Result<void> check_compute_specs(const PartialComputeSpecs& given) {
  const bool cpus = given.cpus.has_value(), memory = given.memory.has_value();
  const bool big_type = given.big_instance_type.has_value();
  const bool multiplier = given.big_instance_multiplier.has_value();
  // With an instance type, big_instance_type is the only other instance field allowed; the
  // big-type-and-multiplier check runs first so that case gets its own message.
  if (given.instance_type) {
    if (cpus || memory || given.cpu_architectures)
      return misspecified("cannot specify both `instance_type` AND (`memory` or `cpus` or `cpu_architectures`)");
    if (big_type && multiplier)
      return misspecified("cannot specify both `big_instance_type` AND `big_instance_multiplier`");
    if (multiplier) return misspecified("cannot specify both `instance_type` AND `big_instance_multiplier`");
    return core::ok();
  }
  // Without an instance type, the order picks the message: big_instance_type and
  // big_instance_multiplier with no CPUs reports the pair conflict, not the missing CPUs.
  // big_instance_type alone always fails at one of the checks below.
  if (cpus != memory) return misspecified("`cpus` and `memory` must be specified together");
  if (big_type && multiplier)
    return misspecified("cannot specify both `big_instance_type` AND `big_instance_multiplier`");
  if (big_type && cpus) return misspecified("cannot specify both (`memory` or `cpus`) AND `big_instance_type`");
  if (big_type) return misspecified("cannot specify a `big_instance_type` while no `instance_type` is set");
  if (multiplier && !cpus)
    return misspecified("cannot specify `big_instance_multiplier` without (`memory` AND `cpus`)");
  return core::ok();
}

core::Task<ComputeContextSpecs> resolve_compute_context_specs(std::shared_ptr<ControlPlaneClient> client,
                                                              models::Uuid workspace_id, PartialComputeSpecs given) {
  if (auto checked = check_compute_specs(given); !checked) co_return std::unexpected(std::move(checked.error()));

  DefaultsSlot slot;
  ComputeContextSpecs specs;
  specs.big_instance_storage = given.big_instance_storage;

  // Defaults are fetched here only when neither an instance type nor CPUs were given. When they
  // name instance types, instance_type is set, so the architectures step below skips even given
  // architectures.
  if (given.instance_type) {
    specs.instance_type = std::move(given.instance_type);
    specs.big_instance_type = std::move(given.big_instance_type);
  } else if (given.cpus) {
    specs.cpus = given.cpus;
    specs.memory = given.memory;
    specs.big_instance_multiplier = given.big_instance_multiplier;
  } else {
    auto defaults = co_await get_defaults(*client, slot, workspace_id);
    if (!defaults) co_return std::unexpected(std::move(defaults.error()));
    // Success with no defaults means the workspace has none, which is an error only when nothing
    // at all was specified.
    if (!**defaults)
      co_return std::unexpected(core::ApiError::compute_misspecified(
          "Compute specification not provided and no defaults available for workspace."));
    if (const auto* named = std::get_if<models::InstanceTypeSpecs>(&(**defaults)->instance_specs)) {
      specs.instance_type = named->standard;
      specs.big_instance_type = named->big;
    } else {
      const auto& counted = std::get<models::ResourceSpecs>((**defaults)->instance_specs);
      specs.cpus = counted.cpus;
      specs.memory = counted.ram_gb;
      specs.big_instance_multiplier = counted.multiplier;
    }
  }

  // An empty given list counts as not given here, unlike in the checks. The fallback is the
  // defaults' resource-spec list when it is non-empty, otherwise the model's default list.
  if (!specs.instance_type) {
    if (given.cpu_architectures && !given.cpu_architectures->empty()) {
      specs.cpu_architectures = std::move(given.cpu_architectures);
    } else {
      auto defaults = co_await get_defaults(*client, slot, workspace_id);
      if (!defaults) co_return std::unexpected(std::move(defaults.error()));
      const auto* counted = **defaults ? std::get_if<models::ResourceSpecs>(&(**defaults)->instance_specs) : nullptr;
      specs.cpu_architectures = counted && !counted->cpu_architectures.empty() ? counted->cpu_architectures
                                                                               : models::default_cpu_architectures();
    }
  }

  if (given.storage) {
    specs.storage = given.storage;
  } else {
    auto defaults = co_await get_defaults(*client, slot, workspace_id);
    if (!defaults) co_return std::unexpected(std::move(defaults.error()));
    // With no given storage and no stored default, storage is left unset.
    if (**defaults && (**defaults)->storage) specs.storage = as_unsigned(*(**defaults)->storage);
  }

  if (given.cluster_size) {
    specs.cluster_size = *given.cluster_size;
  } else {
    auto defaults = co_await get_defaults(*client, slot, workspace_id);
    if (!defaults) co_return std::unexpected(std::move(defaults.error()));
    // Example: cpus 4, memory 16, multiplier 3 and a workspace without defaults give a cluster
    // size of 2; without the multiplier, 1.
    if (**defaults)
      specs.cluster_size = as_unsigned((**defaults)->cluster_size);
    else
      specs.cluster_size = specs.big_instance_type || specs.big_instance_multiplier ? 2 : 1;
  }

  co_return specs;
}

}  // namespace kavelo::control
