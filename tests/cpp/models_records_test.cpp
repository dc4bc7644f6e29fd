// Every record family read from JSON: object and array forms and each error family with its exact text.
#include <gtest/gtest.h>

#include "kavelo/core/status_body.h"
#include "kavelo/models/aws.h"
#include "kavelo/models/compute.h"
#include "kavelo/models/instance_specs.h"
#include "kavelo/models/manifest.h"
#include "kavelo/models/organization.h"
#include "kavelo/models/page.h"
#include "kavelo/models/query.h"
#include "kavelo/models/workspace.h"
#include "models_fixture.h"

namespace kavelo::models {
namespace {

using namespace testing;

// Holds the expected message without its position, since message_of drops it, so cases do not
// depend on column counts.
struct Case {
  std::string text;
  std::string message;  // "" when it reads
};

// Reads each case as T and streams the input on a mismatch, so the failing text is named in the
// report.
template <class T>
void expect_messages(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(message_of<T>(c.text), c.message) << c.text;
}

// The object form of PaginationInfo. Its array form elsewhere is `[1,100,0,1,0]`, with the
// elements in this same key order.
const Obj kPage{{{"page", "1"}, {"limit", "100"}, {"amount", "0"}, {"total_pages", "1"}, {"total_count", "0"}}};

TEST(PageRecords, EnvelopeAndErrorBody) {
  using P = Paginated<WorkspaceModel>;
  std::string info = kPage.str();
  // The envelope reads as an object with its keys in any order, ignoring unknown keys and
  // rejecting repeated ones, or as a two-element array. One element too few fails on length, while
  // one too many fails as trailing characters. Errors from the nested PaginationInfo come through
  // unchanged.
  expect_messages<P>({
      {"{\"pagination\":" + info + ",\"result\":[],\"extra\":[{\"a\":1}]}", ""},
      {"{\"result\":[],\"pagination\":" + info + "}", ""},
      {"{\"pagination\":" + info + ",\"result\":null}", "invalid type: null, expected a sequence"},
      {"{\"pagination\":" + info + "}", "missing field `result`"},
      {"{}", "missing field `pagination`"},
      {"{\"pagination\":" + info + ",\"pagination\":" + info + ",\"result\":[]}", "duplicate field `pagination`"},
      {"[[1,100,0,1,0],[]]", ""},
      {"[[1,100,0,1,0]]", "invalid length 1, expected struct Paginated with 2 elements"},
      {"[[1,100,0,1,0],[],3]", "trailing characters"},
      {"5", "invalid type: integer `5`, expected struct Paginated"},
      {"{\"pagination\":" + kPage.with("amount", "-1").str() + ",\"result\":[]}",
       "invalid value: integer `-1`, expected u64"},
      {"{\"pagination\":" + kPage.with("total_count", "3.0").str() + ",\"result\":[]}",
       "invalid type: floating point `3.0`, expected i64"},
      {"{\"pagination\":[1,100,0,1],\"result\":[]}",
       "invalid length 4, expected struct PaginationInfo with 5 elements"},
  });
  // In the array form, limit is the second element of the first array, so it reads as 100.
  auto page = from_json<P>("[[1,100,0,1,0],[]]");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->pagination.limit, 100);
  EXPECT_TRUE(page->result.empty());
  // error_of keeps the position. Missing fields are reported at the closing brace, which is column
  // 2 of `{}`.
  EXPECT_EQ(error_of<P>("{}"), "missing field `pagination` at line 1 column 2");

