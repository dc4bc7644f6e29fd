/*
 * Creates a workspace token for a named workspace and reports its fields, including its API
 * secret, in a single message on standard output.
 */
#include <fmt/format.h>

#include "kavelo/cli/commands.h"
#include "kavelo/cli/lookup.h"
#include "kavelo/cli/table.h"

namespace kavelo::cli::service_account {

core::Task<void> create_service_account(const Session& session, WorkspaceRef ref, std::string name,
                                        std::optional<std::string> description) {
  auto ws = co_await workspace::get_workspace_by_name(session.api(), std::move(ref.workspace_name),
                                                      std::move(ref.organization_name));
  // The workspace lookup must succeed before any token exists, so a failed lookup creates nothing.
  if (!ws) co_return core::fail(std::move(ws.error()));
  models::WorkSpaceTokenBodyArgs body{std::move(name), std::move(description)};
  auto token = co_await session.api().create_workspace_token(ws->id, std::move(body));
  if (!token) co_return core::fail(std::move(token.error()));
  // One write: the secret is shown once, and a failure to show it fails the command.
  std::string text = "Service account created.\n";
  text += fmt::format("ID:            {}\n", token->id.to_string());
  text += fmt::format("API client ID: {}\n", token->username.to_string());
  text += fmt::format("API secret:    {}\n", token->api_secret);
  text += fmt::format("Workspace ID:  {}\n", token->workspace_id.to_string());
  text += fmt::format("Created at:    {}\n", format_time(token->created_at));
  // The description line appears only when the server returned one.
  if (token->description) text += fmt::format("Description:   {}\n", *token->description);
  text += "\n";
  text += "Store the API secret securely \u2014 it will not be shown again.\n";
  // A closed pipe makes this succeed even though nobody saw the secret; any other write failure
  // fails the command after the token already exists.
  co_return session.print(text);
}

}  // namespace kavelo::cli::service_account
