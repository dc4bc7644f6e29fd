// Compact JSON writer for request bodies: no white space, keys in the order they are written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kavelo::models::json {

class Writer {
 public:
  std::string& out() { return out_; }
  std::string take() { return std::move(out_); }

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // An object key; the value written next belongs to it.
  void key(std::string_view k);
  void string(std::string_view s);
  void u64(uint64_t v);
  void i64(int64_t v);
  void boolean(bool v);
  void null();
  // Already-formed JSON text, written unchanged.
  void raw(std::string_view json);

 private:
  void open(char c);
  void close(char c);
  void separate();
  std::string out_;
  bool need_comma_ = false;
};

// Appends `s` as a JSON string literal (quotes, backslashes and control characters escaped).
void append_quoted(std::string& out, std::string_view s);

}  // namespace kavelo::models::json
