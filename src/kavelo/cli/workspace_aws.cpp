/*
 * Connects, disconnects and checks a workspace's AWS connection. Connecting gets a setup URL from
 * the client, prints it and tries to open it in the browser. When verification is asked for, it
 * then polls the status at the session's intervals until Completed, a newly reached Failed or
 * Deleted, or the last attempt. The other commands read the connection once and answer from its
 * status; ensure_deletable is the check workspace deletion runs first.
 */
#include "kavelo/control/workspace_aws.h"

#include <fmt/format.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kavelo/cli/commands.h"
#include "kavelo/cli/lookup.h"
#include "kavelo/net/trace.h"

namespace kavelo::cli::workspace_aws {
namespace {

using models::AwsConnectionStatusModel;
using Connection = std::optional<models::WorkspaceAwsConnectionModel>;

constexpr const char* kTarget = "client_cli::workspace_aws";

// No connection reads as no status, which matches none of Completed, Failed or Deleted, so polling
// goes on.
std::optional<AwsConnectionStatusModel> status_of(const Connection& c) {
  if (!c) return std::nullopt;
  return c->status;
}

core::Task<models::WorkspaceModel> find(const Session& session, WorkspaceRef ref) {
  return workspace::get_workspace_by_name(session.api(), std::move(ref.workspace_name),
                                          std::move(ref.organization_name));
}

// Suspends on a timer bound to the current coroutine's executor instead of blocking the worker
// thread.
core::Task<void> sleep_for(std::chrono::nanoseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
  co_return core::ok();
}

}  // namespace

std::string cloudformation_hint(const Connection& connection) {
  std::string hint = " Check the status of the deployment in your AWS CloudFormation dashboard";
  if (connection && connection->console_url) hint += " or by following this link: " + *connection->console_url;
  return hint;
}

// Failing to open the browser only logs a warning; the URL was already printed, so the command
// goes on.
asio::awaitable<void> open_browser(const Session& session, std::string url) {
  auto opened = co_await session.terminal.open_browser(std::move(url));
  if (!opened) trace::event(kTarget, trace::Level::Warn, "Could not open browser", {{"error", opened.error()}});
}

core::Task<void> wait_until_connected(const Session& session, models::Uuid workspace_id,
                                      std::chrono::nanoseconds interval, std::chrono::nanoseconds limit) {
  // A zero or negative interval is raised to one nanosecond so that the division below is defined.
  interval = std::max(interval, std::chrono::nanoseconds(1));
  // Example: a 300 s limit over 2 s intervals gives 150, so the loop reads 151 times: once right
  // away, then after each of 150 pauses.
  const int64_t attempts = limit / interval;
  trace::event(kTarget, trace::Level::Debug, "polling workspace AWS connection endpoint");
  Connection last;
  std::optional<AwsConnectionStatusModel> previous;
  for (int64_t i = 0; i <= attempts; ++i) {
    if (i > 0) {
      // The waiting notice is printed only before the first pause, so a connection already
      // Completed on the first read prints nothing.
      if (i == 1) {
        auto printed = session.print("Waiting for AWS to finish setting up. This can take a few minutes...\n");
        if (!printed) co_return core::fail(std::move(printed.error()));
      }
      co_await sleep_for(interval);
    }
    auto read = co_await control::workspace_aws::connection(session.api(), workspace_id);
    if (!read) co_return core::fail(std::move(read.error()));
    last = std::move(*read);
    auto observed = status_of(last);
    trace::event(kTarget, trace::Level::Debug, "current AWS connection status",
                 {{"status", observed ? std::optional<trace::Value>(std::string(models::to_text(*observed)))
                                      : std::optional<trace::Value>(std::string("None"))}});
    // A status counts as changed only from the second read on, and only when it differs from the
    // read before.
    bool changed = i > 0 && observed != previous;
    if (observed == AwsConnectionStatusModel::Completed) {
      trace::event(kTarget, trace::Level::Info, "AWS connection successfully verified");
      co_return core::ok();
    }
    // Failed or Deleted ends the wait only on the read where it first appears; a status already
    // Failed or Deleted at the first read, or one that persists, lets polling continue to the
    // limit.
    if (observed == AwsConnectionStatusModel::Failed && changed)
      co_return core::fail(core::ApiError::other("Connecting AWS failed." + cloudformation_hint(last)));
    if (observed == AwsConnectionStatusModel::Deleted && changed)
      co_return core::fail(core::ApiError::other("The AWS connection was removed while we were connecting it."));
    previous = observed;
  }
  // Reached when all attempts pass without Completed or a fresh failure; the last connection read
  // supplies the console link if it has one.
  co_return core::fail(
      core::ApiError::other("Verifying the AWS connection has timed out." + cloudformation_hint(last)));
}

core::Task<void> connect_by_id(const Session& session, models::Uuid workspace_id, bool verify) {
  auto urls = co_await session.api().get_aws_workspace_setup_url(workspace_id);
  if (!urls) co_return core::fail(std::move(urls.error()));
  if (auto printed = session.print(fmt::format(
          "Please complete the AWS connection setup process in your browser.\nIt may take up to 5 minutes to complete "
          "after clicking 'Create stack'.\nIf your browser did not open automatically, please go to the following "
          "URL:\n{}\n",
          urls->full_setup_url));
      !printed)
    co_return core::fail(std::move(printed.error()));
  std::string url = urls->full_setup_url;
  co_await open_browser(session, std::move(url));
  if (!verify) co_return core::ok();
  auto waited =
      co_await wait_until_connected(session, workspace_id, session.waits.aws_interval, session.waits.aws_limit);
  if (!waited) co_return core::fail(std::move(waited.error()));
  co_return session.print("Workspace is successfully connected to AWS.\n");
}

core::Task<void> connect(const Session& session, WorkspaceRef ref, bool verify) {
  auto ws = co_await find(session, std::move(ref));
  if (!ws) co_return core::fail(std::move(ws.error()));
  auto connected = co_await control::workspace_aws::is_connected(session.api(), ws->id);
  if (!connected) co_return core::fail(std::move(connected.error()));
  // An already connected workspace is no failure: the command prints how to reconnect and starts
  // no setup.
  if (*connected) {
    co_return session.print(fmt::format(
        "Workspace '{0}' is already connected to AWS.\nRun `kc workspace aws disconnect -w {0}` first if you want "
        "to reconnect it.\n",
        ws->name));
  }
  co_return co_await connect_by_id(session, ws->id, verify);
}

core::Task<void> disconnect(const Session& session, WorkspaceRef ref) {
  auto ws = co_await find(session, std::move(ref));
  if (!ws) co_return core::fail(std::move(ws.error()));
  auto connection = co_await control::workspace_aws::connection(session.api(), ws->id);
  if (!connection) co_return core::fail(std::move(connection.error()));
  // A workspace with no connection is reported as having nothing to disconnect, and the command
  // succeeds.
  if (!*connection) {
    co_return session.print(
        fmt::format("Workspace '{}' has no AWS account connected, so there is nothing to disconnect.\n", ws->name));
  }
  auto deleted = co_await session.api().delete_workspace_aws_connection(ws->id);
  if (!deleted) co_return core::fail(std::move(deleted.error()));
  // The reply names the stack left in AWS, which the user has to delete to finish.
  co_return session.print(
      fmt::format("To finish removing the AWS connection, delete the {} CloudFormation stack in AWS.\n{}\n",
                  deleted->stack_name, deleted->url));
}

core::Task<void> verify(const Session& session, WorkspaceRef ref) {
  auto ws = co_await find(session, std::move(ref));
  if (!ws) co_return core::fail(std::move(ws.error()));
  auto connection = co_await control::workspace_aws::connection(session.api(), ws->id);
  if (!connection) co_return core::fail(std::move(connection.error()));
  const auto& name = ws->name;
  if (!*connection)
    co_return core::fail(core::ApiError::other(fmt::format(
        "Workspace '{0}' has no AWS account connected.\nRun `kc workspace aws connect -w {0}` to connect one.", name)));
  // Only Completed succeeds; Deleted breaks out to the removal message below the switch.
  switch ((*connection)->status) {
    case AwsConnectionStatusModel::Pending:
      co_return core::fail(core::ApiError::other(
          fmt::format("Workspace '{}' is still connecting to AWS. Check the CloudFormation setup in your browser, then "
                      "run this again.{}",
                      name, cloudformation_hint(*connection))));
    case AwsConnectionStatusModel::Completed:
      co_return session.print(fmt::format("Workspace '{}' is connected to AWS.\n", name));
    case AwsConnectionStatusModel::Failed:
      co_return core::fail(core::ApiError::other(
          fmt::format("The AWS connection for workspace '{}' failed.{}", name, cloudformation_hint(*connection))));
    case AwsConnectionStatusModel::Deleted:
      break;
  }
  co_return core::fail(core::ApiError::other(
      fmt::format("The AWS connection for workspace '{0}' was removed.\nRun `kc workspace aws connect -w {0}` to "
                  "connect an account again.",
                  name)));
}

core::Task<void> ensure_deletable(const Session& session, models::Uuid workspace_id) {
  auto connection = co_await control::workspace_aws::connection(session.api(), workspace_id);
  if (!connection) co_return core::fail(std::move(connection.error()));
  // Only a Pending connection blocks deletion here; no connection, Completed, Failed and Deleted
  // all pass.
  if (*connection && (*connection)->status == AwsConnectionStatusModel::Pending)
    co_return core::fail(core::ApiError::other(
        "This workspace is still setting up its AWS connection. Wait for it to finish, then run `kc workspace aws "
        "disconnect` before deleting the workspace."));
  co_return core::ok();
}

}  // namespace kavelo::cli::workspace_aws