  // `errors` maps keys to sequences of strings, so a string value fails. The array form is
  // `[message, errors]`.
  expect_messages<ErrorResponse>({
      {R"({"message":"m","errors":{}})", ""},
      {R"({"message":"m"})", "missing field `errors`"},
      {R"({})", "missing field `message`"},
      {R"({"message":"m","errors":{"a":"b"}})", "invalid type: string \"b\", expected a sequence"},
      {R"(["m",{"a":["x"]}])", ""},
  });
}

TEST(PageRecords, ErrorBodyIndented) {
  // A failed call's body shows as the error body it holds, or as a message quoting the whole body.
  EXPECT_EQ(core::render_status_body(404, R"({"message":"no such workspace","errors":{}})"),
            "{\n  \"message\": \"no such workspace\",\n  \"errors\": {}\n}");
  // Text after the object makes the body unreadable, so the whole raw body, quotes escaped,
  // becomes the message after a status line, and `errors` stays empty.
  EXPECT_EQ(
      core::render_status_body(404, R"({"message":"m","errors":{}} trailing)"),
      "{\n  \"message\": \"Status 404 Not Found with body: {\\\"message\\\":\\\"m\\\",\\\"errors\\\":{}} trailing\",\n"
      "  \"errors\": {}\n}");
  EXPECT_EQ(to_indented_json(ErrorResponse{"not here", {}}), "{\n  \"message\": \"not here\",\n  \"errors\": {}\n}");
  // Empty maps and arrays print inline as `{}` and `[]`. Non-empty ones put one item per line and
  // indent each level by two more spaces.
  EXPECT_EQ(to_indented_json(ErrorResponse{"m", {{"a", {"x", "y"}}, {"b", {}}}}),
            "{\n  \"message\": \"m\",\n  \"errors\": {\n    \"a\": [\n      \"x\",\n      \"y\"\n    ],\n"
            "    \"b\": []\n  }\n}");
}

// Holds only the required keys. last_known_state, final_known_state, result and label_ids are left
// out so that cases can add them.
const Obj kQuery{{{"id", kUuid},
                  {"workspace_id", kUuid},
                  {"request_time", kTime},
                  {"status_code", "\"InProgress\""},
                  {"status_updated_at", kTime},
                  {"created_at", kTime},
                  {"updated_at", kTime},
                  {"latest_status", "\"Success\""},
                  {"latest_status_time", kTime}}};

TEST(QueryRecords, FlattenedParts) {
  using Q = QueryWithStateTimingAndResultModel;
  using L = QueryWithStateTimingModel;
  // Q is read from one flat object whose keys feed several parts. When keys are missing, the first
  // one reported follows a fixed field order, not the input order. A status accepts a string or a
  // one-key map with a null value. An explicit null is rejected for last_known_state but accepted
  // for final_known_state. The first `result` value is read before the second one is seen, so `{}`
  // followed by null fails on its own missing field rather than as a duplicate. `label_ids` of
  // `[1]` passes here, so Q does not check that key as UUIDs.
  expect_messages<Q>({
      {kQuery.str(), ""},
      {kQuery.with("last_known_state", "null").str(), "invalid type: null, expected string or map"},
      {kQuery.with("final_known_state", "null").str(), ""},
      {kQuery.without("latest_status").without("latest_status_time").str(), "missing field `latest_status`"},
      {kQuery.without("id").without("latest_status").str(), "missing field `id`"},
      {kQuery.with("status_code", "\"queued\"").str(),
       "unknown variant `queued`, expected one of `Queued`, `Scheduled`, `InProgress`, `Success`, `Failed`, "
       "`Canceled`"},
      {kQuery.with("status_code", "5").str(), "invalid type: integer `5`, expected string or map"},
      {kQuery.with("status_code", "{\"Queued\":null,\"Failed\":null}").str(),
       "invalid value: map, expected map with a single key"},
      {kQuery.with("status_code", "{\"Queued\":null}").str(), ""},
      {kQuery.plus("result", "null").str(), ""},
      {kQuery.plus("result", "[3,2,0,null,\"Parquet\",[]]").str(), ""},
      {kQuery.plus("result", "{}").plus("result", "null").str(), "missing field `total_stages`"},
      {kQuery.plus("result", "null").plus("result", "null").str(), "duplicate field `result`"},
      {kQuery.plus("result", "[2147483648,0,0,null,null,[]]").str(),
       "invalid value: integer `2147483648`, expected i32"},
      {kQuery.plus("label_ids", "[1]").str(), ""},
      {Obj{}.plus("id", kUuid).str() + "", "missing field `workspace_id`"},
      {"{}", "missing field `id`"},
      {"[]", "invalid type: sequence, expected struct QueryWithStateTimingAndResultModel"},
      {kQuery.plus("id", kUuid).str(), "duplicate field `id`"},
      {kQuery.plus("unknown", "{\"x\":[1]}").str(), ""},
      {kQuery.with("id", "\"nope\"").str(), "UUID parsing failed: invalid character: found `n` at 1"},
  });
  // Errors of the kept keys are placed after the closing brace.
  EXPECT_EQ(error_of<Q>("{\n\"id\":" + std::string(kUuid) + "\n}"), "missing field `workspace_id` at line 3 column 1");
  // In the array form of `result`, total_stages is the first element (3) and file_type_sink the
  // fifth.
  auto q = from_json<Q>(kQuery.plus("result", "[3,2,0,null,\"Parquet\",[]]").str());
  ASSERT_TRUE(q);
  // With no last_known_state key, the state part holds Canceled and a default Timestamp.
  EXPECT_EQ(q->state_timing.last_known_state, QueryStatusCodeModel::Canceled);
  EXPECT_EQ(q->state_timing.last_known_status_time, Timestamp{});
  EXPECT_EQ(q->query.status_code, QueryStatusCodeModel::InProgress);
  ASSERT_TRUE(q->result);
  EXPECT_EQ(q->result->total_stages, 3);
  EXPECT_EQ(q->result->file_type_sink, FileTypeModel::Parquet);

  // The same `label_ids` that Q accepted fails here as non-UUIDs, while a `result` key is skipped.
  // Unlike some records, this one does not read from an array.
  expect_messages<L>({
      {kQuery.plus("label_ids", "null").str(), ""},
      {kQuery.plus("label_ids", "[1]").str(), "invalid type: integer `1`, expected a formatted UUID string"},
      {kQuery.plus("label_ids", "[]").plus("result", "{}").str(), ""},
      {"[" + kQuery.str() + "]", "invalid type: sequence, expected struct QueryWithStateTimingModel"},
  });
  // A `label_ids` of `[]` gives a present but empty list, which differs from an absent one.
  auto page = from_json<Paginated<L>>("{\"pagination\":" + kPage.str() + ",\"result\":[" +
                                      kQuery.plus("label_ids", "[]").str() + "]}");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->result.size(), 1u);
  ASSERT_TRUE(page->result[0].label_ids);
  EXPECT_TRUE(page->result[0].label_ids->empty());
}

