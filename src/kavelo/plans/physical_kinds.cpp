/*
 * Out-of-line decoders: the plan enumerations hand off to codecs from the header, while boolean
 * lists are walked by hand.
 */
#include "kavelo/plans/physical_kinds.h"

namespace kavelo::plans {

Status FileProviderDescription::deserialize(const Value& v, FileProviderDescription& out) {
  return EnumOf<FileProviderDescription>::read(v, out);
}

Status decode_inequality_operators(const Value& v, std::vector<InequalityOperatorDescription>& out) {
  return InequalityOperators::read(v, out);
}

namespace phys {

Status BoolList::read(const Value& v, type& out) {
  const Head h = v.head();
  if (h.family != Family::Array) return fail(invalid_type(describe(v), "a sequence"));
  out.clear();
  out.reserve(capped_reserve<uint64_t>(h.len()));
  ValueCursor elements(v.elements(h), v.end());
  while (!elements.done()) {
    bool b = false;
    // Stops at the first element that is not a boolean and returns that status, so out keeps only
    // the booleans read before it.
    if (auto st = Bool::read(elements.next(), b); !st) return st;
    out.push_back(b);
  }
  return {};
}

}  // namespace phys
}  // namespace kavelo::plans
