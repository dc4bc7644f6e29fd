/*
 * Turns the few plan description values that need hand-written handling into plan-graph text or
 * JSON fields, for the templated rules of the conversion tables. Functions taking an rvalue move
 * their strings out, so that part of the description is used up.
 */
#include "kavelo/observe/kind_rules.h"

namespace kavelo::observe::rules {

std::string_view inequality_name(const plans::InequalityOperatorDescription& op) {
  static constexpr std::string_view kNames[] = {"LessThan", "LessThanOrEqualTo", "GreaterThan", "GreaterThanOrEqualTo"};
  // The name is picked by the alternative's index, so this table's order must follow the
  // variant's: index 2 gives "GreaterThan".
  return kNames[op.value.index()];
}

std::string file_provider_text(plans::FileProviderDescription&& p) {
  using P = plans::FileProviderDescription;
  // A Hive provider yields its own extension text. Of the rest, Function is named as such, and
  // every other alternative reads "Iceberg".
  if (auto* hive = std::get_if<P::Hive>(&p.value)) return std::move(hive->extension);
  return std::holds_alternative<P::Function>(p.value) ? "Function" : "Iceberg";
}

std::optional<std::string> python_predicate_text(plans::PythonPredicateDescription&& p) {
  using P = plans::PythonPredicateDescription;
  if (auto* arrow = std::get_if<P::PyArrow>(&p.value)) {
    std::string out = "predicate: ";
    out.append(arrow->predicate).append(", has_residual: ").append(arrow->has_residual ? "true" : "false");
    return out;
  }
  // A host-engine predicate is its bare text. Any other alternative gives none, which value()
  // writes as null.
  if (auto* own = std::get_if<P::Kavelo>(&p.value)) return std::move(own->predicate);
  return std::nullopt;
}

void put_sink_dest(Json& obj, plans::SinkDestDescription&& dest) {
  using D = plans::SinkDestDescription;
  // Both start null so that destinations other than File and Partitioned still write the two keys,
  // as null.
  Json format = nullptr, location = nullptr;
  if (auto* file = std::get_if<D::File>(&dest.value)) {
    format = std::move(file->file_format);
    location = std::move(file->target);
  } else if (auto* parts = std::get_if<D::Partitioned>(&dest.value)) {
    format = std::move(parts->file_format);
    location = std::move(parts->base_path);
  }
  // sink_type is the kName of whichever alternative is held, taken from its type.
  obj["sink_type"] = std::visit([](const auto& d) { return std::remove_cvref_t<decltype(d)>::kName; }, dest.value);
  obj["file_format"] = std::move(format);
  obj["location"] = std::move(location);
}

void put_shuffled(Json& obj, std::string_view name, std::optional<std::string>&& path) {
  // With no path, the named field and shuffle_id are both null, so the node carries both keys in
  // every case.
  if (!path) {
    obj[name] = nullptr;
    obj["shuffle_id"] = nullptr;
    return;
  }
  // A path that shuffle_path_parts recognises is replaced by its label, with shuffle_id set.
  // Otherwise the path is kept unchanged and shuffle_id is null.
  if (auto parts = physical::shuffle_path_parts(*path)) {
    obj[name] = std::move(parts->label);
    obj["shuffle_id"] = parts->shuffle_id;
    return;
  }
  obj[name] = std::move(*path);
  obj["shuffle_id"] = nullptr;
}

}  // namespace kavelo::observe::rules