// avatar_url is null yet must be present, as the cases show.
const Obj kOrg{{{"id", kUuid},
                {"name", "\"o\""},
                {"description", "\"d\""},
                {"avatar_url", "null"},
                {"creator_id", kUuid},
                {"subscription_state", "\"Trial\""},
                {"tier", "\"FreeTier\""},
                {"created_at", kTime},
                {"updated_at", kTime}}};
// Empty strings for email and avatar_url test how each one reads. The values are in array-form
// order, so `kUser.array()` is a valid 8-element record.
const Obj kUser{{{"id", kUuid},
                 {"email", "\"\""},
                 {"first_name", "null"},
                 {"last_name", "\"l\""},
                 {"avatar_url", "\"\""},
                 {"default_workspace_id", "null"},
                 {"newsletter_updates", "true"},
                 {"personal_emails", "false"}}};

TEST(OrganizationRecords, Reading) {
  // `tier` takes only the exact variant names. A number or a map gives just "expected value", not
  // a type error.
  expect_messages<OrganizationModel>({
      {kOrg.str(), ""},
      {kOrg.with("avatar_url", "\"\"").str(), ""},
      {kOrg.without("avatar_url").str(), "missing field `avatar_url`"},
      {kOrg.without("subscription_state").str(), "missing field `subscription_state`"},
      {kOrg.with("tier", "\"freetier\"").str(), "unknown variant `freetier`, expected `FreeTier` or `PayAsYouGo`"},
      {kOrg.with("tier", "0").str(), "expected value"},
      {kOrg.with("tier", "{}").str(), "expected value"},
  });
  // An empty avatar_url string reads as absent, and an omitted trial_started_at also reads as
  // absent.
  auto org = from_json<OrganizationModel>(kOrg.with("avatar_url", "\"\"").str());
  ASSERT_TRUE(org);
  EXPECT_FALSE(org->avatar_url);
  EXPECT_FALSE(org->trial_started_at);
  // With both booleans missing, newsletter_updates is reported first.
  expect_messages<UserModel>({
      {kUser.str(), ""},
      {kUser.array(), ""},
      {kUser.without("newsletter_updates").without("personal_emails").str(), "missing field `newsletter_updates`"},
      {kUser.without("avatar_url").str(), "missing field `avatar_url`"},
  });
  auto user = from_json<UserModel>(kUser.str());
  ASSERT_TRUE(user);
  // An empty email stays an empty string, while an empty avatar_url reads as absent.
  EXPECT_EQ(user->email, "");
  EXPECT_FALSE(user->avatar_url);
  // The position is the end of the bad value. The keys and values before `"Gold"` take 180
  // characters, and its 6 characters end at column 186.
  EXPECT_EQ(error_of<OrganizationModel>(kOrg.with("tier", "\"Gold\"").str()),
            "unknown variant `Gold`, expected `FreeTier` or `PayAsYouGo` at line 1 column 186");
}

