// The strict JSON reader: syntax errors with their positions, numbers, nesting, and exactly one value.
#include <gtest/gtest.h>

#include <string>

#include "kavelo/models/compute_config.h"
#include "kavelo/models/decode.h"
#include "kavelo/models/json/reader.h"
#include "kavelo/models/page.h"

namespace kavelo::models {
namespace {

// Pairs an input text with the full error it must give, position included, so each case checks
// both the wording and where the reader stopped; an empty error means the text must read.
struct Case {
  std::string text;
  std::string error;  // empty: reads
};

// Reads `text` as T and returns the error with its position, or an empty string on success, so one
// EXPECT_EQ covers passing and failing texts alike.
template <class T>
std::string outcome(const std::string& text) {
  auto r = from_json<T>(text);
  return r ? "" : r.error().to_string();
}

// Lines count from 1 and the column is the last character read on that line, 0 when none was read.
// The object here is 63 characters, so the `x` after a space sits at column 65 and a `{` right
// after it at column 64.
TEST(JsonReader, SyntaxErrorsCarryTheirPosition) {
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n  ", "EOF while parsing a value at line 2 column 2"},
      {R"({"page":1,"limit":2,"amount":3,"total_pages":4,"total_count":5} x)",
       "trailing characters at line 1 column 65"},
      {"{\"page\":1,\"limit\":2,\"amount\":3,\"total_pages\":4,\"total_count\":5}\n \r\t", ""},
      {R"({"page":1,"limit":2,"amount":3,"total_pages":4,"total_count":5}{})",
       "trailing characters at line 1 column 64"},
      {R"({"page":1,)", "EOF while parsing a value at line 1 column 10"},
      {R"({"page":1,})", "trailing comma at line 1 column 11"},
      {R"({"page" 1})", "expected `:` at line 1 column 9"},
      {R"({"page":1 "limit":2})", "expected `,` or `}` at line 1 column 11"},
      {R"({page:1})", "key must be a string at line 1 column 2"},
      {R"({"page":01})", "invalid number at line 1 column 10"},
      {R"({"page":-})", "invalid number at line 1 column 10"},
      {R"({"page":1.})", "invalid number at line 1 column 11"},
      {R"({"page":1e})", "invalid number at line 1 column 11"},
      {R"({"page":nul})", "expected ident at line 1 column 12"},
      {R"({"page":+1})", "expected value at line 1 column 9"},
      // Skipped strings are checked for escapes and control characters.
      {"{\"x\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
      {R"({"x":"\q"})", "invalid escape at line 1 column 8"},
      {R"({"x":"abc)", "EOF while parsing a string at line 1 column 9"},
      {R"({"x":[1,2)", "EOF while parsing a list at line 1 column 9"},
      {R"({"x":[1,]})", "expected value at line 1 column 9"},
      {R"({"x":1e999})", "missing field `page` at line 1 column 11"},  // skipped numbers: form only
  };
  // Streaming `c.text` prints the failing input. The last case shows that an unknown key's number
  // is only checked for form, so reading goes on and reports the missing field at the closing
  // brace, column 11.
  for (const auto& c : cases) EXPECT_EQ(outcome<PaginationInfo>(c.text), c.error) << c.text;
}

TEST(JsonReader, NumbersAreTypedAndRangeChecked) {
  // Builds a body with every field set to 1, then swaps that single digit for `value`. For "page",
  // find returns the opening quote at index 1, and 1 + 4 + 3 = 8 is the digit. The field must
  // exist with value 1.
  auto page = [](std::string field, std::string value) {
    std::string body = R"({"page":1,"limit":1,"amount":1,"total_pages":1,"total_count":1})";
    body.replace(body.find("\"" + field + "\":1") + field.size() + 3, 1, value);
    return outcome<PaginationInfo>(body);
  };
  EXPECT_EQ(page("page", "-1"), "");
  // The error lands on the last character of the value: `"amount":` ends at column 29, so `-1`
  // ends at 31.
  EXPECT_EQ(page("amount", "-1"), "invalid value: integer `-1`, expected u64 at line 1 column 31");
  EXPECT_EQ(page("amount", "18446744073709551615"), "");
  // One past the u64 maximum no longer fits an integer, so it is read as a floating point and
  // rejected as the wrong type.
  EXPECT_EQ(page("amount", "18446744073709551616"),
            "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 49");
  EXPECT_EQ(page("total_count", "3.0"), "invalid type: floating point `3.0`, expected i64 at line 1 column 64");
  EXPECT_EQ(page("total_count", "3e2"), "invalid type: floating point `300.0`, expected i64 at line 1 column 64");
  // Minus zero has no integer form, so it counts as floating point and fails like `3.0`.
  EXPECT_EQ(page("page", "-0"), "invalid type: floating point `-0.0`, expected i64 at line 1 column 10");
  EXPECT_EQ(page("page", "-9223372036854775808"), "");
  EXPECT_EQ(page("page", "\"1\""), "invalid type: string \"1\", expected i64 at line 1 column 11");
  EXPECT_EQ(page("page", "null"), "invalid type: null, expected i64 at line 1 column 12");
  EXPECT_EQ(page("page", "true"), "invalid type: boolean `true`, expected i64 at line 1 column 12");
  EXPECT_EQ(page("page", "[]"), "invalid type: sequence, expected i64 at line 1 column 8");
  EXPECT_EQ(page("page", "1e400"), "number out of range at line 1 column 13");
}

TEST(JsonReader, FloatTextsFollowTheShortestForm) {
  // Digits are the shortest that read back the same value; whole numbers keep `.0` up to 1e15 and
  // switch to exponent form from 1e16.
  EXPECT_EQ(json::float_text(1e300), "1e300");
  EXPECT_EQ(json::float_text(1e-7), "1e-7");
  EXPECT_EQ(json::float_text(0.001234), "0.001234");
  EXPECT_EQ(json::float_text(12.34), "12.34");
  EXPECT_EQ(json::float_text(1e15), "1000000000000000.0");
  EXPECT_EQ(json::float_text(1e16), "1e16");
  EXPECT_EQ(json::float_text(123e16), "1.23e18");
  EXPECT_EQ(json::float_text(-2.5), "-2.5");
}

// The element type is an enum read from a string, so the second `[` fails at column 2 and the
// other brackets are never visited. The 31-character prefix plus 5000 brackets puts the truncated
// case's EOF at column 5031.
TEST(JsonReader, NestingIsBounded) {
  // Records nest only as deep as their schema; anything deeper is the wrong type.
  std::string deep(100000, '[');
  EXPECT_EQ(outcome<std::vector<DBCPUArchitectureModel>>(deep), "expected value at line 1 column 2");
  // Unknown values are skipped without recursion, however deep.
  std::string skipped = R"({"message":"m","errors":{},"x":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
  EXPECT_EQ(outcome<ErrorResponse>(skipped), "");
  std::string truncated = R"({"message":"m","errors":{},"x":)" + std::string(5000, '[');
  EXPECT_EQ(outcome<ErrorResponse>(truncated), "EOF while parsing a list at line 1 column 5031");
}

TEST(JsonReader, StringsAreDecodedAndChecked) {
  // Embeds `literal` as the message and returns the decoded text, or "error: " with the positioned
  // error, so good and bad strings share one check.
  auto message = [](const std::string& literal) -> std::string {
    auto r = from_json<ErrorResponse>(R"({"message":)" + literal + R"(,"errors":{}})");
    return r ? r->message : "error: " + r.error().to_string();
  };
  EXPECT_EQ(message(R"("a\"b\\c\/d\b\f\n\r\t")"), "a\"b\\c/d\b\f\n\r\t");
  EXPECT_EQ(message(R"("\u00e9\ud83d\ude00")"), "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(message("\"\xc3\xa9\""), "\xc3\xa9");
  EXPECT_EQ(message("\"\xff\""), "error: invalid unicode code point at line 1 column 14");
  EXPECT_EQ(message("\"a\nb\""),
            "error: control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0");
  EXPECT_EQ(message(R"("\q")"), "error: invalid escape at line 1 column 14");
  EXPECT_EQ(message(R"("\ud800x")"), "error: unexpected end of hex escape at line 1 column 19");
  EXPECT_EQ(message(R"("\udc00")"), "error: lone leading surrogate in hex escape at line 1 column 18");
  EXPECT_EQ(message("\"\xed\xa0\x80\""), "error: invalid unicode code point at line 1 column 16");
}

}  // namespace
}  // namespace kavelo::models
