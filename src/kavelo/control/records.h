// The records and values the control-plane operations send and receive, under the names the operations use.
#pragma once

#include "kavelo/models/aws.h"
#include "kavelo/models/compute.h"
#include "kavelo/models/instance_specs.h"
#include "kavelo/models/manifest.h"
#include "kavelo/models/organization.h"
#include "kavelo/models/page.h"
#include "kavelo/models/query.h"
#include "kavelo/models/query_update.h"
#include "kavelo/models/timestamp.h"
#include "kavelo/models/uuid.h"
#include "kavelo/models/workspace.h"

namespace kavelo::control {

using models::Timestamp;
using models::Uuid;

using models::ComputeClusterNodeInfoModel;
using models::ComputeClusterPublicInfoModel;
using models::ComputeModel;
using models::ComputeStatusModel;
using models::ComputeTokenModel;
using models::DeleteWorkspaceModel;
using models::ManifestModel;
using models::OrganizationModel;
using models::Paginated;
using models::QueryModel;
using models::QueryUpdateArgs;
using models::QueryWithStateTimingAndResultModel;
using models::QueryWithStateTimingModel;
using models::RegisterComputeClusterManifestArgs;
using models::StartComputeClusterArgs;
using models::StartComputeClusterManifestArgs;
using models::UserBodyArgs;
using models::UserModel;
using models::WorkspaceAPITokenModel;
using models::WorkspaceApiTokenWithNameModel;
using models::WorkSpaceArgs;
using models::WorkspaceAwsConnectionModel;
using models::WorkspaceAwsStackModel;
using models::WorkspaceClusterDefaultsModel;
using models::WorkspaceModel;
using models::WorkspaceSetupUrlModel;
using models::WorkSpaceTokenBodyArgs;
using models::WorkspaceWithUrlModel;

}  // namespace kavelo::control
