/*
 * Lays out tables for terminal output: rows are split into cells of lines when added, and render
 * measures every line's display width to size each column before padding. Bytes that do not decode
 * as UTF-8 count one column each.
 */
#include "kavelo/cli/table.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>

namespace kavelo::cli {

Table::Row Table::split(std::vector<std::string> cells) {
  Row row;
  row.reserve(cells.size());
  for (auto& text : cells) {
    Cell lines;
    size_t start = 0;
    for (;;) {
      size_t lf = text.find('\n', start);
      // Each line feed ends a line, so "a\n" gives the lines "a" and "", and an empty cell still
      // has one empty line.
      lines.push_back(text.substr(start, lf == std::string::npos ? std::string::npos : lf - start));
      if (lf == std::string::npos) break;
      start = lf + 1;
    }
    row.push_back(std::move(lines));
  }
  return row;
}

void Table::set_header(std::vector<std::string> titles) { header_ = split(std::move(titles)); }

void Table::add_row(std::vector<std::string> cells) { rows_.push_back(split(std::move(cells))); }

std::string Table::render() const {
  std::vector<const Row*> all;
  if (header_) all.push_back(&*header_);
  for (const auto& r : rows_) all.push_back(&r);

  std::vector<size_t> widths;
  for (const Row* row : all) {
    // A column's width starts at 1 and only grows, so an all-empty column still takes one column
    // plus its two blanks; columns missing from shorter rows are filled with blanks.
    if (row->size() > widths.size()) widths.resize(row->size(), 1);
    for (size_t c = 0; c < row->size(); ++c)
      for (const auto& line : (*row)[c]) widths[c] = std::max(widths[c], display_width(line));
  }

  std::string out;
  for (const Row* row : all) {
    size_t height = 1;
    for (const auto& cell : *row) height = std::max(height, cell.size());
    // Example: cells with 1 and 3 lines make 3 output lines, and the shorter cell's missing lines
    // render as blanks.
    for (size_t l = 0; l < height; ++l) {
      if (!out.empty()) out += '\n';
      for (size_t c = 0; c < widths.size(); ++c) {
        std::string_view line;
        if (c < row->size() && l < (*row)[c].size()) line = (*row)[c][l];
        out += ' ';
        out += line;
        out.append(widths[c] - display_width(line) + 1, ' ');
      }
    }
  }
  return out;
}

namespace {

// Wide characters two columns, combining marks none, every other character one: controls and format
// characters too, which utf8proc counts as zero.
size_t char_width(utf8proc_int32_t cp) {
  if (utf8proc_charwidth(cp) == 2) return 2;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
      return 0;
    default:
      return 1;
  }
}

}  // namespace

size_t display_width(std::string_view text) {
  size_t width = 0;
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {  // not UTF-8: one column per byte
      ++width;
      ++p;
      --left;
      continue;
    }
    width += char_width(cp);
    p += n;
    left -= n;
  }
  return width;
}

std::string format_time(const models::Timestamp& t) {
  auto c = t.civil();
  std::string out =
      fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
  // Picks the shortest exact digit count: 250000000 ns gives ".250", and 1500000 ns is not a whole
  // number of milliseconds, so it gives ".001500".
  if (c.nanos != 0) {
    if (c.nanos % 1'000'000 == 0)
      fmt::format_to(std::back_inserter(out), ".{:03}", c.nanos / 1'000'000);
    else if (c.nanos % 1'000 == 0)
      fmt::format_to(std::back_inserter(out), ".{:06}", c.nanos / 1'000);
    else
      fmt::format_to(std::back_inserter(out), ".{:09}", c.nanos);
  }
  out += " UTC";
  return out;
}

std::string_view yes_no(bool value) { return value ? "yes" : "no"; }

std::string or_none(const std::optional<std::string>& text) { return text ? *text : "None"; }

}  // namespace kavelo::cli
