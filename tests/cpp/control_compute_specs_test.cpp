// Compute-spec resolution: the contradiction rules in order, completion from the workspace's cluster defaults with
// at most one request, and the fallbacks when the workspace has none.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "control_test_client.h"
#include "kavelo/control/compute_specs.h"
#include "kavelo/core/runtime.h"
#include "net_fake_rest.h"

// The cases name only the values they give; the rest stay absent.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kavelo::control {
namespace {

using models::DBCPUArchitectureModel;
using nlohmann::json;
using Arch = std::vector<DBCPUArchitectureModel>;

// Dereferenced without a check, so the literal must parse. Its id is the one embedded in
// kDefaultsPath, so scripted replies answer only this workspace's defaults request.
const Uuid kWorkspace = *Uuid::parse("6f1c2a7e-0d4b-4c55-9a51-3e2f8c9b1d20");
// Must carry the same id as kWorkspace, or the scripted reply would never match the request.
const std::string kDefaultsPath = "/api/v1/workspace/6f1c2a7e-0d4b-4c55-9a51-3e2f8c9b1d20/cluster-defaults";
// One-element lists used to compare resolved architectures. kX86 is what resolution reports when
// the only list it sees is empty.
const Arch kX86{DBCPUArchitectureModel::X86_64};
const Arch kArm{DBCPUArchitectureModel::Arm64};

// A scripted fake response: numeric status, the raw body string, and headers as an array of
// name/value pairs.
json reply(int status, const std::string& body) {
  return {{"status", status},
          {"body", body},
          {"headers", json::array({json::array({"content-type", "application/json"})})}};
}

// A JSON null body: the workspace has no cluster defaults. Resolution then fails if nothing was
// given, and otherwise uses fallbacks.
const std::string kNoDefaults = "null";
// Defaults of the named shape, with a standard and a big instance type, storage 100 and cluster
// size 3.
const std::string kNamedDefaults =
    R"({"instance_specs":{"instance_type":{"standard":"T","big":"B"}},"storage":100,"cluster_size":3})";
// Defaults of the counted shape, with an empty architecture list, multiplier 2 and null storage.
const std::string kCountedDefaults =
    R"({"instance_specs":{"specs":{"cpus":8,"ram_gb":32,"cpu_architectures":[],"multiplier":2}},)"
    R"("storage":null,"cluster_size":4})";
// Counted defaults whose architecture list is non-empty, used to show a given empty list being
// replaced.
const std::string kArmDefaults =
    R"({"instance_specs":{"specs":{"cpus":8,"ram_gb":32,"cpu_architectures":["Arm64"],"multiplier":null}},)"
    R"("storage":50,"cluster_size":5})";

// Each test shares one fake REST server and a client aimed at it, so request counts reflect
// exactly what resolution sent.
class ComputeSpecs : public ::testing::Test {
 protected:
  // Resolves `given` with the defaults request answered by `defaults` (a JSON body, or none when no request is
  // expected); returns the outcome and counts the requests made.
  core::Result<ComputeContextSpecs> resolve(PartialComputeSpecs given, std::optional<json> answer = std::nullopt) {
    // Clears earlier scripts and recorded requests, so the count taken below covers only this
    // call.
    rest_.reset();
    // With no answer nothing is scripted; callers that pass none expect resolution to send no
    // request at all.
    if (answer) rest_.script("GET", kDefaultsPath, json::array({*answer}));
    // Waits for the asynchronous resolution to finish, then returns its result or error.
    auto out = core::block_on_plain(resolve_compute_context_specs(client_, kWorkspace, std::move(given)));
    requests_ = rest_.requests().size();
    return out;
  }
  // Shortcut for a successful defaults reply carrying `defaults` as its body.
  core::Result<ComputeContextSpecs> resolve_with(PartialComputeSpecs given, const std::string& defaults) {
    return resolve(std::move(given), reply(200, defaults));
  }

