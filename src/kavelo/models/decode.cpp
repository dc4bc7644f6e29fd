/*
 * Reads the REST records from JSON and writes request bodies. Records that hold a query or a
 * workspace at the same level as their own keys are scanned once: their own keys are read in
 * place, and every other entry is kept aside as raw text for the embedded parts to read
 * afterwards. from_json and to_json forward to read_json and write_json and are defined only in
 * this file, so the explicit instantiations below fix the types other files can use. The file also
 * renders an error body as indented JSON and maps enumerations to and from their texts through the
 * Enum tables.
 */
#include "kavelo/models/decode.h"

#include "kavelo/models/schema.h"

namespace kavelo::models {

namespace {

// Scans an object whose own keys are handled by `own` (which reads the colon and value and returns true) and
// keeps every other entry aside; `parts` then reads the kept entries. Errors of `parts` are placed at the end.
template <class Own, class Parts>
void read_with_kept(Reader& r, std::string_view expecting, Own own, Parts parts) {
  // A -1 (end of text) gives an EOF error at the next byte, and any other byte but '{' gives an
  // invalid-type error naming `expecting`.
  int c = r.peek_ws();
  if (c == -1) r.fail_peek("EOF while parsing a value");
  if (c != '{') r.invalid_type(expecting);
  // Every Failure from here on, including those thrown by the `own` and `parts` callbacks, is
  // handed to place_error together with the closing brace.
  try {
    r.enter();
    std::vector<KeptEntry> kept;
    bool first = true;
    std::string_view key;
    // When `own` returns false, the key was not one of the record's own names and its value has
    // not been touched yet.
    while (r.next_key(key, first)) {
      if (own(key)) continue;
      // The key view may point into the reader's scratch buffer, which the next string read
      // overwrites, so it is copied before anything else is read.
      std::string k(key);
      r.colon();
      // capture_value checks the value's syntax and keeps only its byte range, a view into the
      // body text that stays valid as long as the text does.
      kept.push_back({std::move(k), r.capture_value()});
    }
    // parts runs before end_map, so when its errors are raised the record's closing brace has not
    // been consumed yet.
    parts(kept);
    r.end_map();
  } catch (Failure& f) {
    place_error(r, f, '}');
  }
}

// Returns false for any other key so that the caller can try its next name or keep the entry. A
// second occurrence fails as a duplicate with no position, e.g. {"result":1,"result":2} fails on
// the second `result`.
template <class M>
bool read_own(Reader& r, std::string_view key, std::string_view name, bool& seen, M& member) {
  if (key != name) return false;
  if (seen) fail_unplaced("duplicate field `" + std::string(name) + "`");
  seen = true;
  r.colon();
  Codec<M>::read(r, member);
  return true;
}

// A query record with its state timing at the same level, plus one key of its own (`name`, read into `own`).
template <class T, class M>
void read_query_with(Reader& r, T& out, std::string_view expecting, std::string_view name, M& own) {
  // The own key is optional: no missing-field check follows, so when it is absent `own` keeps
  // whatever value it already had.
  bool seen = false;
  read_with_kept(
      r, expecting, [&](std::string_view key) { return read_own(r, key, name, seen, own); },
      [&](std::vector<KeptEntry>& kept) {
        // Both embedded parts are given the same kept list, the query first and then the state
        // timing.
        read_from_kept(kept, out.query);
        read_from_kept(kept, out.state_timing);
      });
}

}  // namespace

void Codec<QueryWithStateTimingModel>::read(Reader& r, QueryWithStateTimingModel& out) {
  read_query_with(r, out, "struct QueryWithStateTimingModel", "label_ids", out.label_ids);
}

void Codec<QueryWithStateTimingAndResultModel>::read(Reader& r, QueryWithStateTimingAndResultModel& out) {
  read_query_with(r, out, "struct QueryWithStateTimingAndResultModel", "result", out.result);
}

void Codec<WorkspaceWithUrlModel>::read(Reader& r, WorkspaceWithUrlModel& out) {
  bool url = false, barebones = false;
  read_with_kept(
      r, "struct WorkspaceWithUrlModel",
      [&](std::string_view key) {
        // "full_url" is a second spelling of "url". Both share one seen flag, so a body that gives
        // both fails with duplicate field `url`.
        if (key == "full_url") key = "url";
        return read_own(r, key, "url", url, out.full_url) ||
               read_own(r, key, "barebones_url", barebones, out.barebones_url);
      },
      [&](std::vector<KeptEntry>& kept) {
        // These checks run after the scan, inside parts, so they get the same error placement as
        // the workspace's own errors. `url` is checked before `barebones_url`.
        if (!url) fail_unplaced("missing field `url`");
        if (!barebones) fail_unplaced("missing field `barebones_url`");
        read_from_kept(kept, out.workspace);
      });
}

template <class T>
std::expected<T, JsonError> from_json(std::string_view text) {
  return read_json<T>(text);
}

template <class T>
std::string to_json(const T& value) {
  return write_json(value);
}

// Each use expands to one explicit instantiation of the template defined just above.
#define KAVELO_READABLE(T) template std::expected<T, JsonError> from_json<T>(std::string_view);
#define KAVELO_WRITABLE(T) template std::string to_json<T>(const T&);

KAVELO_READABLE(PaginationInfo)
KAVELO_READABLE(Paginated<QueryWithStateTimingModel>)
KAVELO_READABLE(Paginated<WorkspaceModel>)
KAVELO_READABLE(Paginated<OrganizationModel>)
KAVELO_READABLE(Paginated<ComputeModel>)
KAVELO_READABLE(Paginated<ComputeClusterNodeInfoModel>)
KAVELO_READABLE(ErrorResponse)
KAVELO_READABLE(QueryWithStateTimingModel)
KAVELO_READABLE(QueryWithStateTimingAndResultModel)
KAVELO_READABLE(ResultModel)
KAVELO_READABLE(OrganizationModel)
KAVELO_READABLE(UserModel)
KAVELO_READABLE(WorkspaceModel)
KAVELO_READABLE(WorkspaceWithUrlModel)
KAVELO_READABLE(WorkspaceAPITokenModel)
KAVELO_READABLE(WorkspaceApiTokenWithNameModel)
KAVELO_READABLE(std::vector<WorkspaceApiTokenWithNameModel>)
KAVELO_READABLE(WorkspaceAwsConnectionModel)
KAVELO_READABLE(WorkspaceAwsStackModel)
KAVELO_READABLE(WorkspaceSetupUrlModel)
KAVELO_READABLE(DeleteWorkspaceModel)
KAVELO_READABLE(ComputeModel)
KAVELO_READABLE(TerminationModel)
KAVELO_READABLE(ComputeClusterNodeInfoModel)
KAVELO_READABLE(std::vector<ComputeClusterNodeInfoModel>)
KAVELO_READABLE(ComputeClusterPublicInfoModel)
KAVELO_READABLE(ComputeTokenModel)
KAVELO_READABLE(InstanceSpecsModel)
KAVELO_READABLE(WorkspaceClusterDefaultsModel)
KAVELO_READABLE(std::optional<WorkspaceClusterDefaultsModel>)
KAVELO_READABLE(ManifestModel)
KAVELO_READABLE(QueryStatusCodeModel)
KAVELO_READABLE(DBClusterModeModel)
KAVELO_READABLE(LogLevelModel)
KAVELO_READABLE(std::vector<DBCPUArchitectureModel>)
KAVELO_READABLE(core::VersionNumber)
KAVELO_READABLE(SemVer)
KAVELO_READABLE(Uuid)
KAVELO_READABLE(Timestamp)

KAVELO_WRITABLE(QueryUpdateArgs)
KAVELO_WRITABLE(UserBodyArgs)
KAVELO_WRITABLE(WorkSpaceArgs)
KAVELO_WRITABLE(WorkSpaceTokenBodyArgs)
KAVELO_WRITABLE(WorkspaceClusterDefaultsModel)
KAVELO_WRITABLE(StartComputeClusterArgs)
KAVELO_WRITABLE(RegisterComputeClusterManifestArgs)
KAVELO_WRITABLE(StartComputeClusterManifestArgs)
KAVELO_WRITABLE(ErrorResponse)

#undef KAVELO_READABLE
#undef KAVELO_WRITABLE

std::string to_indented_json(const ErrorResponse& e) {
  // Two-space indentation, with one line for each key and each message. For example, message "x"
  // with errors {"a":["b"]} gives {\n  "message": "x",\n  "errors": {\n    "a": [\n      "b"\n
  // ]\n  }\n}.
  std::string out = "{\n  \"message\": ";
  json::append_quoted(out, e.message);
  out += ",\n  \"errors\": ";
  if (e.errors.empty()) {
    out += "{}";
  } else {
    out += "{";
    bool first = true;
    // Keys are written in the iteration order of the errors map. A key with no messages is written
    // as [] on its own line.
    for (const auto& [key, list] : e.errors) {
      out += first ? "\n    " : ",\n    ";
      first = false;
      json::append_quoted(out, key);
      out += ": ";
      if (list.empty()) {
        out += "[]";
        continue;
      }
      out += "[";
      for (size_t i = 0; i < list.size(); ++i) {
        out += i ? ",\n      " : "\n      ";
        json::append_quoted(out, list[i]);
      }
      out += "\n    ]";
    }
    out += "\n  }";
  }
  out += "\n}";
  return out;
}

std::vector<DBCPUArchitectureModel> default_cpu_architectures() { return {DBCPUArchitectureModel::X86_64}; }

// as_str returns a member's `text` field, the lower-case wire form, and looks the member up by
// member_index.
std::string_view as_str(DBClusterModeModel v) { return Enum<DBClusterModeModel>::members[member_index(v)].text; }
std::string_view as_str(DBCPUArchitectureModel v) {
  return Enum<DBCPUArchitectureModel>::members[member_index(v)].text;
}
std::string_view as_str(LogLevelModel v) { return Enum<LogLevelModel>::members[member_index(v)].text; }

template <class E>
std::optional<E> from_str(std::optional<std::string_view> text) {
  // Matching compares the exact bytes, so "Proxy" matches no member and gives nothing.
  if (!text) return Enum<E>::fallback;
  for (const auto& m : Enum<E>::members)
    if (m.text == *text) return static_cast<E>(m.number);
  return std::nullopt;
}
template std::optional<DBClusterModeModel> from_str<DBClusterModeModel>(std::optional<std::string_view>);
template std::optional<DBCPUArchitectureModel> from_str<DBCPUArchitectureModel>(std::optional<std::string_view>);
template std::optional<LogLevelModel> from_str<LogLevelModel>(std::optional<std::string_view>);

// to_text returns a member's `name` field, not its `text`, unlike as_str.
std::string_view to_text(OrganizationTierModel v) { return Enum<OrganizationTierModel>::members[member_index(v)].name; }
std::string_view to_text(ComputeStatusModel v) { return Enum<ComputeStatusModel>::members[member_index(v)].name; }
std::string_view to_text(AwsConnectionStatusModel v) {
  return Enum<AwsConnectionStatusModel>::members[member_index(v)].name;
}

}  // namespace kavelo::models
