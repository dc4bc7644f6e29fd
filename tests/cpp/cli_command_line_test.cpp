// The grammar of `kc`: what parses into which record, and which command lines end the run with which status.
#include <gtest/gtest.h>

#include "kavelo/cli/command_line.h"

namespace kavelo::cli {
namespace {

// Builds an argument vector whose first word is a full program path, so the parser sees a
// realistic argv[0], followed by the given words in order.
std::vector<std::string> argv(std::initializer_list<const char*> words) {
  std::vector<std::string> out{"/usr/local/bin/kc"};
  for (const char* w : words) out.emplace_back(w);
  return out;
}

// Parses words that are expected to produce a Cli record. A ParseExit records a test failure
// showing its status and both texts, then an empty Cli is returned so the caller's checks fail
// instead of throwing.
Cli parsed(std::initializer_list<const char*> words) {
  auto result = parse_command_line(argv(words));
  if (auto* exit = std::get_if<ParseExit>(&result)) {
    ADD_FAILURE() << "parse ended with " << exit->status << ": " << exit->err << exit->out;
    return {};
  }
  return std::get<Cli>(std::move(result));
}

// Extracts command alternative T. A missing command or a different alternative records a failure
// and returns a default T, so later field checks never throw bad_variant_access.
template <class T>
T command_of(std::initializer_list<const char*> words) {
  auto cli = parsed(words);
  if (!cli.command || !std::holds_alternative<T>(*cli.command)) {
    ADD_FAILURE() << "not the expected command";
    return T{};
  }
  return std::get<T>(*cli.command);
}

// One command line that is expected to end the run: the exit status, which stream carries the
// text, and a fragment that text must contain.
struct ExitCase {
  std::vector<const char*> words;
  int status;
  bool to_stdout;      // the text goes to standard output (else standard error)
  const char* needle;  // a part of the text
};

class ParseExits : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ParseExits, EndTheRunWithTheirStatus) {
  const auto& c = GetParam();
  // Unlike argv() above, argv[0] here is the bare name, so help texts built from it read "kc".
  std::vector<std::string> args{"kc"};
  for (const char* w : c.words) args.emplace_back(w);
  auto result = parse_command_line(args);
  ASSERT_TRUE(std::holds_alternative<ParseExit>(result));
  const auto& exit = std::get<ParseExit>(result);
  EXPECT_EQ(exit.status, c.status);
  const std::string& text = c.to_stdout ? exit.out : exit.err;
  // The other stream must stay empty, so a help request writes nothing as an error and an error
  // prints nothing to standard output.
  EXPECT_TRUE((c.to_stdout ? exit.err : exit.out).empty());
  EXPECT_NE(text.find(c.needle), std::string::npos) << text;
}

// Across these cases, status 0 occurs only with help and version text on standard output.
// Incomplete commands print their help to standard error with status 2, and every parse error does
// the same. For integers, 4294967296 is one above the largest 32-bit unsigned value and is
// rejected as too large.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseExits,
    ::testing::Values(
        // help and version: standard output, 0
        ExitCase{{"--help"}, 0, true, "Command line interface for Kavelo Cloud"},
        ExitCase{{"-h"}, 0, true, "Usage: kc [OPTIONS] [SUBCOMMAND]"}, ExitCase{{"-V"}, 0, true, "0.11.3\n"},
        ExitCase{{"--version"}, 0, true, "0.11.3\n"},
        ExitCase{{"workspace", "aws", "connect", "--help"}, 0, true, "Usage: kc workspace aws connect [OPTIONS]"},
        ExitCase{{"compute", "start", "-h"}, 0, true, "--env-override ENV_OVERRIDE"},
        ExitCase{{"help", "workspace", "aws"}, 0, true, "Usage: kc workspace aws"},
        ExitCase{{"workspace", "help", "delete"}, 0, true, "Delete a workspace"},
        ExitCase{{"help"}, 0, true, "Manage Kavelo Cloud service accounts"},
        // incomplete: the help as an error
        ExitCase{{}, 2, false, "Usage: kc [OPTIONS] [SUBCOMMAND]"},
        ExitCase{{"organization"}, 2, false, "List all active organizations"},
        ExitCase{{"-v", "compute"}, 2, false, "Usage: kc compute"},
        ExitCase{{"workspace", "aws"}, 2, false, "Connect an AWS account to a workspace"},
        ExitCase{{"service-account"}, 2, false, "Create a new service account for a workspace"},
        // errors
        ExitCase{{"organization", "-v"}, 2, false, "A subcommand is required"}, ExitCase{{"bogus"}, 2, false, "bogus"},
        ExitCase{{"--bogus"}, 2, false, "--bogus"},
        ExitCase{{"help", "nope"}, 2, false, "unrecognized subcommand 'nope'"},
        ExitCase{{"workspace", "details"}, 2, false, "--workspace-name is required"},
        ExitCase{{"workspace", "list", "-w", "x"}, 2, false, "-w"},
        ExitCase{{"workspace", "aws", "verify", "-w", "x", "--no-verify"}, 2, false, "--no-verify"},
        ExitCase{{"workspace", "aws", "disconnect", "-w", "x", "--no-verify"}, 2, false, "--no-verify"},
        ExitCase{{"organization", "delete"}, 2, false, "--name is required"},
        ExitCase{{"service-account", "create", "-w", "x"}, 2, false, "--name is required"},
        ExitCase{{"compute", "stop", "-w", "x"}, 2, false, "--id is required"},
        ExitCase{{"compute", "details", "-w", "x", "-i", "not-a-uuid"}, 2, false, "--id: invalid value 'not-a-uuid'"},
        ExitCase{{"compute", "start", "-w", "x", "-c", "four"}, 2, false, "invalid digit found in string"},
        ExitCase{{"compute", "start", "-w", "x", "--cluster-size", "4294967296"}, 2, false, "too large"},
        ExitCase{{"compute", "start", "-w", "x", "-m", "-1"}, 2, false, "-m"},
        ExitCase{{"compute", "start", "-w", "x", "-e", "=x"}, 2, false, "invalid value '=x': Expected `<KEY>=<value>`"},
        ExitCase{{"compute", "start", "-w", "x", "-e", "A="}, 2, false, "invalid value 'A=': Expected `<KEY>=<value>`"},
        ExitCase{{"compute", "start", "-w", "x", "-e", "A"}, 2, false, "invalid value 'A': Expected `<KEY>=<value>`"},
        ExitCase{{"compute", "start", "-w", "x", "-e", ""}, 2, false, "a value is required"},
        ExitCase{{"compute", "start", "-w", "x", "-e", "A=1", "B=2"}, 2, false, "B=2"},
        ExitCase{{"organization", "setup", "-n", "\xff\xfe"}, 2, false, "invalid UTF-8"},
        // flags take no value, not even one that matches what the flag means
        ExitCase{{"workspace", "create", "-w", "x", "--connect-aws=false"},
                 2,
                 false,
                 "unexpected value 'false' for '--connect-aws' found"},
        ExitCase{{"workspace", "create", "-w", "x", "--no-verify=true"}, 2, false, "'--no-verify'"},
        ExitCase{{"workspace", "aws", "connect", "-w", "x", "--no-verify=1"}, 2, false, "'--no-verify'"},
        ExitCase{{"--verbose=0", "organization", "list"}, 2, false, "unexpected value '0' for '--verbose'"},
        ExitCase{{"organization", "list", "--verbose=1"}, 2, false, "'--verbose'"},
        ExitCase{{"compute", "start", "-w", "x", "--wait=0"}, 2, false, "unexpected value '0' for '--wait'"},
        ExitCase{{"compute", "start", "-w", "x", "--wait="}, 2, false, "unexpected value '' for '--wait'"},
        ExitCase{{"compute", "start", "-vw", "x", "--wait=0"}, 2, false, "'--wait'"},
        ExitCase{{"compute", "start", "-w", "x", "-v-wait=0"}, 2, false, "'--wait'"},
        ExitCase{{"workspace", "-V"}, 2, false, "error: "}));

