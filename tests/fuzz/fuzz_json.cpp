// Feeds arbitrary bytes to the record reader: every outcome must be a value or a decoding error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kavelo/models/aws.h"
#include "kavelo/models/compute.h"
#include "kavelo/models/decode.h"
#include "kavelo/models/instance_specs.h"
#include "kavelo/models/manifest.h"
#include "kavelo/models/organization.h"
#include "kavelo/models/page.h"
#include "kavelo/models/query.h"
#include "kavelo/models/workspace.h"

using namespace kavelo::models;

template <class T>
void one(std::string_view text) {
  auto r = from_json<T>(text);
  if (!r) (void)r.error().to_string();
}

// Cluster defaults are read and written: what is written must read back and write the same bytes.
void defaults_round_trip(std::string_view text) {
  auto r = from_json<std::optional<WorkspaceClusterDefaultsModel>>(text);
  if (!r || !*r) return;
  std::string once = to_json(**r);
  auto again = from_json<WorkspaceClusterDefaultsModel>(once);
  if (!again || to_json(*again) != once) __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the record, the rest is the body.
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 10) {
    case 0:
      one<Paginated<ComputeModel>>(text);
      break;
    case 1:
      one<QueryWithStateTimingAndResultModel>(text);
      break;
    case 2:
      one<Paginated<QueryWithStateTimingModel>>(text);
      break;
    case 3:
      one<WorkspaceWithUrlModel>(text);
      break;
    case 4:
      defaults_round_trip(text);
      break;
    case 5:
      one<ManifestModel>(text);
      break;
    case 6:
      one<ErrorResponse>(text);
      break;
    case 7:
      one<OrganizationModel>(text);
      break;
    case 8:
      one<WorkspaceSetupUrlModel>(text);
      break;
    default:
      one<UserModel>(text);
  }
  return 0;
}
