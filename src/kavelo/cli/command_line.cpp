/*
 * Parses the argument list with CLI11 into a Cli value, or into a ParseExit that holds help,
 * version or an error. A fresh Grammar builds the command tree and binds each option to a field of
 * its own Cli or of one Command variant in a deque, so the bindings stay valid while more are
 * added. run first refuses flags given a value, then parses, then answers help requests and bare
 * group words, and finally copies the values of the parsed leaf into the result. Errors exit with
 * status 2; help and version exit with 0.
 */
#include "kavelo/cli/command_line.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <deque>
#include <functional>
#include <memory>
#include <set>

#include "kavelo/core/utf8.h"

namespace kavelo::cli {
namespace {

using CLI::App;

// Appended after every error message built by Grammar::error.
constexpr const char* kMoreInformation = "For more information, try '--help'.\n";

// Returns the text after the last '/', or the whole path when there is none: "/usr/bin/kc" gives
// "kc". A trailing slash gives an empty name, which parse_command_line replaces with kProgramName.
std::string_view file_name(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The usage name of a command: its ancestors' names and its own.
std::string command_path(const App* app) {
  // Walks up the parents, so "connect" under aws under workspace gives "kc workspace aws connect".
  std::string path = app->get_name();
  for (const App* p = app->get_parent(); p; p = p->get_parent()) path = p->get_name() + " " + path;
  return path;
}

// The help of exactly this command (App::help would show a chosen subcommand's instead).
std::string help_of(const App* app) {
  return app->get_formatter()->make_help(app, command_path(app), CLI::AppFormatMode::Normal);
}

// In a CLI11 validator an empty string means the value passes, and any other string is the error
// message. The empty description adds nothing to the help text.
CLI::Validator utf8_text() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        return core::is_valid_utf8(value) ? std::string() : "invalid UTF-8 was detected";
      },
      "");
}

// A decimal integer from 0 to 4294967295 (a leading "+" allowed); the reason it is not one otherwise.
std::expected<uint32_t, std::string> parse_u32(std::string_view text) {
  auto invalid = [&](std::string_view reason) {
    return std::unexpected("invalid value '" + std::string(text) + "': " + std::string(reason));
  };
  std::string_view digits = text;
  // Only one '+' is stripped, so "++5" fails the digit check.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return invalid("cannot parse integer from empty string");
  // Signs, spaces and other characters are refused here, so the only failure left for from_chars
  // is overflow: "4294967296" gives "number too large to fit in target type".
  for (char c : digits)
    if (c < '0' || c > '9') return invalid("invalid digit found in string");
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size())
    return invalid("number too large to fit in target type");
  return value;
}

// The command tree bound to the values it fills. Built once per parse.
class Grammar {
 public:
  explicit Grammar(std::string program);
  std::variant<Cli, ParseExit> run(const std::vector<std::string>& args);

 private:
  App* group(App* parent, const char* name, const char* description);
  // A leaf command whose options fill a `T` kept in `values_`, read back when the leaf is the one chosen.
  template <class T>
  std::pair<App*, T&> command(App* parent, const char* name, const char* description);
  // The same for a command on one workspace: the WorkspaceRef pair comes first among its options.
  template <class T>
  std::pair<App*, T&> workspace_command(App* parent, const char* name, const char* description);
  void add_help_command(App* group);
  void add_globals(App* app);

  static void text(App* app, const char* names, const char* value_name, std::optional<std::string>& out,
                   const char* help = "");
  static void required_text(App* app, const char* names, const char* value_name, std::string& out);
  static CLI::Option* number(App* app, const char* names, const char* value_name, std::function<void(uint32_t)> set);
  static void uuid(App* app, const char* names, const char* value_name, models::Uuid& out);
  static void flag(App* app, const char* names, bool& out);
  static void workspace_ref(App* app, WorkspaceRef& out);

  void build();
  std::optional<std::string> flag_given_a_value(const std::vector<std::string>& args) const;
  ParseExit error(const std::string& message) const;
  std::optional<ParseExit> help_request() const;

