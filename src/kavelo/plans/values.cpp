/*
 * Out-of-line decoders for the plan value types: each hands the Value to the reader declared for
 * its type in the header and returns that reader's Status unchanged.
 */
#include "kavelo/plans/values.h"

namespace kavelo::plans {

Status decode_sort_columns(const Value& v, std::vector<SortColumnDescription>& out) {
  return SortColumns::read(v, out);
}

Status PythonPredicateDescription::deserialize(const Value& v, PythonPredicateDescription& out) {
  return EnumOf<PythonPredicateDescription>::read(v, out);
}

Status SinkDestDescription::deserialize(const Value& v, SinkDestDescription& out) {
  return EnumOf<SinkDestDescription>::read(v, out);
}

// A plain record, so it is read straight through its RecordSchema.
Status decode_predicate_file_skip(const Value& v, PredicateFileSkipDescription& out) { return read_record(v, out); }

}  // namespace kavelo::plans
