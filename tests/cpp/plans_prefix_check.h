// Every strict prefix of a valid input must fail with an end-of-input error, never decode or fail otherwise.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "plans_mp_values.h"

namespace kavelo::plans::testing {

template <class Decode>
void expect_strict_prefixes_end_early(const Val& whole, Decode decode) {
  const std::string& bytes = whole.bytes();
  ASSERT_TRUE(decode(whole.span()).has_value());
  for (size_t n = 0; n < bytes.size(); ++n) {
    auto r = decode(Bytes(reinterpret_cast<const uint8_t*>(bytes.data()), n));
    ASSERT_FALSE(r.has_value()) << "prefix of " << n << " bytes decoded";
    ASSERT_TRUE(r.error().message().starts_with("IO error while reading ")) << n << ": " << r.error().message();
  }
}

}  // namespace kavelo::plans::testing