  // The root command; every subcommand is owned by it.
  App app_;
  // Filled by the global options of every command in the tree, and moved out by run.
  Cli cli_;
  // Values of every leaf; only the chosen one is read. A deque keeps addresses stable for the bindings.
  std::deque<Command> values_;
  // Each leaf command paired with a function that copies its bound values into a Command; run uses
  // the first leaf that parsed.
  std::vector<std::pair<App*, std::function<Command()>>> leaves_;
  struct GroupState {
    App* app;
    std::optional<size_t> remaining;  // arguments after the group's word, once it was reached
  };
  // A deque, because each preparse callback keeps a reference to its GroupState.
  std::deque<GroupState> groups_;
  struct HelpCommand {
    App* app;
    App* group;
    std::vector<std::string> path;
  };
  // A deque, because each help option is bound by reference to its HelpCommand's path.
  std::deque<HelpCommand> helps_;
};

// The globals go on first and the top-level help command last, after all the other subcommands.
Grammar::Grammar(std::string program) : app_("Command line interface for Kavelo Cloud", std::move(program)) {
  app_.set_help_flag("-h,--help", "Print help");
  app_.set_version_flag("-V,--version", kProgramVersion, "Print version");
  // At most one subcommand, and none is allowed, in which case Cli::command stays empty.
  app_.require_subcommand(0, 1);
  app_.get_formatter()->column_width(34);
  add_globals(&app_);
  build();
  add_help_command(&app_);
}

// Added to every command in the tree, so global options are accepted after any command word and
// all of them fill the same cli_ fields.
void Grammar::add_globals(App* app) {
  flag(app, "-v,--verbose", cli_.verbose);
  app->get_option("--verbose")->description("Output debug logging messages.");
  text(app, "-t,--token", "TOKEN", cli_.token, "Authentication token to override other auth methods");
  text(app, "-p,--token-path", "TOKEN_PATH", cli_.token_path, "Path to authentication token file");
}

// A group needs exactly one subcommand. Its preparse callback records how many arguments follow
// the group word, which run uses to spot a group word given alone.
App* Grammar::group(App* parent, const char* name, const char* description) {
  App* app = parent->add_subcommand(name, description);
  app->require_subcommand(1);
  add_globals(app);
  auto& state = groups_.emplace_back(GroupState{app, std::nullopt});
  app->preparse_callback([&state](size_t remaining) { state.remaining = remaining; });
  return app;
}

template <class T>
std::pair<App*, T&> Grammar::command(App* parent, const char* name, const char* description) {
  App* app = parent->add_subcommand(name, description);
  // emplace_back returns the new Command, and std::get picks its T. The deque keeps this reference
  // valid while later commands are added.
  T& value = std::get<T>(values_.emplace_back(T{}));
  leaves_.emplace_back(app, [&value] { return Command(value); });
  add_globals(app);
  return {app, value};
}

template <class T>
std::pair<App*, T&> Grammar::workspace_command(App* parent, const char* name, const char* description) {
  auto made = command<T>(parent, name, description);
  workspace_ref(made.first, made.second.workspace);
  return made;
}

// Everything after "help" is collected into `path`, and help_request resolves it from `group`.
void Grammar::add_help_command(App* group) {
  App* app = group->add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  auto& help = helps_.emplace_back(HelpCommand{app, group, {}});
  app->add_option("COMMAND", help.path, "Print help for the subcommand(s)")->check(utf8_text());
}

void Grammar::text(App* app, const char* names, const char* value_name, std::optional<std::string>& out,
                   const char* help) {
  // The callback runs only when the option is given, so an absent option leaves the optional
  // empty.
  app->add_option_function<std::string>(
         names, [&out](const std::string& v) { out = v; }, help)
      ->type_name(value_name)
      ->check(utf8_text());
}

void Grammar::required_text(App* app, const char* names, const char* value_name, std::string& out) {
  app->add_option(names, out)->type_name(value_name)->required()->check(utf8_text());
}

CLI::Option* Grammar::number(App* app, const char* names, const char* value_name, std::function<void(uint32_t)> set) {
  // The check below refuses any text parse_u32 cannot read before this callback receives it, which
  // is why the callback dereferences the result.
  return app->add_option_function<std::string>(names, [set](const std::string& v) { set(*parse_u32(v)); })
      ->type_name(value_name)
      ->check(CLI::Validator(
          [](std::string& v) {
            auto n = parse_u32(v);
            return n ? std::string() : n.error();
          },
          ""));
}