// Global options such as verbose, token and token path are accepted before, between or after
// subcommand words, and all of them land on the top-level Cli.
TEST(CommandLine, GlobalOptionsAtAnyDepth) {
  auto top = parsed({"-v", "-t", "T", "-p", "/tmp/x", "organization", "list"});
  EXPECT_TRUE(top.verbose);
  EXPECT_EQ(top.token, "T");
  EXPECT_EQ(top.token_path, "/tmp/x");
  auto deep = parsed({"workspace", "aws", "verify", "-w", "w", "--token", "T2", "--verbose", "--token-path", "p"});
  EXPECT_TRUE(deep.verbose);
  EXPECT_EQ(deep.token, "T2");
  EXPECT_EQ(deep.token_path, "p");
  auto middle = parsed({"workspace", "-t", "T3", "list"});
  EXPECT_EQ(middle.token, "T3");
  EXPECT_FALSE(middle.verbose);

  // A lone -v parses without error and leaves command empty; what happens next is decided by the
  // entry point.
  auto bare = parsed({"-v"});
  EXPECT_TRUE(bare.verbose);
  EXPECT_FALSE(bare.command.has_value());
}

TEST(CommandLine, OrganizationAndWorkspaceValues) {
  // Option values are kept as typed: surrounding spaces survive, and an empty -n is an empty
  // string, which differs from an absent optional.
  EXPECT_FALSE(command_of<command::OrganizationSetup>({"organization", "setup"}).name.has_value());
  EXPECT_EQ(command_of<command::OrganizationSetup>({"organization", "setup", "-n", " spaced "}).name, " spaced ");
  EXPECT_EQ(command_of<command::OrganizationDelete>({"organization", "delete", "-n", ""}).name, "");
  EXPECT_EQ(command_of<command::OrganizationDetails>({"organization", "details", "--name", "o"}).name, "o");

  auto list = command_of<command::WorkspaceList>({"workspace", "list", "-o", "org"});
  EXPECT_EQ(list.organization_name, "org");

  // Flags are false unless present, and organization stays unset when -o is not given.
  auto create = command_of<command::WorkspaceCreate>({"workspace", "create", "-w", "w", "--connect-aws"});
  EXPECT_EQ(create.workspace.workspace_name, "w");
  EXPECT_FALSE(create.workspace.organization_name.has_value());
  EXPECT_TRUE(create.connect_aws);
  EXPECT_FALSE(create.no_verify);
  auto plain = command_of<command::WorkspaceCreate>({"workspace", "create", "-o", "o", "-w", "w"});
  EXPECT_EQ(plain.workspace.organization_name, "o");
  EXPECT_FALSE(plain.connect_aws || plain.no_verify);

  EXPECT_TRUE(
      command_of<command::WorkspaceAwsConnect>({"workspace", "aws", "connect", "-w", "w", "--no-verify"}).no_verify);
  // The deprecated verify is its own command.
  EXPECT_EQ(command_of<command::WorkspaceVerify>({"workspace", "verify", "-w", "w"}).workspace.workspace_name, "w");
  EXPECT_EQ(command_of<command::WorkspaceAwsVerify>({"workspace", "aws", "verify", "-w", "w"}).workspace.workspace_name,
            "w");

  // A value that looks like a flag with a value is a value.
  auto flag_like = command_of<command::ServiceAccountCreate>(
      {"service-account", "create", "-w--no-verify=1", "-n", "--wait=0", "--description", "--verbose=1"});
  // A value glued to -w, or one that follows an option taking a value, is taken literally even
  // when it looks like a flag with =value.
  EXPECT_EQ(flag_like.workspace.workspace_name, "--no-verify=1");
  EXPECT_EQ(flag_like.name, "--wait=0");
  EXPECT_EQ(flag_like.description, "--verbose=1");
  // In -vw the w takes the next word, --wait=1, as its value, so only the trailing --wait is the
  // flag.
  EXPECT_TRUE(command_of<command::ComputeStart>({"compute", "start", "-vw", "--wait=1", "--wait"}).wait);

  auto sa = command_of<command::ServiceAccountCreate>({"service-account", "create", "-w", "w", "-n", "bot"});
  EXPECT_EQ(sa.name, "bot");
  EXPECT_FALSE(sa.description.has_value());
  // An empty -d gives a present but empty description, unlike the absent one above.
  EXPECT_EQ(command_of<command::ServiceAccountCreate>({"service-account", "create", "-w", "w", "-n", "b", "-d", ""})
                .description,
            "");
}

