// Borderless terminal tables and the text form of the values in them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavelo/models/timestamp.h"

namespace kavelo::cli {

// A list table (a header of column titles, one row per record) or a detail table (label and value rows, no
// header). Cells are left-aligned with one blank on each side and never wrapped; a cell's line feeds split it
// into lines, and a row is as tall as its tallest cell.
class Table {
 public:
  void set_header(std::vector<std::string> titles);
  void add_row(std::vector<std::string> cells);
  bool has_rows() const { return !rows_.empty(); }
  // The lines joined by line feeds, without one at the end.
  std::string render() const;

 private:
  using Cell = std::vector<std::string>;  // its lines
  using Row = std::vector<Cell>;
  static Row split(std::vector<std::string> cells);

  std::optional<Row> header_;
  std::vector<Row> rows_;
};

// Terminal columns taken by the text: East Asian wide characters two, combining marks none, others one.
size_t display_width(std::string_view text);

// "2024-05-01 09:30:00 UTC", with ".250" (3, 6 or 9 digits) only when the sub-second part is not zero.
std::string format_time(const models::Timestamp& t);
std::string_view yes_no(bool value);
// The text, or "None" when absent.
std::string or_none(const std::optional<std::string>& text);

}  // namespace kavelo::cli
