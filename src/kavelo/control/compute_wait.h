// Waiting for a compute cluster to reach a status.
#pragma once

#include <chrono>

#include "kavelo/control/control_plane_client.h"

namespace kavelo::control {

// Reads the cluster at once; unless it already shows `desired`, sleeps `initial_delay` and then reads it up to
// (limit - initial_delay) / interval more times, `interval` apart. A Failed cluster (from the first of those reads
// on) ends the wait with "Compute cluster in failed state"; running out of reads ends it with "Compute context
// failed to reach desired state <desired> after polling for <limit in seconds> seconds".
core::Task<void> poll_compute_status_until(ControlPlaneClient& client, models::Uuid workspace_id,
                                           models::Uuid cluster_id, models::ComputeStatusModel desired,
                                           std::chrono::nanoseconds initial_delay, std::chrono::nanoseconds interval,
                                           std::chrono::nanoseconds limit);

}  // namespace kavelo::control