TEST(CommandLine, ComputeValues) {
  auto bare = command_of<command::ComputeStart>({"compute", "start", "-w", "w"});
  // Without --cluster-size the size defaults to 1, while cpus, memory, storage, instance type and
  // wait stay unset or false.
  EXPECT_EQ(bare.cluster_size, 1u);
  EXPECT_FALSE(bare.cpus || bare.memory || bare.storage || bare.instance_type || bare.wait);
  EXPECT_TRUE(bare.env_override.empty());

  // -m 4294967295 is the largest 32-bit unsigned value and is accepted, +7 parses as 7, and zero
  // is allowed both for cpus and for the cluster size.
  auto full = command_of<command::ComputeStart>({"compute",
                                                 "start",
                                                 "-w",
                                                 "w",
                                                 "-c",
                                                 "0",
                                                 "-m",
                                                 "4294967295",
                                                 "-n",
                                                 "m5",
                                                 "-s",
                                                 "+7",
                                                 "--cluster-size",
                                                 "0",
                                                 "-e",
                                                 "A=1",
                                                 "-e",
                                                 "B=x=y",
                                                 "-e",
                                                 "A=2",
                                                 "--env-override",
                                                 " k = v ",
                                                 "--wait"});
  EXPECT_EQ(full.cpus, 0u);
  EXPECT_EQ(full.memory, 4294967295u);
  EXPECT_EQ(full.instance_type, "m5");
  EXPECT_EQ(full.storage, 7u);
  EXPECT_EQ(full.cluster_size, 0u);
  EXPECT_TRUE(full.wait);
  using Pair = std::pair<std::string, std::string>;
  // Overrides keep command-line order and duplicates, such as the two A keys. Each one splits at
  // its first equals sign, and spaces around the key and the value are kept.
  EXPECT_EQ(full.env_override, (std::vector<Pair>{{"A", "1"}, {"B", "x=y"}, {"A", "2"}, {" k ", " v "}}));

  auto stop =
      command_of<command::ComputeStop>({"compute", "stop", "-w", "w", "-i", "6F1C2A7E-0D4B-4C55-9A51-3E2F8C9B1D20"});
  // An id given in upper case prints in lower case.
  EXPECT_EQ(stop.id.to_string(), "6f1c2a7e-0d4b-4c55-9a51-3e2f8c9b1d20");

  auto list = command_of<command::ComputeList>({"compute", "list", "-w", "w"});
  EXPECT_EQ(list.workspace_name, "w");
  EXPECT_FALSE(list.organization_name.has_value());
  auto all = command_of<command::ComputeList>({"compute", "list"});
  // compute list accepts neither a workspace nor an organization as required, and leaves both
  // unset.
  EXPECT_FALSE(all.workspace_name || all.organization_name);
}

