// The plans of one query as a cluster returned them.
#pragma once

#include <optional>
#include <string>

namespace kavelo::scheduler {

enum class PlanFormat { Dot = 0, Explain = 1 };

struct QueryPlans {
  std::optional<std::string> ir_plan;
  std::optional<std::string> phys_plan;
  PlanFormat format = PlanFormat::Dot;
};

}  // namespace kavelo::scheduler