void Grammar::uuid(App* app, const char* names, const char* value_name, models::Uuid& out) {
  // Same scheme as `number`: the check rejects a bad id with the parser's reason, so the callback
  // dereferences the result. The option is required.
  app->add_option_function<std::string>(names, [&out](const std::string& v) { out = *models::Uuid::parse(v); })
      ->type_name(value_name)
      ->required()
      ->check(CLI::Validator(
          [](std::string& v) {
            auto id = models::Uuid::parse(v);
            return id ? std::string() : "invalid value '" + v + "': " + id.error();
          },
          ""));
}

void Grammar::flag(App* app, const char* names, bool& out) { app->add_flag(names, out); }

void Grammar::workspace_ref(App* app, WorkspaceRef& out) {
  // The organization is optional; the workspace name is required.
  text(app, "-o,--organization-name", "ORGANIZATION_NAME", out.organization_name);
  required_text(app, "-w,--workspace-name", "WORKSPACE_NAME", out.workspace_name);
}

void Grammar::build() {
  using namespace command;
  // Returns a setter that writes into the given optional field, for use with `number`.
  auto optional_number = [](std::optional<uint32_t>& out) { return [&out](uint32_t n) { out = n; }; };

  command<Authenticate>(&app_, "authenticate", "Authenticate with Kavelo Cloud");
  command<Login>(&app_, "login", "Login through the browser");

  App* organization = group(&app_, "organization", "Manage Kavelo Cloud organizations");
  command<OrganizationList>(organization, "list", "List all active organizations");
  {
    auto [app, v] = command<OrganizationSetup>(organization, "setup", "Set up an organization");
    text(app, "-n,--name", "NAME", v.name);
  }
  {
    auto [app, v] = command<OrganizationDelete>(organization, "delete", "Delete an organization");
    required_text(app, "-n,--name", "NAME", v.name);
  }
  {
    auto [app, v] = command<OrganizationDetails>(organization, "details", "Print details of an organization");
    required_text(app, "-n,--name", "NAME", v.name);
  }
  add_help_command(organization);

  App* workspace = group(&app_, "workspace", "Manage Kavelo Cloud workspaces");
  {
    auto [app, v] = command<WorkspaceList>(workspace, "list", "List all active workspaces");
    text(app, "-o,--organization-name", "ORGANIZATION_NAME", v.organization_name,
         "Only list workspaces in this organization");
  }
  {
    auto [app, v] = workspace_command<WorkspaceCreate>(workspace, "create", "Create a workspace");
    flag(app, "--connect-aws", v.connect_aws);
    flag(app, "--no-verify", v.no_verify);
  }
  // A group nested inside a group, used as "kc workspace aws connect".
  App* aws = group(workspace, "aws", "Manage the AWS connection of a workspace");
  {
    auto [app, v] = workspace_command<WorkspaceAwsConnect>(aws, "connect", "Connect an AWS account to a workspace");
    flag(app, "--no-verify", v.no_verify);
  }
  workspace_command<WorkspaceAwsDisconnect>(aws, "disconnect", "Disconnect the AWS account from a workspace");
  workspace_command<WorkspaceAwsVerify>(aws, "verify", "Report whether AWS is connected to a workspace");
  add_help_command(aws);
  workspace_command<WorkspaceVerify>(workspace, "verify",
                                     "(deprecated) Report the AWS connection, use `aws verify` instead");
  workspace_command<WorkspaceDelete>(workspace, "delete", "Delete a workspace");
  workspace_command<WorkspaceDetails>(workspace, "details", "Print details of a workspace");
  add_help_command(workspace);

  App* compute = group(&app_, "compute", "Manage Kavelo Cloud compute clusters");
  {
    auto [app, v] = command<ComputeList>(compute, "list", "List available compute clusters");
    text(app, "-o,--organization-name", "ORGANIZATION_NAME", v.organization_name,
         "Only list compute in this organization");
    text(app, "-w,--workspace-name", "WORKSPACE_NAME", v.workspace_name, "Only list compute in this workspace");
  }
  {
    auto [app, v] = workspace_command<ComputeStart>(compute, "start", "Start a compute cluster");
    number(app, "-c,--cpus", "CPUS", optional_number(v.cpus));
    number(app, "-m,--memory", "MEMORY", optional_number(v.memory));
    text(app, "-n,--instance-type", "INSTANCE_TYPE", v.instance_type);
    number(app, "-s,--storage", "STORAGE", optional_number(v.storage));
    // default_str only sets what help displays; the value itself comes from the field's
    // initializer of 1.
    number(app, "--cluster-size", "CLUSTER_SIZE", [&size = v.cluster_size](uint32_t n) { size = n; })->default_str("1");
    auto& env = v.env_override;
    // expected(1) makes each occurrence take one value, and TakeAll keeps every occurrence in
    // order. For example, "-e A=1 -e B=2" gives ("A","1") then ("B","2").
    app->add_option_function<std::vector<std::string>>(
           "-e,--env-override",
           [&env](const std::vector<std::string>& raw) {
             for (const auto& r : raw) env.push_back(*parse_env_override(r));
           },
           "")
        ->type_name("ENV_OVERRIDE")
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->check(CLI::Validator(
            [](std::string& raw) {
              if (!core::is_valid_utf8(raw)) return std::string("invalid UTF-8 was detected");
              // Empty values are refused with their own message before the key and value are
              // split.
              if (raw.empty()) return std::string("a value is required but none was supplied");
              auto pair = parse_env_override(raw);
              return pair ? std::string() : "invalid value '" + raw + "': " + pair.error();
            },
            ""));
    flag(app, "--wait", v.wait);
  }
  {
    auto [app, v] = workspace_command<ComputeStop>(compute, "stop", "Stop a compute cluster");
    uuid(app, "-i,--id", "ID", v.id);
  }
  {
    auto [app, v] = workspace_command<ComputeDetails>(compute, "details", "Print details of a compute cluster");
    uuid(app, "-i,--id", "ID", v.id);
  }
  add_help_command(compute);

  App* service_account = group(&app_, "service-account", "Manage Kavelo Cloud service accounts");
  {
    auto [app, v] = workspace_command<ServiceAccountCreate>(service_account, "create",
                                                            "Create a new service account for a workspace");
    required_text(app, "-n,--name", "NAME", v.name);
    text(app, "-d,--description", "DESCRIPTION", v.description);
  }
  add_help_command(service_account);
}