// Ten keys, leaving out deleted_at. The object form accepts that, but the array form needs all 11
// elements.
const Obj kWorkspace{{{"id", kUuid},
                      {"organization_id", kUuid},
                      {"name", "\"w\""},
                      {"description", "\"d\""},
                      {"deployment", "\"Aws\""},
                      {"creator_id", kUuid},
                      {"status", "\"Active\""},
                      {"idle_timeout_mins", "30"},
                      {"created_at", kTime},
                      {"updated_at", kTime}}};

TEST(WorkspaceRecords, Reading) {
  // deleted_at may be omitted from the object, but its slot is required in the array form.
  // description must be a non-null string. Uppercase UUIDs read. 2147483648 is one past the i32
  // maximum.
  expect_messages<WorkspaceModel>({
      {kWorkspace.str(), ""},
      {kWorkspace.with("deleted_at", "null").str(), ""},
      {kWorkspace.with("deleted_at", kTime).array(), ""},
      {kWorkspace.array(), "invalid length 10, expected struct WorkspaceModel with 11 elements"},
      {kWorkspace.without("description").str(), "missing field `description`"},
      {kWorkspace.with("description", "null").str(), "invalid type: null, expected a string"},
      {kWorkspace.without("creator_id").without("status").str(), "missing field `creator_id`"},
      {kWorkspace.with("status", "\"deleted\"").str(),
       "unknown variant `deleted`, expected one of `Uninitialized`, `Pending`, `Active`, `Failed`, `Deleted`"},
      {kWorkspace.with("deployment", "\"aws\"").str(), "unknown variant `aws`, expected `Aws` or `OnPrem`"},
      {kWorkspace.with("idle_timeout_mins", "2147483648").str(), "invalid value: integer `2147483648`, expected i32"},
      {kWorkspace.with("idle_timeout_mins", "1.5").str(), "invalid type: floating point `1.5`, expected i32"},
      {kWorkspace.with("id", "\"67E55044-10B1-426F-9247-BB680E5FE0C8\"").str(), ""},
      {kWorkspace.plus("name", "\"w\"").str(), "duplicate field `name`"},
  });
  using U = WorkspaceWithUrlModel;
  // WorkspaceModel keys plus the two keys that only U adds.
  Obj with_url = kWorkspace.plus("url", "\"u\"").plus("barebones_url", "\"b\"");
  // `url` and `full_url` name one field: either one is enough, and both together are a duplicate
  // reported as `url`. Without id and barebones_url, the error is `barebones_url`, so U's own keys
  // are checked before the workspace part's. U does not read from an array.
  expect_messages<U>({
      {with_url.str(), ""},
      {with_url.plus("full_url", "\"u\"").str(), "duplicate field `url`"},
      {kWorkspace.plus("full_url", "\"f\"").plus("barebones_url", "\"b\"").str(), ""},
      {kWorkspace.without("id").plus("url", "\"u\"").str(), "missing field `barebones_url`"},
      {kWorkspace.plus("barebones_url", "\"b\"").str(), "missing field `url`"},
      {with_url.with("status", "{}").str(), "invalid value: map, expected map with a single key"},
      {with_url.with("status", "2").str(), "invalid type: integer `2`, expected string or map"},
      {with_url.plus("extra", "1").str(), ""},
      {with_url.array(), "invalid type: sequence, expected struct WorkspaceWithUrlModel"},
  });
  auto u = from_json<U>(kWorkspace.plus("full_url", "\"f\"").plus("barebones_url", "\"b\"").str());
  ASSERT_TRUE(u);
  // The value given under `full_url` lands in the full_url member.
  EXPECT_EQ(u->full_url, "f");
  EXPECT_EQ(u->workspace.status, WorkspaceStateModel::Active);

  // `username` is read as a UUID, and description may be null. The array form takes the values in
  // this key order.
  Obj token{{{"id", kUuid},
             {"username", kUuid},
             {"api_secret", "\"s\""},
             {"workspace_id", kUuid},
             {"description", "null"},
             {"created_at", kTime}}};
  expect_messages<WorkspaceAPITokenModel>({
      {token.str(), ""},
      {token.array(), ""},
      {token.with("username", "\"bob\"").str(), "UUID parsing failed: invalid character: found `o` at 2"},
  });
  Obj named{{{"id", kUuid}, {"workspace_id", kUuid}, {"created_at", kTime}, {"name", "\"n\""}}};
  // `description` is optional on each named token, `name` is required, and an object where the
  // list is expected fails.
  expect_messages<std::vector<WorkspaceApiTokenWithNameModel>>({
      {"[" + named.str() + "," + named.with("description", "\"d\"").str() + "]", ""},
      {"[" + named.without("name").str() + "]", "missing field `name`"},
      {"{}", "invalid type: map, expected a sequence"},
  });
}

