/*
 * Builds compact JSON in one string by appending tokens. A single flag, need_comma_, says whether
 * the next key, value or opening bracket at the current level needs a leading comma. Opening a
 * container or writing a key clears the flag, and each finished value or closed container sets it.
 * Callers keep keys, values and brackets balanced themselves.
 */
#include "kavelo/models/json/writer.h"

#include <charconv>

#include "kavelo/core/quote.h"

namespace kavelo::models::json {

void append_quoted(std::string& out, std::string_view s) { core::append_json_quoted(out, s); }

void Writer::separate() {
  if (need_comma_) out_.push_back(',');
  need_comma_ = true;
}

void Writer::open(char c) {
  separate();
  out_.push_back(c);
  need_comma_ = false;
}

void Writer::close(char c) {
  out_.push_back(c);
  need_comma_ = true;
}

void Writer::key(std::string_view k) {
  separate();
  append_quoted(out_, k);
  out_.push_back(':');
  need_comma_ = false;
}

void Writer::string(std::string_view s) {
  separate();
  append_quoted(out_, s);
}

void Writer::u64(uint64_t v) {
  separate();
  // 24 bytes fits any 64-bit integer: at most 20 digits, or 19 digits plus a minus sign.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::i64(int64_t v) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::boolean(bool v) {
  separate();
  out_ += v ? "true" : "false";
}

void Writer::null() {
  separate();
  out_ += "null";
}

void Writer::raw(std::string_view json) {
  separate();
  out_ += json;
}

}  // namespace kavelo::models::json
