// The fake control plane (tests/fakes/control_plane_server.py) in a child process, with its control surface:
// recorded requests, scripted answers, configuration and state helpers.
#pragma once

#include <curl/curl.h>
#include <strings.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_process.h"

#ifndef KAVELO_CONTROL_FAKE
#error "KAVELO_CONTROL_FAKE must name the fake control plane script"
#endif

namespace kavelo::testing {

struct RecordedRequest {
  std::string request_line;
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Values of a header, compared without case.
  std::vector<std::string> header(std::string_view name) const {
    std::vector<std::string> out;
    // Sizes are compared first, so "Host" matches "host" but not "Hostname"; all matching values
    // are kept in arrival order, and an absent header gives an empty vector.
    for (const auto& [k, v] : headers)
      if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) out.push_back(v);
    return out;
  }
};

// Owns the child process and one libcurl handle; every helper below goes through control(), which
// posts JSON to /__fake/<name> on the port the child printed at startup. Copying is deleted
// because a copy would clean up the same curl handle a second time.
class ControlPlaneFake {
 public:
  explicit ControlPlaneFake(bool seed = true)
      : process_(seed ? std::vector<std::string>{KAVELO_CONTROL_PYTHON, KAVELO_CONTROL_FAKE}
                      : std::vector<std::string>{KAVELO_CONTROL_PYTHON, KAVELO_CONTROL_FAKE, "--no-seed"}) {
    // The child's first line must be "PORT <n>"; anything else, or no output, throws before the
    // curl handle is created.
    auto line = process_.line();
    if (!line || line->rfind("PORT ", 0) != 0)
      throw std::runtime_error("the fake control plane did not start: " + line.value_or("(no output)"));
    port_ = std::stoi(line->substr(5));
    curl_ = curl_easy_init();
  }
  ControlPlaneFake(const ControlPlaneFake&) = delete;
  ControlPlaneFake& operator=(const ControlPlaneFake&) = delete;
  ~ControlPlaneFake() { curl_easy_cleanup(curl_); }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The requests received since the last call.
  std::vector<RecordedRequest> take_requests() {
    std::vector<RecordedRequest> out;
    for (const auto& r : control("requests", nlohmann::json::object())) {
      // Each record's body arrives base64-encoded and is decoded here; its headers arrive as
      // [name, value] arrays.
      RecordedRequest rec{r["request_line"], r["method"], r["target"], {}, base64(r["body_b64"])};
      for (const auto& h : r["headers"]) rec.headers.emplace_back(h[0], h[1]);
      out.push_back(std::move(rec));
    }
    return out;
  }

  // Answers the next `times` requests for (method, exact path) with status and body.
  void script(std::string method, std::string path, int status, std::string body = {}, int times = 1,
              nlohmann::json headers = nlohmann::json::object()) {
    control("script", {{"method", method},
                       {"path", path},
                       {"status", status},
                       {"body", body},
                       {"times", times},
                       {"headers", headers}});
  }
  // Like script, but the path is matched as a regular expression and the fake waits delay_seconds
  // before answering; no extra headers can be set.
  void script_regex(std::string method, std::string path_regex, int status, std::string body = {}, int times = 1,
                    double delay_seconds = 0) {
    control("script", {{"method", method},
                       {"path_regex", path_regex},
                       {"status", status},
                       {"body", body},
                       {"times", times},
                       {"delay", delay_seconds}});
  }
  void config(nlohmann::json settings) { control("config", std::move(settings)); }
  nlohmann::json call(std::string fn, nlohmann::json args = nlohmann::json::array()) {
    return control("call", {{"fn", fn}, {"args", std::move(args)}});
  }
  void reset(bool seed = true) { control("reset", {{"seed", seed}}); }

  nlohmann::json control(const std::string& name, const nlohmann::json& body) {
    std::string url = base_url() + "/__fake/" + name, payload = body.dump(), answer;
    // The reset keeps options from the previous call, such as the write target, from carrying
    // over. POSTFIELDS makes each call a POST of payload, which stays alive until
    // curl_easy_perform returns.
    curl_easy_reset(curl_);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(
        curl_, CURLOPT_WRITEFUNCTION, +[](char* p, size_t, size_t n, void* s) {
          static_cast<std::string*>(s)->append(p, n);
          return n;
        });
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &answer);
    long status = 0;
    // Transport failures and any status but 200 throw, the latter with the fake's answer; a 200
    // answer that is not JSON makes parse throw.
    if (curl_easy_perform(curl_) != CURLE_OK) throw std::runtime_error("fake control call failed: " + name);
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) throw std::runtime_error("fake control call " + name + ": " + answer);
    return nlohmann::json::parse(answer);
  }

 private:
  // Decodes standard base64 by gathering 6 bits per character. Because bits starts at -8, a byte
  // is emitted once 8 bits are pending: the second character brings 12 bits, emits one byte and
  // leaves 4. Decoding stops at the first character outside the alphabet, such as '=' padding.
  static std::string base64(const std::string& in) {
    static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    int val = 0, bits = -8;
    for (char c : in) {
      auto pos = chars.find(c);
      if (pos == std::string::npos) break;
      val = (val << 6) + static_cast<int>(pos);
      bits += 6;
      if (bits >= 0) {
        out.push_back(static_cast<char>((val >> bits) & 0xFF));
        bits -= 8;
      }
    }
    return out;
  }

  FakeProcess process_;
  int port_ = 0;
  CURL* curl_ = nullptr;
};

}  // namespace kavelo::testing
