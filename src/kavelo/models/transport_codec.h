// Hands the records' reader and writer to the REST transport: net::decode_json<T> / net::encode_json<T> (and so
// ApiRequestResult::json<T>() and ApiRequestBuilder::json(record)) work for every response record and body.
// Include this where a control-plane operation reads or sends a record.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavelo/models/aws.h"
#include "kavelo/models/compute.h"
#include "kavelo/models/decode.h"
#include "kavelo/models/instance_specs.h"
#include "kavelo/models/manifest.h"
#include "kavelo/models/organization.h"
#include "kavelo/models/page.h"
#include "kavelo/models/query.h"
#include "kavelo/models/query_update.h"
#include "kavelo/models/workspace.h"
#include "kavelo/net/json_decode.h"

namespace kavelo::models {

// Decoding with the reader's message ("missing field `id` at line 1 column 2") as the error.
template <class T>
struct ReadCodec {
  // Turns the reader's error object into its message string, because the transport expects a plain
  // string as the error. The decoded value is moved out of the result.
  static std::expected<T, std::string> decode(std::string_view body) {
    auto r = from_json<T>(body);
    if (!r) return std::unexpected(r.error().to_string());
    return std::move(*r);
  }
};
template <class T>
struct WriteCodec {
  // Serializes through the same to_json used elsewhere, so request bodies match the records' own
  // JSON form.
  static std::string encode(const T& value) { return to_json(value); }
};

}  // namespace kavelo::models

// Defines net::JsonCodec for the given type as a ReadCodec subclass. The type is taken as
// __VA_ARGS__ so that template arguments containing commas still pass through. The macro names the
// specialization by its full qualified name, so it is expanded after namespace kavelo::models is
// closed.
#define KAVELO_MODELS_READ(...) \
  template <>                   \
  struct kavelo::net::JsonCodec<__VA_ARGS__> : kavelo::models::ReadCodec<__VA_ARGS__> {};
// Same as the read macro, but the specialization provides only encode. A type listed here can be
// sent and not decoded, and a type listed under the read macro can be decoded and not sent.
#define KAVELO_MODELS_WRITE(...) \
  template <>                    \
  struct kavelo::net::JsonCodec<__VA_ARGS__> : kavelo::models::WriteCodec<__VA_ARGS__> {};

// Each type may appear in only one list, because listing a type in both would define JsonCodec for
// it twice. WorkspaceClusterDefaultsModel is written as itself and read as std::optional, which is
// a different type and so a separate specialization.
KAVELO_MODELS_READ(kavelo::models::Paginated<kavelo::models::QueryWithStateTimingModel>)
KAVELO_MODELS_READ(kavelo::models::Paginated<kavelo::models::WorkspaceModel>)
KAVELO_MODELS_READ(kavelo::models::Paginated<kavelo::models::OrganizationModel>)
KAVELO_MODELS_READ(kavelo::models::Paginated<kavelo::models::ComputeModel>)
KAVELO_MODELS_READ(kavelo::models::Paginated<kavelo::models::ComputeClusterNodeInfoModel>)
KAVELO_MODELS_READ(kavelo::models::ErrorResponse)
KAVELO_MODELS_READ(kavelo::models::QueryWithStateTimingAndResultModel)
KAVELO_MODELS_READ(kavelo::models::OrganizationModel)
KAVELO_MODELS_READ(kavelo::models::UserModel)
KAVELO_MODELS_READ(kavelo::models::WorkspaceModel)
KAVELO_MODELS_READ(kavelo::models::WorkspaceWithUrlModel)
KAVELO_MODELS_READ(kavelo::models::WorkspaceAPITokenModel)
KAVELO_MODELS_READ(std::vector<kavelo::models::WorkspaceApiTokenWithNameModel>)
KAVELO_MODELS_READ(kavelo::models::WorkspaceAwsConnectionModel)
KAVELO_MODELS_READ(kavelo::models::WorkspaceAwsStackModel)
KAVELO_MODELS_READ(kavelo::models::WorkspaceSetupUrlModel)
KAVELO_MODELS_READ(kavelo::models::DeleteWorkspaceModel)
KAVELO_MODELS_READ(kavelo::models::ComputeModel)
KAVELO_MODELS_READ(kavelo::models::ComputeClusterPublicInfoModel)
KAVELO_MODELS_READ(kavelo::models::ComputeTokenModel)
KAVELO_MODELS_READ(std::optional<kavelo::models::WorkspaceClusterDefaultsModel>)
KAVELO_MODELS_READ(kavelo::models::ManifestModel)

KAVELO_MODELS_WRITE(kavelo::models::QueryUpdateArgs)
KAVELO_MODELS_WRITE(kavelo::models::UserBodyArgs)
KAVELO_MODELS_WRITE(kavelo::models::WorkSpaceArgs)
KAVELO_MODELS_WRITE(kavelo::models::WorkSpaceTokenBodyArgs)
KAVELO_MODELS_WRITE(kavelo::models::WorkspaceClusterDefaultsModel)
KAVELO_MODELS_WRITE(kavelo::models::StartComputeClusterArgs)
KAVELO_MODELS_WRITE(kavelo::models::RegisterComputeClusterManifestArgs)
KAVELO_MODELS_WRITE(kavelo::models::StartComputeClusterManifestArgs)

#undef KAVELO_MODELS_READ
#undef KAVELO_MODELS_WRITE