TEST(AwsRecords, Reading) {
  // Three keys are enough for the object form. The 9-element array form puts status second,
  // console_url third and latest_cfn_template_version last.
  Obj conn{{{"workspace_id", kUuid}, {"status", "\"Pending\""}, {"latest_cfn_template_version", "\"3\""}}};
  expect_messages<WorkspaceAwsConnectionModel>({
      {conn.str(), ""},
      {conn.with("console_url", "null").str(), ""},
      {conn.without("latest_cfn_template_version").plus("console_url", "\"c\"").str(),
       "missing field `latest_cfn_template_version`"},
      {"[" + std::string(kUuid) + ",\"Failed\",\"c\",null,null,null,null,null,\"3\"]", ""},
      {conn.with("status", "\"Done\"").str(),
       "unknown variant `Done`, expected one of `Pending`, `Completed`, `Failed`, `Deleted`"},
  });
  auto c = from_json<WorkspaceAwsConnectionModel>("[" + std::string(kUuid) +
                                                  ",\"Failed\",\"c\",null,null,null,null,null,\"3\"]");
  ASSERT_TRUE(c);
  // console_url comes from the third array element.
  EXPECT_EQ(c->console_url, "c");
  expect_messages<WorkspaceAwsStackModel>({
      {R"({"workspace_id":)" + std::string(kUuid) + R"(,"console_url":null})", "invalid type: null, expected a string"},
  });
  // Each URL with a plain name also accepts a `full_` name. Supplying both names is a duplicate
  // reported under the plain one, and with no keys setup_url is reported first.
  Obj setup{{{"setup_url", "\"s\""},
             {"barebones_setup_url", "\"bs\""},
             {"template_url", "\"t\""},
             {"barebones_template_url", "\"bt\""}}};
  expect_messages<WorkspaceSetupUrlModel>({
      {setup.str(), ""},
      {setup.without("setup_url")
           .plus("full_setup_url", "\"s\"")
           .without("template_url")
           .plus("full_template_url", "\"t\"")
           .str(),
       ""},
      {setup.plus("full_setup_url", "\"s\"").str(), "duplicate field `setup_url`"},
      {setup.plus("template_url", "\"s\"").str(), "duplicate field `template_url`"},
      {"{}", "missing field `setup_url`"},
  });
  // Whitespace after the object, newline included, is allowed; any other text is not.
  expect_messages<DeleteWorkspaceModel>({
      {"{\"stack_name\":\"s\",\"url\":\"u\"} \n", ""},
      {"{\"stack_name\":\"s\",\"url\":\"u\"} x", "trailing characters"},
      {"{\"stack_name\":\"s\",\"full_url\":\"u\"}", "missing field `url`"},
  });
}

// Twelve keys. gc_inactive_hours is signed, mode uses a lowercase spelling, and kavelo_version has
// a suffix instead of a dotted patch level.
const Obj kCompute{{{"id", kUuid},
                    {"user_id", kUuid},
                    {"workspace_id", kUuid},
                    {"cluster_size", "2"},
                    {"gc_inactive_hours", "-1"},
                    {"request_time", kTime},
                    {"mode", "\"proxy\""},
                    {"deployment_type", "\"OnPrem\""},
                    {"kavelo_version", "\"1.20.0rc1\""},
                    {"status", "\"Failed\""},
                    {"connection_status", "\"Connected\""},
                    {"log_level", "\"Info\""}}};

