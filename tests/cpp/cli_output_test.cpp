// Terminal output of `kc`: the table layout, value texts, the prompt's trimming and the log filter.
#include <gtest/gtest.h>

#include "kavelo/cli/log_sink.h"
#include "kavelo/cli/table.h"
#include "kavelo/cli/terminal.h"
#include "kavelo/core/runtime.h"

namespace kavelo::cli {
namespace {

TEST(Table, ListTableLayout) {
  Table t;
  t.set_header({"ID"});
  t.add_row({"6f1c2a7e-0d4b-4c55-9a51-3e2f8c9b1d20"});
  EXPECT_EQ(t.render(), " ID" + std::string(35, ' ') + "\n 6f1c2a7e-0d4b-4c55-9a51-3e2f8c9b1d20 ");

  Table two;
  two.set_header({"NAME", "ID"});
  two.add_row({"a", "1"});
  two.add_row({"longer", "22"});
  EXPECT_EQ(two.render(),
            " NAME    ID \n"
            " a       1  \n"
            " longer  22 ");
  EXPECT_FALSE(Table().has_rows());
}

TEST(Table, EmptyColumnsAndMultiLineCells) {
  Table empty;
  empty.add_row({"", "x"});
  EXPECT_EQ(empty.render(), "    x ");  // the empty column is one wide: three blanks

  Table detail;
  detail.add_row({"Name", "first\nsecond line"});
  detail.add_row({"ID", ""});
  EXPECT_EQ(detail.render(),
            " Name  first       \n"
            "       second line \n"
            " ID                ");

  Table ragged;
  ragged.set_header({"A"});
  ragged.add_row({"1", "extra"});
  EXPECT_EQ(ragged.render(), " A" + std::string(8, ' ') + "\n 1  extra ");
}

TEST(Table, DisplayWidth) {
  struct Case {
    const char* text;
    size_t width;
  };
  const Case cases[] = {
      {"abc", 3},
      {"\xe6\x97\xa5\xe6\x9c\xac", 4},  // two East Asian wide characters
      {"e\xcc\x81", 1},                 // e and a combining acute accent (Mn)
      {"\xe0\xa4\x95\xe0\xa4\xbe", 1},  // a Devanagari letter and its spacing vowel sign (Mc)
      {"a\xe2\x83\x9d", 1},             // a and an enclosing circle (Me)
      {"\xff", 1},                      // not UTF-8: one column per byte
      // Neither wide nor combining: one column each, controls and format characters included.
      {"a\tb", 3},
      {"a\x7f", 2},
      {"\x1b", 1},
      {"a\u200bb", 3},      // zero width space
      {"\xe2\x80\x8d", 1},  // zero width joiner
      {"\xef\xbb\xbf", 1},  // byte order mark
      {"\xc2\xad", 1},      // soft hyphen
  };
  for (const auto& c : cases) EXPECT_EQ(display_width(c.text), c.width) << c.text;

  Table wide;
  wide.add_row({"\xe6\x97\xa5\xe6\x9c\xac"});
  wide.add_row({"abcd"});
  EXPECT_EQ(wide.render(), " \xe6\x97\xa5\xe6\x9c\xac \n abcd ");

  // A tab counts one column, so the shorter row gets its full padding.
  Table tab;
  tab.add_row({"a\tb", "x"});
  tab.add_row({"ab", "y"});
  EXPECT_EQ(tab.render(), " a\tb  x \n ab   y ");
}

TEST(Values, TimesAndSmallTexts) {
  auto at = [](const char* text) { return format_time(*models::Timestamp::parse_rfc3339(text)); };
  EXPECT_EQ(at("2024-05-01T09:30:00Z"), "2024-05-01 09:30:00 UTC");
  EXPECT_EQ(at("2024-05-01T09:30:00.25Z"), "2024-05-01 09:30:00.250 UTC");
  EXPECT_EQ(at("2024-05-01T09:30:00.000001Z"), "2024-05-01 09:30:00.000001 UTC");
  EXPECT_EQ(at("2024-05-01T09:30:00.123456789Z"), "2024-05-01 09:30:00.123456789 UTC");
  EXPECT_EQ(at("2024-05-01T11:30:00+02:00"), "2024-05-01 09:30:00 UTC");
  EXPECT_EQ(yes_no(true), "yes");
  EXPECT_EQ(yes_no(false), "no");
  EXPECT_EQ(or_none(std::nullopt), "None");
  EXPECT_EQ(or_none(std::string()), "");
}

TEST(Prompt, AnswerIsTrimmedOfUnicodeSpace) {
  EXPECT_EQ(trim_unicode_space("  name \r\n"), "name");
  EXPECT_EQ(trim_unicode_space("\xe3\x80\x80name\xc2\xa0"), "name");  // ideographic and no-break spaces
  EXPECT_EQ(trim_unicode_space("a b"), "a b");
  EXPECT_EQ(trim_unicode_space(" \t \n"), "");
  EXPECT_EQ(trim_unicode_space(""), "");
  EXPECT_EQ(trim_unicode_space("\xff "), "\xff");

  std::string written;
  std::vector<std::string> lines{"  Acme Corp \r\n", "", "\xff\n"};
  size_t next = 0;
  Terminal t;
  t.out = [&](std::string_view s) -> std::expected<void, std::string> {
    written += s;
    return {};
  };
  t.read_line = [&]() -> std::expected<std::string, std::string> { return lines[next++]; };
  EXPECT_EQ(core::block_on_plain(get_user_input(t, "Enter organization name: ")).value(), "Acme Corp");
  EXPECT_EQ(written, "Enter organization name: ");
  EXPECT_EQ(core::block_on_plain(get_user_input(t, "?")).value(), "");  // end of input at once
  EXPECT_EQ(core::block_on_plain(get_user_input(t, "?")).error().display(), "stream did not contain valid UTF-8");

  t.read_line = []() -> std::expected<std::string, std::string> { return std::unexpected("Input/output error"); };
  EXPECT_EQ(core::block_on_plain(get_user_input(t, "?")).error().display(), "Input/output error");
  t.out = [](std::string_view) -> std::expected<void, std::string> { return std::unexpected("Broken pipe"); };
  EXPECT_EQ(core::block_on_plain(get_user_input(t, "?")).error().display(), "Broken pipe");
}

TEST(LogFilter, DirectivesAndFallback) {
  using trace::Level;
  auto debug = LogFilter::parse("debug");
  ASSERT_TRUE(debug);
  EXPECT_TRUE(debug->allows("http_otel", Level::Debug));
  EXPECT_FALSE(debug->allows("http_otel", Level::Trace));
  EXPECT_EQ(debug->lowest(), Level::Debug);

  auto mixed = LogFilter::parse("warn, client_cli=trace,client_cli::workspace=info");
  ASSERT_TRUE(mixed);
  EXPECT_TRUE(mixed->allows("client_cli::workspace_aws", Level::Trace));  // a target below client_cli
  EXPECT_FALSE(mixed->allows("client_cli::workspace", Level::Debug));     // the longer directive wins
  EXPECT_TRUE(mixed->allows("client_cli::workspace", Level::Info));
  EXPECT_FALSE(mixed->allows("client_clix", Level::Info));  // not below client_cli: the default
  EXPECT_TRUE(mixed->allows("client_clix", Level::Warn));
  EXPECT_EQ(mixed->lowest(), Level::Trace);

  auto only_target = LogFilter::parse("http_otel=TRACE");
  ASSERT_TRUE(only_target);
  EXPECT_TRUE(only_target->allows("client_cli", Level::Info));  // default info
  EXPECT_FALSE(only_target->allows("client_cli", Level::Debug));

  auto off = LogFilter::parse("off");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->allows("x", Level::Error));
  EXPECT_FALSE(off->lowest().has_value());

  for (const char* bad : {"", " , ", "verbose", "x=", "=debug", "x=loud"}) EXPECT_FALSE(LogFilter::parse(bad)) << bad;
}

}  // namespace
}  // namespace kavelo::cli
