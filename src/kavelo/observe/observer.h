// The observer's handler: one task per observer that takes the export channel's messages in arrival order and
// submits each through the export client. A failure is one WARN line; the handler goes on with the next message.
#pragma once

#include <memory>
#include <string_view>

#include "kavelo/control/control_plane_client.h"
#include "kavelo/observe/export_client.h"
#include "kavelo/observe/messages.h"

namespace kavelo::observe {

inline constexpr std::string_view kObserverTarget = "kavelo_cloud::cloud_export::observer";

// Submits one message (a Metrics message's acknowledgement is left to the caller).
core::Task<void> handle_message(CloudApiClient& client, QueryStateMessage& message);

// The state of one handler task.
struct QueryCloudObserverHandler {
  ExportChannel::Receiver receiver;
  CloudApiClient client;
};

// The handler task body: runs until every sender is gone and the queue is empty.
asio::awaitable<void> run_handler(std::shared_ptr<QueryCloudObserverHandler> handler);

// A new export channel whose handler task is already running (detached) on the shared runtime; the returned
// sending end is the observer's.
ExportChannel::Sender start_observer(std::shared_ptr<control::ControlPlaneClient> client, models::Uuid workspace_id);

}  // namespace kavelo::observe
