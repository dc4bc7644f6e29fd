// Short node subtitles of the plan graphs (at most 32 bytes of UTF-8) and the label of a shuffle file path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavelo::observe {

namespace subtitle {

inline constexpr size_t kLimit = 32;
inline constexpr size_t kCutLength = 29;
inline constexpr std::string_view kCutMarker = "...";
inline constexpr std::string_view kSeparator = ", ";
inline constexpr std::string_view kOverflow = ", ...";
inline constexpr size_t kFirstItemThreshold = 27;

// None for an empty text; a text of at most 32 bytes unchanged; else its longest prefix of at most 29 bytes that
// ends on a character boundary, followed by "...".
std::optional<std::string> truncate_subtitle(std::string_view text);

// The joining accumulator: items are offered one at a time until `add` says the subtitle is complete.
class Joiner {
 public:
  // False once the result is final (no further item may change it).
  bool add(std::string_view item);
  std::optional<std::string> finish() &&;

 private:
  std::string acc_;
  std::optional<std::string> done_;
};

// Joins rendered items with ", ", stopping with ", ..." once the next item would not fit; a first item longer than
// 27 bytes is cut on its own. `render(item)` is called only for the items that are reached.
template <class Items, class Render>
std::optional<std::string> truncate_elements_lazy(const Items& items, Render&& render) {
  Joiner j;
  for (const auto& item : items) {
    if (!j.add(render(item))) break;
  }
  return std::move(j).finish();
}

std::optional<std::string> truncate_join(std::span<const std::string> items);

// Pairs the two lists up to the shorter one: the left text when both are equal, else "left = right".
std::optional<std::string> join_subtitle(std::span<const std::string> left, std::span<const std::string> right);

}  // namespace subtitle

namespace physical {

struct ShufflePath {
  std::string label;  // "query={}/shuffle={}" with both texts as found in the path
  uint32_t shuffle_id = 0;
  bool operator==(const ShufflePath&) const = default;
};

// The label and number of a path holding ".../query=<uuid>/shuffle=<n>[/...]", or none.
std::optional<ShufflePath> shuffle_path_parts(std::string_view path);

}  // namespace physical

}  // namespace kavelo::observe