TEST(ComputeRecords, Reading) {
  // A 30-element array form. Cutting the last six characters removes `,null]`, so adding `]`
  // leaves 29 elements; appending `,null` gives 31, which fails as trailing characters.
  std::string all_nulls = "[" + std::string(kUuid) + "," + kUuid + "," + kUuid +
                          ",null,null,null,null,null,null,null,null,null,null,null,null,1,null,2," + kTime +
                          ",\"Direct\",\"Aws\",\"1.2.3\",null,\"Idle\",\"Degraded\",null,\"Trace\",null,null,null]";
  // status takes a string or a one-key map whose value is null, and any other value fails as
  // "expected unit". mode accepts both capitalised and lowercase names. compute_plane_version must
  // be a full semver string, while kavelo_version follows its own version rules. A repeated
  // architecture is accepted.
  expect_messages<ComputeModel>({
      {kCompute.str(), ""},
      {all_nulls, ""},
      {all_nulls.substr(0, all_nulls.size() - 6) + "]",
       "invalid length 29, expected struct ComputeModel with 30 elements"},
      {all_nulls.substr(0, all_nulls.size() - 1) + ",null]", "trailing characters"},
      {all_nulls.substr(0, all_nulls.size() - 1) + ",]", "trailing comma"},
      {"true", "invalid type: boolean `true`, expected struct ComputeModel"},
      {kCompute.with("status", "\"failed\"").str(),
       "unknown variant `failed`, expected one of `Starting`, `Idle`, `Running`, `Stopping`, `Stopped`, `Failed`"},
      {kCompute.with("connection_status", "\"connected\"").str(),
       "unknown variant `connected`, expected one of `Connected`, `Degraded`, `Unconnected`"},
      {kCompute.with("status", "{\"Running\":null}").str(), ""},
      {kCompute.with("status", "{\"Running\":1}").str(), "invalid type: integer `1`, expected unit"},
      {kCompute.with("status", "7").str(), "expected value"},
      {kCompute.without("connection_status").str(), "missing field `connection_status`"},
      {kCompute.without("cluster_size").without("mode").str(), "missing field `cluster_size`"},
      {kCompute.with("termination", "null").str(), ""},
      {kCompute.with("compute_plane_version", "\"1.2.3-beta.1+build.5\"").str(), ""},
      {kCompute.with("compute_plane_version", "\"1.2\"").str(),
       "unexpected end of input while parsing minor version number"},
      {kCompute.with("compute_plane_version", "1").str(), "invalid type: integer `1`, expected semver version"},
      {kCompute.with("cluster_id", "\"not-a-uuid\"").str(), ""},
      {kCompute.with("label_ids", "[\"x\"]").str(), "UUID parsing failed: invalid character: found `x` at 1"},
      {kCompute.with("cluster_size", "-1").str(), "invalid value: integer `-1`, expected u32"},
      {kCompute.with("kavelo_version", "\"1.2\"").str(), "Failed to parse version: Missing patch version"},
      {kCompute.with("kavelo_version", "1").str(), "invalid type: integer `1`, expected a string"},
      {kCompute.with("mode", "\"PROXY\"").str(),
       "unknown variant `PROXY`, expected one of `Proxy`, `proxy`, `Direct`, `direct`"},
      {kCompute.with("mode", "null").str(), "expected value"},
      {kCompute.with("log_level", "\"info\"").str(),
       "unknown variant `info`, expected one of `Trace`, `Debug`, `Info`"},
      {kCompute.with("cpu_architectures", "[\"Arm64\",\"X86_64\",\"Arm64\"]").str(), ""},
      {kCompute.with("cpu_architectures", "\"Arm64\"").str(), "invalid type: string \"Arm64\", expected a sequence"},
      {kCompute.with("cpu_architectures", "[\"arm64\"]").str(),
       "unknown variant `arm64`, expected `X86_64` or `Arm64`"},
      {kCompute.with("id", "5").str(), "invalid type: integer `5`, expected a formatted UUID string"},
  });
  // All three architectures are kept, repeats included, and both versions print back exactly as
  // written.
  auto c = from_json<ComputeModel>(kCompute.with("compute_plane_version", "\"1.2.3-beta.1+build.5\"")
                                       .with("cpu_architectures", "[\"Arm64\",\"X86_64\",\"Arm64\"]")
                                       .str());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, ComputeStatusModel::Failed);
  EXPECT_EQ(to_text(c->status), "Failed");
  EXPECT_EQ(c->mode, DBClusterModeModel::Proxy);
  EXPECT_EQ(c->kavelo_version.to_string(), "1.20.0rc1");
  EXPECT_EQ(c->compute_plane_version->to_string(), "1.2.3-beta.1+build.5");
  EXPECT_EQ(c->cpu_architectures->size(), 3u);
  EXPECT_EQ(c->gc_inactive_hours, -1);
  EXPECT_EQ(error_of<ComputeModel>(kCompute.with("kavelo_version", "\"1.2\"").str()),
            "Failed to parse version: Missing patch version at line 1 column 290");

  // The object form needs both keys. The array form has three elements, the last of which may be
  // null.
  Obj term{{{"termination_reason", "\"Failed\""}, {"termination_time", kTime}}};
  expect_messages<TerminationModel>({
      {term.str(), ""},
      {term.without("termination_time").str(), "missing field `termination_time`"},
      {"{}", "missing field `termination_reason`"},
      {term.with("termination_reason", "\"failed\"").str(),
       "unknown variant `failed`, expected one of `StoppedByUser`, `StoppedInactive`, `Failed`"},
      {"[\"StoppedByUser\"," + std::string(kTime) + ",null]", ""},
      {"[\"StoppedByUser\"," + std::string(kTime) + "]",
       "invalid length 2, expected struct TerminationModel with 3 elements"},
  });
  expect_messages<Paginated<ComputeClusterNodeInfoModel>>({
      {"{\"pagination\":" + kPage.str() + ",\"result\":[{\"cluster_id\":" + kUuid + "}]}", ""},
  });
  expect_messages<ComputeClusterPublicInfoModel>({
      {R"({"cluster_id":)" + std::string(kUuid) + R"(,"public_address":"a"})", "missing field `public_server_key`"},
      {R"({"cluster_id":)" + std::string(kUuid) + R"(,"public_address":null,"public_server_key":"k"})",
       "invalid type: null, expected a string"},
  });
  // expires_at accepts a bare integer.
  expect_messages<ComputeTokenModel>({{R"({"id":)" + std::string(kUuid) + R"(,"token":"t","expires_at":1})", ""}});
}