// The parser would read "--flag=value" as the flag set from the value ("--connect-aws=false" as false). A flag
// takes no value, so any "--flag=..." is refused here, before parsing. The scan follows the parser's reading:
// an option that takes a value takes the rest of its word or the next argument, "-abc" is "-a" then "-bc",
// and nothing after "--" is an option.
std::optional<std::string> Grammar::flag_given_a_value(const std::vector<std::string>& args) const {
  // Names are gathered from the whole tree, so an option of any command counts, whichever command
  // appears on the line.
  std::set<std::string, std::less<>> flags, valued_long;
  std::set<char> valued_short;
  std::vector<const App*> apps{&app_};
  // Index-based because `apps` grows during the walk: a breadth-first pass over every command.
  for (size_t i = 0; i < apps.size(); ++i) {
    for (const App* sub : apps[i]->get_subcommands([](const App*) { return true; })) apps.push_back(sub);
    for (const CLI::Option* opt : apps[i]->get_options()) {
      // Positional arguments have no names to match.
      if (!opt->nonpositional()) continue;
      const bool flag = opt->get_items_expected_max() == 0;
      for (const auto& name : opt->get_lnames()) (flag ? flags : valued_long).insert(name);
      if (!flag)
        for (const auto& name : opt->get_snames()) valued_short.insert(name.front());
    }
  }
  // args[0] is the program path.
  for (size_t i = 1; i < args.size(); ++i) {
    std::string word = args[i];
    // After "--" every word is positional.
    if (word == "--") break;
    while (word.size() > 1 && word.front() == '-') {
      if (word.starts_with("--")) {
        auto eq = word.find('=');
        // "--connect-aws=false" gives the name "connect-aws"; it is a flag, so the error is
        // "unexpected value 'false' for '--connect-aws' found".
        std::string_view name = std::string_view(word).substr(2, eq == std::string::npos ? eq : eq - 2);
        if (eq != std::string::npos && flags.contains(name))
          return fmt::format("unexpected value '{}' for '--{}' found; no more were expected", word.substr(eq + 1),
                             name);
        // The skipped word is the value, so in "--token --verbose=1" the text "--verbose=1" is a
        // token and is not checked.
        if (eq == std::string::npos && valued_long.contains(name)) ++i;  // its value is the next argument
        break;
      }
      const std::string rest = word.substr(2);
      // "-nfoo" carries its value in the same word; "-n" alone takes the next argument.
      if (valued_short.contains(word[1])) {
        if (rest.empty()) ++i;
        break;
      }
      // A cluster is unpacked one letter at a time: "-vt" checks "-v", then becomes "-t", which
      // takes a value and skips the next argument.
      if (rest.empty()) break;
      word = "-" + rest;
    }
  }
  return std::nullopt;
}

