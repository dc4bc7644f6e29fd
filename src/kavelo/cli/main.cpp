/*
 * Runs one invocation of kc. entrypoint installs the interrupt listener, parses the arguments, and
 * either ends with the parser's own output and status or drives async_main to completion.
 * async_main may install the verbose log sink, builds the control-plane client with any token
 * overrides, and wraps it with the terminal and wait settings into a Session. dispatch then routes
 * the parsed command variant to its handler. A failure anywhere becomes a Failure outcome with
 * status 1 and the error's display text.
 */
#include "kavelo/cli/main.h"

#include <fmt/format.h>

#include "kavelo/cli/commands.h"
#include "kavelo/cli/interrupt.h"
#include "kavelo/cli/log_sink.h"
#include "kavelo/core/runtime.h"

namespace kavelo::cli {
namespace {

// Merges the lambdas below into one visitor for std::visit.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The success line is printed only after the login task succeeds; a login error is passed on
// unchanged.
core::Task<void> logged_in(core::Task<void> login, const Session& session) {
  if (auto done = co_await std::move(login); !done) co_return core::fail(std::move(done.error()));
  co_return session.print("Successfully logged in.\n");
}

core::Task<void> dispatch(const Session& s, Command command) {
  using namespace command;
  // Each lambda moves the fields it needs out of the by-value command and returns the handler's
  // task. Handlers hold the Session by reference, so it must outlive the task; async_main does
  // this by awaiting it.
  return std::visit(
      Overloaded{
          [&](Authenticate) { return logged_in(s.api().authenticate(std::nullopt, std::nullopt, true), s); },
          [&](Login) { return logged_in(s.api().login(), s); },
          [&](OrganizationList) { return organization::print_organizations(s); },
          [&](OrganizationSetup& c) { return organization::set_up_organization(s, std::move(c.name)); },
          [&](OrganizationDelete& c) { return organization::delete_organization(s, std::move(c.name)); },
          [&](OrganizationDetails& c) { return organization::print_organization_details(s, std::move(c.name)); },
          [&](WorkspaceList& c) { return workspace::print_workspaces(s, std::move(c.organization_name)); },
          [&](WorkspaceCreate& c) {
            return workspace::create_workspace(s, std::move(c.workspace), c.connect_aws, c.no_verify);
          },
          [&](WorkspaceAwsConnect& c) { return workspace_aws::connect(s, std::move(c.workspace), !c.no_verify); },
          [&](WorkspaceAwsDisconnect& c) { return workspace_aws::disconnect(s, std::move(c.workspace)); },
          [&](WorkspaceAwsVerify& c) { return workspace_aws::verify(s, std::move(c.workspace)); },
          [&](WorkspaceVerify& c) {
            // The old spelling prints a deprecation warning on standard error, then runs the same
            // verification as the aws verify command.
            warn_deprecated(s.terminal);
            return workspace_aws::verify(s, std::move(c.workspace));
          },
          [&](WorkspaceDelete& c) { return workspace::delete_workspace(s, std::move(c.workspace)); },
          [&](WorkspaceDetails& c) { return workspace::print_workspace_details(s, std::move(c.workspace)); },
          [&](ComputeList& c) {
            return compute::print_compute_clusters(s, std::move(c.organization_name), std::move(c.workspace_name));
          },
          [&](ComputeStart& c) {
            std::map<std::string, std::string> env;
            // A later duplicate key replaces an earlier one, so KEY=a followed by KEY=b sends b.
            for (auto& [key, value] : c.env_override) env.insert_or_assign(std::move(key), std::move(value));
            return compute::start_compute_cluster(s, std::move(c.workspace), c.cpus, c.memory,
                                                  std::move(c.instance_type), c.storage, c.cluster_size, std::move(env),
                                                  c.wait);
          },
          [&](ComputeStop& c) { return compute::stop_compute_cluster(s, std::move(c.workspace), c.id); },
          [&](ComputeDetails& c) { return compute::print_compute_details(s, std::move(c.workspace), c.id); },
          [&](ServiceAccountCreate& c) {
            return service_account::create_service_account(s, std::move(c.workspace), std::move(c.name),
                                                           std::move(c.description));
          },
      },
      command);
}

}  // namespace

void warn_deprecated(const Terminal& terminal) {
  (void)terminal.err(fmt::format("warning: `{}` is deprecated since 0.11.0, use `{}` instead\n", "kc workspace verify",
                                 "kc workspace aws verify"));
}

EntryOptions EntryOptions::process() {
  EntryOptions o;
  o.terminal = Terminal::process();
  // The client is built only when async_main asks for it, and its warnings go to standard error
  // with a "warning: " prefix; err is captured by value so it stays usable after this function
  // returns.
  o.make_client = [err = o.terminal.err] {
    auto settings = control::ClientSettings::from_process();
    settings.login_needs_token_files = true;  // a login held only by this process ends with the command
    settings.warn = [err](std::string_view message) { (void)err(fmt::format("warning: {}\n", message)); };
    return std::make_shared<control::AutoRefreshApiControlPlaneClient>(std::move(settings));
  };
  // The listener's type is hidden behind shared_ptr<void>, which still runs its destructor,
  // restoring the previous SIGINT action when released.
  o.listen_for_interrupt = []() -> std::expected<std::shared_ptr<void>, std::string> {
    auto listener = InterruptExit::install();
    if (!listener) return std::unexpected(std::move(listener.error()));
    return std::shared_ptr<void>(std::move(*listener));
  };
  return o;
}

core::Task<void> async_main(Cli cli, const EntryOptions& options) {
  const Terminal& terminal = options.terminal;
  // A missing command is not a failure: the hint is printed and the run succeeds.
  if (!cli.command) co_return print_to_stdout(terminal, "No command provided. Use --help for usage.\n");
  if (cli.verbose) {
    std::string note =
        install_verbose_log_sink() == SinkInstall::Installed
            ? std::string("Logging level set to DEBUG\n")
            : fmt::format("Logging already initialized; set {}=debug to raise the level\n", kLogFilterVariable);
    auto printed = print_to_stdout(terminal, note);
    if (!printed) co_return core::fail(std::move(printed.error()));
  }
  auto client = options.make_client();
  // Overrides are applied before the Session is built, so every handler's calls see them.
  if (cli.token) client->set_token_override(std::move(cli.token));
  if (cli.token_path) client->set_token_path_override(std::filesystem::path(*cli.token_path));
  Session session{client, terminal, options.waits};
  co_return co_await dispatch(session, std::move(*cli.command));
}

RunOutcome entrypoint(const std::vector<std::string>& args, const EntryOptions& options) {
  // listener stays alive until entrypoint returns, so parsing and the whole command run under the
  // interrupt listener.
  auto listener = options.listen_for_interrupt();
  if (!listener)
    return {RunOutcome::Kind::Failure, fmt::format("Could not listen for the interrupt signal: {}", listener.error()),
            1};
  auto parsed = parse_command_line(args);
  // The parser ends the run itself: its output goes to standard output, where a failed print is
  // fatal, and its error text goes to standard error, where failure is ignored; its own status is
  // returned.
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    if (!exit->out.empty()) {
      if (auto printed = print_to_stdout(options.terminal, exit->out); !printed)
        return {RunOutcome::Kind::Failure, printed.error().display(), 1};
    }
    if (!exit->err.empty()) (void)options.terminal.err(exit->err);
    return {RunOutcome::Kind::Exit, {}, exit->status};
  }
  auto done = core::block_on_plain(async_main(std::move(std::get<Cli>(parsed)), options));
  if (!done) return {RunOutcome::Kind::Failure, done.error().display(), 1};
  return {};
}

}  // namespace kavelo::cli
