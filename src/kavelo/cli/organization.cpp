/*
 * Command handlers for organizations. Each looks up or changes organizations through the session's
 * client and turns any failed call into the command's failure. Each ends with one message written
 * by the session's print, whose result becomes the handler's own. Listing and details are rendered
 * as tables; setup asks for a name on the terminal when none was given.
 */
#include <fmt/format.h>

#include "kavelo/cli/commands.h"
#include "kavelo/cli/lookup.h"
#include "kavelo/cli/table.h"

namespace kavelo::cli::organization {

core::Task<void> print_organizations(const Session& session) {
  auto orgs = co_await get_all_organizations(session.api(), std::nullopt);
  if (!orgs) co_return core::fail(std::move(orgs.error()));
  // An empty list is not a failure: it prints a hint instead of a header-only table.
  if (orgs->empty()) {
    co_return session.print("No organizations yet. Run `kc organization setup --name <name>` to create one.\n");
  }
  Table table;
  table.set_header({"NAME", "ID"});
  for (const auto& org : *orgs) table.add_row({org.name, org.id.to_string()});
  co_return session.print(fmt::format("{}\n", table.render()));
}

core::Task<void> set_up_organization(const Session& session, std::optional<std::string> name) {
  // With no name given, the prompt is written and the answer comes back from get_user_input
  // already trimmed of surrounding white space.
  if (!name) {
    std::string prompt = "Enter organization name: ";
    auto answer = co_await get_user_input(session.terminal, std::move(prompt));
    if (!answer) co_return core::fail(std::move(answer.error()));
    name = std::move(*answer);
  }
  auto created = co_await session.api().create_organization(std::move(*name));
  if (!created) co_return core::fail(std::move(created.error()));
  co_return session.print(fmt::format("Created organization {}.\n", created->name));
}

core::Task<void> delete_organization(const Session& session, std::string name) {
  auto org = co_await get_organization_by_name(session.api(), std::move(name));
  if (!org) co_return core::fail(std::move(org.error()));
  // The deletion's result is only checked; the printed name comes from the earlier lookup, not
  // from the deletion's reply.
  if (auto deleted = co_await session.api().delete_organization(org->id); !deleted)
    co_return core::fail(std::move(deleted.error()));
  co_return session.print(fmt::format("Deleted organization {}.\n", org->name));
}

core::Task<void> print_organization_details(const Session& session, std::string name) {
  auto org = co_await get_organization_by_name(session.api(), std::move(name));
  if (!org) co_return core::fail(std::move(org.error()));
  Table table;
  table.add_row({"Name", org->name});
  table.add_row({"ID", org->id.to_string()});
  table.add_row({"Description", org->description});
  table.add_row({"Tier", std::string(models::to_text(org->tier))});
  table.add_row({"Created at", format_time(org->created_at)});
  co_return session.print(fmt::format("{}\n", table.render()));
}

}  // namespace kavelo::cli::organization