// Status 2, with the text for standard error.
ParseExit Grammar::error(const std::string& message) const {
  return ParseExit{2, {}, "error: " + message + "\n" + kMoreInformation};
}

// `help [COMMAND]...` of the deepest chosen group: that command's help on standard output.
std::optional<ParseExit> Grammar::help_request() const {
  // Only the help command that was parsed is used. Its path is resolved from its own group, so "kc
  // workspace help aws connect" resolves workspace, then aws, then connect.
  for (const auto& h : helps_) {
    if (!h.app->parsed()) continue;
    const App* target = h.group;
    for (const auto& name : h.path) {
      const App* next = nullptr;
      for (const App* sub : target->get_subcommands([](const App*) { return true; }))
        if (sub->get_name() == name && sub->get_name() != "help") next = sub;
      // An unknown name, or "help" itself, ends with status 2.
      if (!next) return error("unrecognized subcommand '" + name + "'");
      target = next;
    }
    return ParseExit{0, help_of(target), {}};
  }
  return std::nullopt;
}

std::variant<Cli, ParseExit> Grammar::run(const std::vector<std::string>& args) {
  // Nothing after the program path: the top help, as an error.
  if (args.size() <= 1) return ParseExit{2, {}, app_.help()};
  // Checked before parsing, so the parser never accepts a flag with a value.
  if (auto flag = flag_given_a_value(args)) return error(*flag);
  // CLI11's vector form of parse takes words from the back, so the list is reversed, without the
  // program path.
  std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);
  try {
    app_.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // App::help follows the chosen subcommand, so "kc workspace --help" prints the workspace help.
    return ParseExit{0, app_.help(), {}};
  } catch (const CLI::CallForVersion& e) {
    return ParseExit{0, std::string(e.what()) + "\n", {}};
  } catch (const CLI::ParseError& e) {
    // A parsed help command still answers even when the rest of the line failed.
    if (auto help = help_request()) return *help;
    // A group word with nothing after it shows that group's help, as an error.
    for (const auto& g : groups_)
      if (g.app->parsed() && g.remaining == 0u && g.app->get_subcommands().empty())
        return ParseExit{2, {}, help_of(g.app)};
    // Any other parse failure uses the parser's own message.
    return error(e.what());
  }
  if (auto help = help_request()) return *help;
  // No parsed leaf leaves the command empty, meaning only global options were given.
  for (const auto& [app, make] : leaves_)
    if (app->parsed()) {
      cli_.command = make();
      break;
    }
  // The Grammar is used once; its Cli is moved out.
  return std::move(cli_);
}

}  // namespace

// Splits at the first '=': "A=b=c" gives ("A","b=c"), while "=x", "A=" and "A" are refused.
std::expected<std::pair<std::string, std::string>, std::string> parse_env_override(std::string_view raw) {
  auto eq = raw.find('=');
  if (eq == std::string_view::npos || eq == 0 || eq + 1 == raw.size())
    return std::unexpected(std::string("Expected `<KEY>=<value>`"));
  return std::pair(std::string(raw.substr(0, eq)), std::string(raw.substr(eq + 1)));
}

std::variant<Cli, ParseExit> parse_command_line(const std::vector<std::string>& args) {
  // The default name is used when the list is empty, or when the path's file name is empty or not
  // UTF-8.
  std::string program = kProgramName;
  if (!args.empty()) {
    auto name = file_name(args.front());
    if (!name.empty() && core::is_valid_utf8(name)) program = std::string(name);
  }
  // A new Grammar for each call, because its bindings point into its own members.
  Grammar grammar(std::move(program));
  return grammar.run(args);
}

}  // namespace kavelo::cli
