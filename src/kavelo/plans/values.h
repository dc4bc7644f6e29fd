// Value types nested in plan node kinds, shared by the logical and the physical plan descriptions.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "kavelo/plans/schema.h"

namespace kavelo::plans {

// One sort key; every field has a default.
struct SortColumnDescription {
  // Defaults to empty, and with both flags false a key sorts ascending with nulls first.
  std::string expr;
  bool descending = false;
  bool nulls_last = false;
  // Defaulted equality compares all three fields, so any field added later joins the comparison
  // without further code.
  bool operator==(const SortColumnDescription&) const = default;
};

template <>
struct RecordSchema<SortColumnDescription> {
  using T = SortColumnDescription;
  // Each field is bound by member pointer, reader type and key string; the reader must fit the
  // member type (Text for std::string, Bool for bool), and the keys are the field names looked up
  // in the serialized value.
  static constexpr auto value =
      record<T>("struct ", "SortColumnDescription", dflt<&T::expr, Text>("expr"),
                dflt<&T::descending, Bool>("descending"), dflt<&T::nulls_last, Bool>("nulls_last"));
};

// The `sort_columns` reader: an array of sort keys.
using SortColumns = List<RecordOf<SortColumnDescription>>;
// Forwards to SortColumns::read and returns its Status.
Status decode_sort_columns(const Value& v, std::vector<SortColumnDescription>& out);

// The predicate pushed into a Python scan.
struct PythonPredicateDescription {
  // Carries no fields, so unlike the other two alternatives it has no RecordSchema.
  struct None {
    static constexpr std::string_view kName = "None";
    bool operator==(const None&) const = default;
  };
  struct PyArrow {
    static constexpr std::string_view kName = "PyArrow";
    std::string predicate;
    // Unlike the sort key's fields, both PyArrow fields are bound with req rather than dflt.
    bool has_residual = false;
    bool operator==(const PyArrow&) const = default;
  };
  struct Kavelo {
    static constexpr std::string_view kName = "Kavelo";
    std::string predicate;
    bool operator==(const Kavelo&) const = default;
  };
  // The alternatives appear in the same order as EnumSchema::variants and their kName strings, so
  // all three must be kept in step when an alternative is added.
  std::variant<None, PyArrow, Kavelo> value;
  bool operator==(const PythonPredicateDescription&) const = default;

  // Forwards to EnumOf<PythonPredicateDescription>::read and returns its Status.
  static Status deserialize(const Value& v, PythonPredicateDescription& out);
};

template <>
struct RecordSchema<PythonPredicateDescription::PyArrow> {
  using T = PythonPredicateDescription::PyArrow;
  // The prefix and the name together spell the alternative's qualified C++ name.
  static constexpr auto value =
      record<T>("struct variant PythonPredicateDescription::", "PyArrow", req<&T::predicate, Text>("predicate"),
                req<&T::has_residual, Bool>("has_residual"));
};
template <>
struct RecordSchema<PythonPredicateDescription::Kavelo> {
  using T = PythonPredicateDescription::Kavelo;
  static constexpr auto value =
      record<T>("struct variant PythonPredicateDescription::", "Kavelo", req<&T::predicate, Text>("predicate"));
};
template <>
struct EnumSchema<PythonPredicateDescription> {
  static constexpr std::string_view name = "PythonPredicateDescription";
  // The size 3 equals the count of alternatives in `value`, and position i names alternative i.
  static constexpr std::array<std::string_view, 3> variants = {"None", "PyArrow", "Kavelo"};
};

// Where a sink writes.
struct SinkDestDescription {
  // Memory and Callback, like None above, carry only their kName and have no RecordSchema.
  struct Memory {
    static constexpr std::string_view kName = "Memory";
    bool operator==(const Memory&) const = default;
  };
  struct Callback {
    static constexpr std::string_view kName = "Callback";
    bool operator==(const Callback&) const = default;
  };
  struct File {
    static constexpr std::string_view kName = "File";
    // File names one target, while Partitioned names a base path; both also carry a file format,
    // and all of these strings are bound with req.
    std::string file_format;
    std::string target;
    bool operator==(const File&) const = default;
  };
  struct Partitioned {
    static constexpr std::string_view kName = "Partitioned";
    std::string file_format;
    std::string base_path;
    bool operator==(const Partitioned&) const = default;
  };
  // Same order as the four names in EnumSchema::variants; changing one requires changing the other
  // and the array size.
  std::variant<Memory, Callback, File, Partitioned> value;
  bool operator==(const SinkDestDescription&) const = default;

  static Status deserialize(const Value& v, SinkDestDescription& out);
};

template <>
struct RecordSchema<SinkDestDescription::File> {
  using T = SinkDestDescription::File;
  static constexpr auto value = record<T>("struct variant SinkDestDescription::", "File",
                                          req<&T::file_format, Text>("file_format"), req<&T::target, Text>("target"));
};
template <>
struct RecordSchema<SinkDestDescription::Partitioned> {
  using T = SinkDestDescription::Partitioned;
  static constexpr auto value =
      record<T>("struct variant SinkDestDescription::", "Partitioned", req<&T::file_format, Text>("file_format"),
                req<&T::base_path, Text>("base_path"));
};
template <>
struct EnumSchema<SinkDestDescription> {
  static constexpr std::string_view name = "SinkDestDescription";
  static constexpr std::array<std::string_view, 4> variants = {"Memory", "Callback", "File", "Partitioned"};
};

// The summary of file skipping by a scan predicate; every field has a default.
struct PredicateFileSkipDescription {
  bool no_residual_predicate = false;
  // Stored as uint64_t but bound with the Usize reader below.
  uint64_t original_len = 0;
  bool operator==(const PredicateFileSkipDescription&) const = default;
};

template <>
struct RecordSchema<PredicateFileSkipDescription> {
  using T = PredicateFileSkipDescription;
  static constexpr auto value = record<T>("struct ", "PredicateFileSkipDescription",
                                          dflt<&T::no_residual_predicate, Bool>("no_residual_predicate"),
                                          dflt<&T::original_len, Usize>("original_len"));
};

// Defined as a direct read_record call on the schema above.
Status decode_predicate_file_skip(const Value& v, PredicateFileSkipDescription& out);

}  // namespace kavelo::plans