  kavelo::testing::FakeRest rest_;
  std::shared_ptr<kavelo::testing::TestControlClient> client_ =
      std::make_shared<kavelo::testing::TestControlClient>(rest_.base_url());
  // Request count from the most recent resolve call.
  size_t requests_ = 0;
};

// Each case breaks one or more rules, and the expected text is always the first rule broken in the
// listed order. For example, instance type, memory and multiplier together report the
// `instance_type`/`memory` clash, not the multiplier one.
TEST_F(ComputeSpecs, ContradictionsAreRefusedInOrderBeforeAnyRequest) {
  struct Case {
    const char* name;
    PartialComputeSpecs given;
    const char* text;
  };
  // An empty architecture list still counts as given, so it clashes with `instance_type`. The
  // big-type/multiplier clash is reported before the cpus-or-memory/big-type clash, even when both
  // apply.
  const Case cases[] = {
      {"instance type and cpus",
       {.cpus = 4, .instance_type = "T"},
       "cannot specify both `instance_type` AND (`memory` or `cpus` or `cpu_architectures`)"},
      {"instance type and memory before multiplier",
       {.memory = 4, .instance_type = "T", .big_instance_multiplier = 2},
       "cannot specify both `instance_type` AND (`memory` or `cpus` or `cpu_architectures`)"},
      {"instance type and an empty architecture list",
       {.cpu_architectures = Arch{}, .instance_type = "T"},
       "cannot specify both `instance_type` AND (`memory` or `cpus` or `cpu_architectures`)"},
      {"instance type, big type and multiplier",
       {.instance_type = "T", .big_instance_type = "B", .big_instance_multiplier = 2},
       "cannot specify both `big_instance_type` AND `big_instance_multiplier`"},
      {"instance type and multiplier",
       {.instance_type = "T", .big_instance_multiplier = 2},
       "cannot specify both `instance_type` AND `big_instance_multiplier`"},
      {"cpus alone", {.cpus = 4}, "`cpus` and `memory` must be specified together"},
      {"memory alone with a big type",
       {.memory = 4, .big_instance_type = "B"},
       "`cpus` and `memory` must be specified together"},
      {"big type and multiplier with cpus and memory",
       {.cpus = 4, .memory = 16, .big_instance_type = "B", .big_instance_multiplier = 2},
       "cannot specify both `big_instance_type` AND `big_instance_multiplier`"},
      {"big type and multiplier alone",
       {.big_instance_type = "B", .big_instance_multiplier = 2},
       "cannot specify both `big_instance_type` AND `big_instance_multiplier`"},
      {"big type with cpus and memory",
       {.cpus = 4, .memory = 16, .big_instance_type = "B"},
       "cannot specify both (`memory` or `cpus`) AND `big_instance_type`"},
      {"big type alone",
       {.big_instance_type = "B"},
       "cannot specify a `big_instance_type` while no `instance_type` is set"},
      {"multiplier alone",
       {.big_instance_multiplier = 2},
       "cannot specify `big_instance_multiplier` without (`memory` AND `cpus`)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = resolve(c.given);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), core::ApiError::Kind::ComputeClusterMisspecified);
    EXPECT_EQ(out.error().display(), c.text);
    // Refusals happen before the network, so no case may reach the defaults endpoint.
    EXPECT_EQ(requests_, 0u);
  }
}

// A machine shape plus storage and cluster size is enough to skip the defaults request. Storage is
// not required for this, since the counted case gives it only alongside the rest.
TEST_F(ComputeSpecs, CompleteSpecificationsSendNothing) {
  // Cluster size zero counts as given, so it neither triggers a request nor is replaced.
  auto named = resolve({.instance_type = "T", .storage = 10, .big_instance_type = "B", .cluster_size = 0});
  ASSERT_TRUE(named.has_value()) << named.error().display();
  EXPECT_EQ(requests_, 0u);
  EXPECT_EQ(named->instance_type, "T");
  EXPECT_EQ(named->big_instance_type, "B");
  EXPECT_FALSE(named->cpus || named->memory || named->cpu_architectures || named->big_instance_multiplier);
  EXPECT_EQ(named->storage, 10u);
  EXPECT_EQ(named->cluster_size, 0u);  // zero passes through

  auto counted = resolve({.cpus = 4,
                          .memory = 16,
                          .cpu_architectures = kArm,
                          .storage = 7,
                          .big_instance_multiplier = 3,
                          .big_instance_storage = 9,
                          .cluster_size = 6});
  ASSERT_TRUE(counted.has_value()) << counted.error().display();
  EXPECT_EQ(requests_, 0u);
  EXPECT_EQ(counted->cpus, 4u);
  EXPECT_EQ(counted->memory, 16u);
  EXPECT_EQ(counted->cpu_architectures, kArm);
  EXPECT_EQ(counted->big_instance_multiplier, 3u);
  EXPECT_EQ(counted->big_instance_storage, 9u);
  EXPECT_EQ(counted->storage, 7u);
  EXPECT_EQ(counted->cluster_size, 6u);
  // Counted specs never pick up named fields, and named specs never pick up counted ones.
  EXPECT_FALSE(counted->instance_type || counted->big_instance_type);
}

// Any missing value costs exactly one defaults request, whatever the shape of the defaults.
TEST_F(ComputeSpecs, MissingValuesComeFromOneDefaultsRequest) {
  auto named = resolve_with({}, kNamedDefaults);
  ASSERT_TRUE(named.has_value()) << named.error().display();
  EXPECT_EQ(requests_, 1u);
  EXPECT_EQ(named->instance_type, "T");
  EXPECT_EQ(named->big_instance_type, "B");
  EXPECT_FALSE(named->cpus || named->memory || named->cpu_architectures);
  EXPECT_EQ(named->storage, 100u);
  EXPECT_EQ(named->cluster_size, 3u);

  auto counted = resolve_with({}, kCountedDefaults);
  ASSERT_TRUE(counted.has_value()) << counted.error().display();
  EXPECT_EQ(requests_, 1u);
  EXPECT_EQ(counted->cpus, 8u);
  EXPECT_EQ(counted->memory, 32u);
  // An empty default list resolves to x86-64 rather than staying empty.
  EXPECT_EQ(counted->cpu_architectures, kX86);  // the defaults' list is empty
  EXPECT_EQ(counted->big_instance_multiplier, 2u);
  // Null storage in the defaults stays absent instead of failing.
  EXPECT_FALSE(counted->storage);
  EXPECT_EQ(counted->cluster_size, 4u);

  // Given cpus and memory win over the defaults' 8 and 32. The given empty list is replaced by the
  // defaults' Arm64 list, while storage 50 and cluster size 5 come from the defaults.
  auto arm = resolve_with({.cpus = 4, .memory = 16, .cpu_architectures = Arch{}}, kArmDefaults);
  ASSERT_TRUE(arm.has_value()) << arm.error().display();
  EXPECT_EQ(requests_, 1u);
  EXPECT_EQ(arm->cpus, 4u);
  EXPECT_EQ(arm->memory, 16u);
  EXPECT_EQ(arm->cpu_architectures, kArm);
  EXPECT_EQ(arm->storage, 50u);
  EXPECT_EQ(arm->cluster_size, 5u);

  // Given architectures with a workspace default of the other shape.
  auto discarded = resolve_with({.cpu_architectures = kArm}, kNamedDefaults);
  ASSERT_TRUE(discarded.has_value());
  EXPECT_EQ(discarded->instance_type, "T");
  EXPECT_FALSE(discarded->cpu_architectures);
  // With counted defaults the given Arm64 list replaces the defaults' empty one, while cpus 8 come
  // from the defaults.
  auto kept = resolve_with({.cpu_architectures = kArm}, kCountedDefaults);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->cpus, 8u);
  EXPECT_EQ(kept->cpu_architectures, kArm);

  // The defaults' storage fills in even when the machine came from the caller.
  auto storage = resolve_with({.instance_type = "X", .cluster_size = 1}, kNamedDefaults);
  ASSERT_TRUE(storage.has_value());
  EXPECT_EQ(requests_, 1u);
  EXPECT_EQ(storage->instance_type, "X");
  // The defaults' big type is not borrowed when the caller chose its own instance type.
  EXPECT_FALSE(storage->big_instance_type);
  EXPECT_EQ(storage->storage, 100u);
}

// With null defaults, an empty request fails, but a given machine shape resolves from fixed
// fallbacks.
TEST_F(ComputeSpecs, WorkspaceWithoutDefaults) {
  auto nothing = resolve_with({}, kNoDefaults);
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error().kind(), core::ApiError::Kind::ComputeClusterMisspecified);
  EXPECT_EQ(nothing.error().display(), "Compute specification not provided and no defaults available for workspace.");
  EXPECT_EQ(requests_, 1u);