TEST(ClusterDefaults, InstanceSpecsForms) {
  using D = std::optional<WorkspaceClusterDefaultsModel>;
  // Wraps an instance_specs value in the smallest object that otherwise reads, so each case tests
  // only that value.
  auto defaults = [](const std::string& specs) { return "{\"instance_specs\":" + specs + ",\"cluster_size\":1}"; };
  // A top-level null gives an empty optional. instance_specs is a one-key map naming `specs` or
  // `instance_type`. A bare variant name, an empty map, two keys, null and an array are all
  // rejected. Each variant also reads from an array: `instance_type` takes two elements, with a
  // null second allowed, and `specs` takes four. storage may be negative.
  expect_messages<D>({
      {"null", ""},
      {defaults(R"({"specs":{"cpus":4,"ram_gb":16}})"), ""},
      {defaults(R"({"specs":{"cpus":4,"ram_gb":16,"cpu_architectures":null}})"),
       "invalid type: null, expected a sequence"},
      {defaults(R"({"instance_type":{"big":null}})"), "missing field `standard`"},
      {defaults(R"("specs")"), "invalid type: unit variant, expected struct variant"},
      {defaults(R"("other")"), "unknown variant `other`, expected `instance_type` or `specs`"},
      {defaults(R"({"other":{}})"), "unknown variant `other`, expected `instance_type` or `specs`"},
      {defaults(R"({"specs":{"cpus":1,"ram_gb":1},"instance_type":{"standard":"x"}})"), "expected value"},
      {defaults(R"({})"), "expected value"},
      {defaults(R"({1:2})"), "key must be a string"},
      {defaults("null"), "expected value"},
      {defaults("[]"), "expected value"},
      {defaults(R"({"instance_type":["m5"]})"),
       "invalid length 1, expected struct variant InstanceSpecsModel::InstanceType with 2 elements"},
      {defaults(R"({"instance_type":["m5",null]})"), ""},
      {defaults(R"({"specs":[]})"),
       "invalid length 0, expected struct variant InstanceSpecsModel::Specs with 4 elements"},
      {defaults(R"({"specs":[1]})"),
       "invalid length 1, expected struct variant InstanceSpecsModel::Specs with 4 elements"},
      {defaults(R"({"specs":[1,2]})"),
       "invalid length 3, expected struct variant InstanceSpecsModel::Specs with 4 elements"},
      {defaults(R"({"specs":[1,2,[]]})"),
       "invalid length 3, expected struct variant InstanceSpecsModel::Specs with 4 elements"},
      {defaults(R"({"specs":5})"), "invalid type: integer `5`, expected struct variant InstanceSpecsModel::Specs"},
      {defaults(R"({"specs":{"cpus":-1,"ram_gb":1}})"), "invalid value: integer `-1`, expected u32"},
      {R"({"instance_specs":{"specs":{"cpus":1,"ram_gb":1}},"storage":-5,"cluster_size":1})", ""},
      {R"({"storage":1})", "missing field `instance_specs`"},
      {R"({"instance_specs":{"specs":{"cpus":1,"ram_gb":1}}})", "missing field `cluster_size`"},
  });
  auto d = from_json<D>(defaults(R"({"specs":{"cpus":4,"ram_gb":16}})"));
  ASSERT_TRUE(d && *d);
  // With no cpu_architectures given, the specs hold a single X86_64 entry and no multiplier.
  const auto& specs = std::get<ResourceSpecs>((*d)->instance_specs);
  EXPECT_EQ(specs.cpu_architectures, std::vector{DBCPUArchitectureModel::X86_64});
  EXPECT_FALSE(specs.multiplier);
  // An explicit empty list stays empty. Writing back emits every field in a fixed order, nulls
  // included.
  auto empty = from_json<D>(defaults(R"({"specs":{"cpus":4,"ram_gb":16,"cpu_architectures":[]}})"));
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ(
      to_json(**empty),
      R"({"instance_specs":{"specs":{"cpus":4,"ram_gb":16,"cpu_architectures":[],"multiplier":null}},"storage":null,"cluster_size":1})");
}

