// kavelo-plan-dump SUBCOMMAND FILE: decodes a plan description file and prints it as JSON on stdout
// (exit 0), or prints the decoder's error text on stderr (exit 1). A test and fuzzing aid; never installed.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "kavelo/plans/logical.h"
#include "kavelo/plans/metrics_record.h"
#include "kavelo/plans/physical_plan.h"
#include "plan_json.h"

namespace {

using kavelo::plans::Bytes;
using kavelo::plans::dump::Json;

// Prints the decoded value or the error; returns the exit code.
template <class Result, class ToJson>
int report(const Result& r, ToJson&& to_json) {
  // Any decode failure exits with 1, while usage and file errors in main exit with 2.
  if (!r) {
    std::cerr << r.error().message() << '\n';
    return 1;
  }
  // dump() with no indent writes the JSON as a single line.
  std::cout << to_json(*r).dump() << '\n';
  return 0;
}

int dump_logical(Bytes input) {
  return report(kavelo::plans::decode_ir_plan(input), [](const auto& nodes) {
    Json out = Json::array();
    for (const auto& n : nodes) out.push_back(kavelo::plans::dump::node_json(n));
    return out;
  });
}

int dump_physical(Bytes input) {
  return report(kavelo::plans::decode_physical_plan(input), [](const auto& nodes) {
    // A physical plan decodes to an optional node list, and an empty optional is printed as JSON
    // null.
    if (!nodes) return Json(nullptr);
    Json out = Json::array();
    for (const auto& n : *nodes) out.push_back(kavelo::plans::dump::node_json(n));
    return out;
  });
}

int dump_metrics(Bytes input) {
  return report(kavelo::plans::decode_node_metrics_snapshot(input), [](const auto& rows) {
    Json out = Json::array();
    for (const auto& row : rows) out.push_back(kavelo::plans::dump::stream_record_json(row));
    return out;
  });
}

struct Command {
  std::string_view name;
  int (*run)(Bytes);
};

// Serves both the dispatch in main and the usage text, so a new entry appears in both.
constexpr Command kCommands[] = {
    {"logical", dump_logical},
    {"physical", dump_physical},
    {"metrics", dump_metrics},
};

int usage() {
  std::cerr << "usage: kavelo-plan-dump {";
  // Joins the names with "|", giving "{logical|physical|metrics}".
  for (size_t i = 0; i < std::size(kCommands); ++i) std::cerr << (i ? "|" : "") << kCommands[i].name;
  std::cerr << "} FILE\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return usage();
  const std::string_view name = argv[1];
  for (const auto& cmd : kCommands) {
    if (cmd.name != name) continue;
    // Opened in binary mode so no newline translation changes the bytes passed to the decoder.
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) {
      std::cerr << "cannot read " << argv[2] << '\n';
      return 2;
    }
    // The extra parentheses keep this a variable definition instead of a function declaration. It
    // reads the whole file into memory.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The Bytes view points into the string, which outlives the call.
    return cmd.run(Bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
  // Reached when the subcommand matches no entry in kCommands.
  return usage();
}