  struct Case {
    const char* name;
    PartialComputeSpecs given;
    std::optional<Arch> architectures;
    uint32_t cluster_size;
  };
  // The fallback cluster size is 1, or 2 when a big type or multiplier is present. Counted shapes
  // with an empty list fall back to x86-64, and storage always stays absent.
  const Case cases[] = {
      {"instance type", {.instance_type = "T"}, std::nullopt, 1},
      {"instance type and big type", {.instance_type = "T", .big_instance_type = "B"}, std::nullopt, 2},
      {"cpus and memory, empty list", {.cpus = 4, .memory = 16, .cpu_architectures = Arch{}}, kX86, 1},
      {"cpus, memory and multiplier", {.cpus = 4, .memory = 16, .big_instance_multiplier = 2}, kX86, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = resolve_with(c.given, kNoDefaults);
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ(requests_, 1u);
    EXPECT_EQ(out->cpu_architectures, c.architectures);
    EXPECT_FALSE(out->storage);
    EXPECT_EQ(out->cluster_size, c.cluster_size);
  }
}

// When the defaults request fails, resolution passes on the client's own error rather than a
// misspecification.
TEST_F(ComputeSpecs, AFailedDefaultsRequestEndsWithItsOwnText) {
  // The text of the same request made directly, for each way it fails.
  auto direct = [&](std::optional<json> answer) {
    rest_.reset();
    if (answer) rest_.script("GET", kDefaultsPath, json::array({*answer}));
    return core::block_on_plain(client_->get_cluster_defaults(kWorkspace)).error().display();
  };
  const auto fail = [&](std::optional<json> answer, PartialComputeSpecs given) {
    const std::string expected = direct(answer);
    auto out = resolve(std::move(given), answer);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), core::ApiError::Kind::Other);
    EXPECT_EQ(out.error().display(), expected);
    // With no scripted answer the failure comes before anything is sent, so zero requests are
    // expected. Otherwise only one request is made, even though several fields need defaults.
    EXPECT_EQ(requests_, answer ? 1u : 0u);  // never repeated for the later needs
  };
  // Both a not-found and a server error surface unchanged as kind Other.
  for (int status : {404, 500}) {
    SCOPED_TRACE(status);
    fail(reply(status, R"({"message":"gone","errors":{}})"), {.instance_type = "T"});
  }
  // Without a token the client fails before sending, and resolution passes that error on.
  client_->token.reset();
  fail(std::nullopt, {});
}

}  // namespace
}  // namespace kavelo::control
