#include <gtest/gtest.h>

#include "kavelo/plans/logical.h"
#include "plans_msgpack_builder.h"

namespace kavelo::plans {
namespace {

using testing::Mp;

// One node record whose `properties` is `props`.
Mp plan_of(const Mp& props) { return Mp().arr(1).map(1).str("properties").raw(props); }

std::string error_of(const Mp& m) {
  auto r = decode_ir_plan(m.span());
  return r ? std::string("ok") : r.error().message();
}

TEST(PlansLogicalSmoke, FilterInMapAndArrayForm) {
  auto r = decode_ir_plan(plan_of(Mp().map(2).str("type").str("Filter").str("predicate").strs({"a > 1"})).span());
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  auto& f = std::get<logical::Filter>((*r)[0].properties.value);
  EXPECT_EQ(f.predicate, std::vector<std::string>{"a > 1"});
  EXPECT_EQ(error_of(plan_of(Mp().arr(1).str("Cache"))),
            "invalid length 0, expected struct variant IrPropsDescription::Cache with 1 element");
  EXPECT_EQ(error_of(Mp()), "IO error while reading marker: failed to fill whole buffer");
}

}  // namespace
}  // namespace kavelo::plans