// Required keys only. env_vars is an empty string map so cases can vary it.
const Obj kManifest{{{"id", kUuid},
                     {"workspace_id", kUuid},
                     {"name", "\"m\""},
                     {"cluster_size", "1"},
                     {"mode", "\"Direct\""},
                     {"kavelo_version", "\"1.2.3\""},
                     {"python_version", "\"3.11.9\""},
                     {"log_level", "\"Debug\""},
                     {"env_vars", "{}"}}};

TEST(ManifestRecords, Reading) {
  // env_vars maps strings to strings and allows repeated keys. req_ram_gb is a u32 whose maximum
  // is 4294967295.
  expect_messages<ManifestModel>({
      {kManifest.str(), ""},
      {kManifest.with("live_cluster_id", "null").with("cpu_architectures", "null").str(), ""},
      {kManifest.without("mode").without("cluster_size").str(), "missing field `cluster_size`"},
      {kManifest.with("env_vars", R"({"A":"1","A":"2"})").str(), ""},
      {kManifest.with("env_vars", R"({"A":1})").str(), "invalid type: integer `1`, expected a string"},
      {kManifest.with("env_vars", "null").str(), "invalid type: null, expected a map"},
      {kManifest.with("python_version", R"({"major":3})").str(), "invalid type: map, expected a string"},
      {kManifest.with("req_storage", "-1").with("req_ram_gb", "4294967295").str(), ""},
      {kManifest.with("req_ram_gb", "4294967296").str(), "invalid value: integer `4294967296`, expected u32"},
  });
  auto m = from_json<ManifestModel>(
      kManifest.with("env_vars", R"({"A":"1","A":"2"})").with("cpu_architectures", "[\"Arm64\"]").str());
  ASSERT_TRUE(m);
  // When a key is repeated, the later value wins.
  EXPECT_EQ(m->env_vars.at("A"), "2");
  EXPECT_EQ(*m->cpu_architectures, std::vector{DBCPUArchitectureModel::Arm64});
  EXPECT_FALSE(m->live_cluster_id);
}

// as_str gives the lowercase name. from_str accepts lowercase names and maps nullopt to a default
// (Direct, Info), while rejecting capitalised or empty text. to_text gives the variant name as
// written.
TEST(ComputeConfig, TextForms) {
  EXPECT_EQ(as_str(DBClusterModeModel::Proxy), "proxy");
  EXPECT_EQ(as_str(LogLevelModel::Info), "info");
  EXPECT_EQ(from_str<DBCPUArchitectureModel>("arm64"), DBCPUArchitectureModel::Arm64);
  EXPECT_EQ(from_str<DBClusterModeModel>(std::nullopt), DBClusterModeModel::Direct);
  EXPECT_EQ(from_str<LogLevelModel>(std::nullopt), LogLevelModel::Info);
  EXPECT_FALSE(from_str<DBClusterModeModel>("Proxy"));
  EXPECT_FALSE(from_str<DBCPUArchitectureModel>(""));
  EXPECT_EQ(to_text(OrganizationTierModel::PayAsYouGo), "PayAsYouGo");
}

}  // namespace
}  // namespace kavelo::models