TEST(CommandLine, ProgramNameComesFromThePath) {
  // The usage line takes the program name from the last path component of argv[0].
  auto help = std::get<ParseExit>(parse_command_line({"/opt/bin/kc-dev", "--help"}));
  EXPECT_NE(help.out.find("Usage: kc-dev [OPTIONS]"), std::string::npos);
  // When that last component has bytes the parser cannot use, the usage line falls back to kc.
  auto invalid = std::get<ParseExit>(parse_command_line({"/opt/bin/\xff", "--help"}));
  EXPECT_NE(invalid.out.find("Usage: kc [OPTIONS]"), std::string::npos);
  // An empty argument list, with no program name at all, still ends with status 2 instead of
  // failing on argv[0].
  auto none = std::get<ParseExit>(parse_command_line({}));
  EXPECT_EQ(none.status, 2);
}

TEST(CommandLine, EnvOverrideSplitsAtTheFirstEquals) {
  using Pair = std::pair<std::string, std::string>;
  // Splitting happens at the first equals sign, so A=b=c gives key A and value b=c; whitespace on
  // either side is kept.
  EXPECT_EQ(parse_env_override("A=b=c"), (Pair{"A", "b=c"}));
  EXPECT_EQ(parse_env_override("A =  b"), (Pair{"A ", "  b"}));
  // The rejected inputs are: empty, no equals sign, an empty key, an empty value, and both empty.
  for (const char* bad : {"", "A", "=x", "A=", "="})
    EXPECT_EQ(parse_env_override(bad).error(), "Expected `<KEY>=<value>`") << bad;
}

}  // namespace
}  // namespace kavelo::cli
