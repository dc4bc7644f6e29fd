/*
 * Keeps subtitles within 32 bytes. truncate_subtitle cuts one text on a UTF-8 boundary. Joiner
 * takes items one at a time until the next one would overflow, then stores a final result and
 * refuses the rest. truncate_join and join_subtitle feed Joiner, and shuffle_path_parts pulls a
 * label and a number out of a file path.
 */
#include "kavelo/observe/subtitle.h"

#include "kavelo/core/utf8.h"
#include "kavelo/models/uuid.h"

namespace kavelo::observe {

namespace subtitle {

std::optional<std::string> truncate_subtitle(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Example: a 40-byte ASCII text keeps bytes 0 to 28 and gains "...", which makes 32 bytes in
  // all.
  if (text.size() <= kLimit) return std::string(text);
  // Step back from byte 29 over continuation bytes to the start of the character that would be split.
  size_t cut = kCutLength;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out;
  out.reserve(cut + kCutMarker.size());
  out.append(text.substr(0, cut)).append(kCutMarker);
  return out;
}

bool Joiner::add(std::string_view item) {
  if (done_) return false;
  // Until some text is held, empty items are skipped; a first item over 27 bytes is cut on its own
  // and ends the subtitle.
  if (acc_.empty()) {
    if (item.empty()) return true;
    if (item.size() > kFirstItemThreshold) {
      done_ = truncate_subtitle(item);
      return false;
    }
    acc_.assign(item);
    return true;
  }
  // The check leaves room for both the separator and a later ", ...", so the held text plus the
  // marker never passes 32. Example: with 20 bytes held and a 6-byte item, 20+6+5+2 = 33, so the
  // result is the 20 bytes plus ", ...".
  if (acc_.size() + item.size() + kOverflow.size() + kSeparator.size() > kLimit) {
    acc_.append(kOverflow);
    done_ = std::move(acc_);
    return false;
  }
  acc_.append(kSeparator).append(item);
  return true;
}

// Callable only on an rvalue. It moves out the final or the accumulated text, and gives none when
// no nonempty item was taken.
std::optional<std::string> Joiner::finish() && {
  if (done_) return std::move(done_);
  if (acc_.empty()) return std::nullopt;
  return std::move(acc_);
}

std::optional<std::string> truncate_join(std::span<const std::string> items) {
  return truncate_elements_lazy(items, [](const std::string& s) -> std::string_view { return s; });
}

// Example: left {a, b} and right {a, c} give "a, b = c".
std::optional<std::string> join_subtitle(std::span<const std::string> left, std::span<const std::string> right) {
  Joiner j;
  std::string pair;
  const size_t n = std::min(left.size(), right.size());
  for (size_t i = 0; i < n; ++i) {
    if (left[i] == right[i]) {
      if (!j.add(left[i])) break;
      continue;
    }
    // pair is reused across iterations so that its buffer is kept.
    pair.assign(left[i]).append(" = ").append(right[i]);
    if (!j.add(pair)) break;
  }
  return std::move(j).finish();
}

}  // namespace subtitle

namespace physical {
namespace {

constexpr std::string_view kShuffleKey = "/shuffle=";
constexpr std::string_view kQueryKey = "query=";

// Accepts an optional leading '+' followed by digits only; checking after each digit keeps v far
// below uint64 overflow.
std::optional<uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

// The uuid text is everything between the last query= before the first /shuffle= and that
// /shuffle=, and it must parse as a Uuid. The number runs to the next '/' or to the end. A "+7"
// stays in the label as found but yields 7.
std::optional<ShufflePath> shuffle_path_parts(std::string_view path) {
  const size_t shuffle_at = path.find(kShuffleKey);
  if (shuffle_at == std::string_view::npos) return std::nullopt;
  const std::string_view before = path.substr(0, shuffle_at);
  const size_t query_at = before.rfind(kQueryKey);
  if (query_at == std::string_view::npos) return std::nullopt;
  const std::string_view query = before.substr(query_at + kQueryKey.size());
  if (!models::Uuid::parse(query)) return std::nullopt;
  std::string_view shuffle = path.substr(shuffle_at + kShuffleKey.size());
  shuffle = shuffle.substr(0, shuffle.find('/'));
  const auto number = parse_u32(shuffle);
  if (!number) return std::nullopt;
  ShufflePath out;
  out.label.reserve(kQueryKey.size() + query.size() + kShuffleKey.size() + shuffle.size());
  out.label.append(kQueryKey).append(query).append(kShuffleKey).append(shuffle);
  out.shuffle_id = *number;
  return out;
}

}  // namespace physical

}  // namespace kavelo::observe
