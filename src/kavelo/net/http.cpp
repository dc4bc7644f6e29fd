#include "kavelo/net/http.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "kavelo/core/runtime.h"
#include "kavelo/net/pem.h"
#include "kavelo/net/trace.h"

namespace kavelo::net {
namespace {

std::once_flag curl_once;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool has_header(const Headers& h, std::string_view name) {
  for (const auto& [k, _] : h)
    if (iequals(k, name)) return true;
  return false;
}

HttpError builder_error(std::string cause) {
  HttpError e;
  e.error.kind = core::HttpClientError::Kind::Builder;
  e.error.cause = std::move(cause);
  return e;
}

struct Transfer {
  std::shared_ptr<void> engine;  // keeps the multi handle alive while the transfer is in it
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  HttpRequest request;
  HttpResponse response;
  bool headers_done = false;
  bool finished = false;
  bool body_unstorable = false;  // the body outgrew the memory the process may take
  char errbuf[CURL_ERROR_SIZE] = {};
  const HttpClientOptions* options = nullptr;
  std::string tls_setup_error;  // why the extra CA certificates could not be added, for the error's cause
  std::move_only_function<void(HttpOutcome, bool may_run_inline)> complete;

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
  }
};

size_t on_body(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  try {
    t->response.body.append(data, size * n);
  } catch (const std::exception&) {  // std::bad_alloc, std::length_error
    // An exception must not cross libcurl. A short count ends the transfer; what was read goes back at once.
    t->body_unstorable = true;
    std::string().swap(t->response.body);
    return 0;
  }
  return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {  // a new response (after a 1xx or a followed redirect)
    t->response.headers.clear();
    t->headers_done = false;
    auto sp = line.find(' ');
    t->response.status =
        sp == line.npos ? 0 : static_cast<uint16_t>(std::atoi(std::string(line.substr(sp + 1, 3)).c_str()));
  } else if (line.empty()) {
    // Only the final answer counts: not an interim 1xx, nor a redirect that curl goes on to follow.
    const uint16_t status = t->response.status;
    const bool followed = status >= 300 && status < 400 && !t->response.header("location").value_or("").empty();
    t->headers_done = status >= 200 && !followed;
  } else if (auto colon = line.find(':'); colon != line.npos) {
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

size_t on_read(char* out, size_t size, size_t n, void* userp) {
  return static_cast<Transfer*>(userp)->request.stream->read(out, size * n);
}

// The connection (or the proxy's tunnel) was never established: nothing reached the server.
bool never_connected(CURL* easy, CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:  // the TLS handshake failed
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
      return true;
    default:
      break;
  }
  long tunnel = 0;  // the proxy's answer to CONNECT, 0 when there was none
  curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &tunnel);
  return tunnel != 0 && (tunnel < 200 || tunnel > 299);
}

// Connections are opened close-on-exec, so programs the process starts (a browser) do not inherit them.
curl_socket_t open_cloexec_socket(void*, curlsocktype, curl_sockaddr* address) {
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const HttpClientOptions* options = t->options;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (options->extra_ca_file) {
    if (auto loaded = load_certificate_file(store, options->extra_ca_file->c_str()); !loaded) {
      t->tls_setup_error = std::move(loaded.error());
      return CURLE_SSL_CACERT_BADFILE;
    }
  }
  if (options->extra_ca_pem && !add_pem_to_store(store, *options->extra_ca_pem)) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

}  // namespace

namespace {

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::optional<std::string> url_part(CURLU* h, CURLUPart p, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(h, p, &out, flags) != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

// The whole URL as the URL standard writes it: the host's ASCII letters in lower case, no default port.
std::optional<std::string> standard_text(CURLU* h) {
  if (auto host = url_part(h, CURLUPART_HOST);
      host && std::ranges::any_of(*host, [](char c) { return c >= 'A' && c <= 'Z'; })) {
    for (char& c : *host)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    curl_url_set(h, CURLUPART_HOST, host->c_str(), 0);
  }
  return url_part(h, CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
}

}  // namespace

std::expected<UrlParts, std::string> parse_url(const std::string& url) {
  if (auto unusable = libcurl_error()) return std::unexpected(std::move(*unusable));
  UrlHandle h(curl_url(), &curl_url_cleanup);
  if (CURLUcode uc = curl_url_set(h.get(), CURLUPART_URL, url.c_str(), 0); uc != CURLUE_OK)
    return std::unexpected(std::string(curl_url_strerror(uc)));
  auto part = [&](CURLUPart p, unsigned flags = 0) { return url_part(h.get(), p, flags); };
  UrlParts u;
  u.full = without_password(standard_text(h.get()).value_or(url));
  u.scheme = part(CURLUPART_SCHEME).value_or("");
  u.host = part(CURLUPART_HOST).value_or("");
  u.path = part(CURLUPART_PATH).value_or("/");
  u.query = part(CURLUPART_QUERY).value_or("");
  if (auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT)) u.port = static_cast<uint16_t>(std::atoi(port->c_str()));
  return u;
}

std::string standard_url(const std::string& url) {
  if (libcurl_error()) return without_password(url);
  UrlHandle h(curl_url(), &curl_url_cleanup);
  if (curl_url_set(h.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return without_password(url);
  return without_password(standard_text(h.get()).value_or(url));
}

std::string without_password(std::string url) {
  size_t start = url.find("://");
  if (start == std::string::npos) return url;
  start += 3;
  std::string_view authority = std::string_view(url).substr(start);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  size_t colon = authority.find(':');
  if (at == std::string_view::npos || colon == std::string_view::npos || colon > at) return url;
  url.erase(start + colon, at - colon);
  return url;
}

std::optional<std::string> url_error(const std::string& url) {
  if (auto unusable = libcurl_error()) return unusable;
  UrlHandle h(curl_url(), &curl_url_cleanup);
  if (CURLUcode uc = curl_url_set(h.get(), CURLUPART_URL, url.c_str(), 0); uc != CURLUE_OK)
    return std::string(curl_url_strerror(uc));
  return std::nullopt;
}

bool valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 32 && c != '\t') || c == 127) return false;
  return true;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

// One multi handle, guarded by a mutex rather than a strand so that a request starts on the caller's thread and
// a ready socket is served on the reactor's thread, without extra hops. Completions are collected under the
// lock and delivered after it is released. Socket watches and the timer hold the engine weakly; transfers hold
// it strongly, so it lives until its last transfer completes.
class HttpClient::Engine : public std::enable_shared_from_this<Engine> {
 public:
  Engine(const HttpClientOptions& options) : options_(options), ex_(core::executor()), timer_(ex_) {
    std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    for (const auto& r : options_.resolve) resolve_ = curl_slist_append(resolve_, r.c_str());
  }

  ~Engine() {
    curl_slist_free_all(resolve_);
    for (auto& [_, w] : watches_) {
      w->closed = true;
      w->desc.release();
    }
    watches_.clear();
    for (CURL* e : idle_handles_) curl_easy_cleanup(e);
    curl_multi_cleanup(multi_);
  }

  template <class Handler>
  void start(HttpRequest request, Handler handler) {
    // Once the lock is released the transfer may complete on another thread and its caller drop the last
    // other reference to this engine, all before this function returns.
    auto self = shared_from_this();
    auto t = std::make_shared<Transfer>();
    t->request = std::move(request);
    auto work = asio::make_work_guard(asio::get_associated_executor(handler, ex_));
    auto slot = asio::get_associated_cancellation_slot(handler);
    t->complete = [h = std::move(handler), work = std::move(work)](HttpOutcome outcome, bool may_run_inline) mutable {
      auto ex = work.get_executor();
      auto resume = [h = std::move(h), outcome = std::move(outcome), work = std::move(work)]() mutable {
        asio::get_associated_cancellation_slot(h).clear();
        std::move(h)(std::move(outcome));
      };
      if (may_run_inline)
        asio::dispatch(ex, std::move(resume));
      else
        asio::post(ex, std::move(resume));
    };
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Transfer>(t), engine = weak_from_this()](asio::cancellation_type) {
        auto self = engine.lock();
        auto t = weak.lock();
        if (!self || !t) return;
        {
          std::lock_guard lock(self->mutex_);
          self->cancel(t);
        }
        self->deliver(false);
      });
    }
    {
      std::lock_guard lock(mutex_);
      add(t);
    }
    // Still inside the caller's initiation: nothing may resume a coroutine inline here.
    deliver(false);
  }

 private:
  struct Watch {
    Watch(const asio::any_io_executor& ex, int fd) : desc(ex, fd) {}
    asio::posix::stream_descriptor desc;
    int want = 0;
    bool waiting[2] = {false, false};
    bool closed = false;
  };

  // Called with the lock held: the outcome is delivered once the lock is released.
  void complete(const std::shared_ptr<Transfer>& t, HttpOutcome outcome) {
    t->finished = true;
    done_.emplace_back(t, std::move(outcome));
  }

  void fail(const std::shared_ptr<Transfer>& t, HttpError e) { complete(t, HttpOutcome(std::unexpect, std::move(e))); }

  void deliver(bool may_run_inline) {
    std::vector<std::pair<std::shared_ptr<Transfer>, HttpOutcome>> done;
    {
      std::lock_guard lock(mutex_);
      done.swap(done_);
    }
    for (auto& [t, outcome] : done) {
      auto keep = std::move(t->engine);  // the engine may go with its last transfer, after this loop
      t->complete(std::move(outcome), may_run_inline);
    }
  }

  void add(const std::shared_ptr<Transfer>& t) {
    HttpRequest& req = t->request;
    if (auto bad = url_error(req.url)) return fail(t, builder_error(std::move(*bad)));
    for (const auto& [name, value] : req.headers)
      if (!valid_header_value(value)) return fail(t, builder_error("failed to parse header value"));

    CURL* e = t->easy = take_handle();
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &open_cloexec_socket);
    // Redirects are followed; curl sends a custom "authorization" only to the host (and port) first asked.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
    // A proxy's answer to CONNECT is no answer to the request.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, options_.insecure ? 0L : 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, options_.insecure ? 0L : 2L);
    if (resolve_) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve_);
    if (options_.extra_ca_file || options_.extra_ca_pem) {
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &add_extra_ca);
      t->options = &options_;
      curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, t.get());
    }
    if (!options_.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, options_.user_agent.c_str());

    Headers headers = req.headers;
    for (const auto& h : options_.default_headers)
      if (!has_header(headers, h.first)) headers.push_back(h);
    const bool has_body = req.body || req.stream;
    if (req.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      if (req.method == "POST" || has_body) {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        if (req.stream) {
          curl_easy_setopt(e, CURLOPT_READFUNCTION, &on_read);
          curl_easy_setopt(e, CURLOPT_READDATA, t.get());
        } else {
          const std::string& body = req.body ? *req.body : t->response.body;  // empty
          curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
          curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
        }
      }
    }
    for (const auto& [name, value] : headers) {
      // "name;" is curl's way of sending a header with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      t->header_list = curl_slist_append(t->header_list, line.c_str());
    }
    if (req.method != "GET" && req.method != "HEAD" && (req.method == "POST" || has_body)) {
      // "name:" removes curl's own defaults for bodies: a form content type and "Expect: 100-continue".
      if (!has_header(headers, "content-type")) t->header_list = curl_slist_append(t->header_list, "Content-Type:");
      t->header_list = curl_slist_append(t->header_list, "Expect:");
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

    t->engine = shared_from_this();
    transfers_.emplace(e, t);
    // Start the transfer here rather than through the zero deadline curl sets while adding it.
    adding_ = true;
    curl_multi_add_handle(multi_, e);
    adding_ = false;
    action(CURL_SOCKET_TIMEOUT, 0);
  }

  // Easy handles are reused: a fresh one costs more than the request it carries.
  CURL* take_handle() {
    if (idle_handles_.empty()) return curl_easy_init();
    CURL* e = idle_handles_.back();
    idle_handles_.pop_back();
    return e;
  }
  void recycle(CURL* e) {
    if (idle_handles_.size() >= kIdleHandles) return curl_easy_cleanup(e);
    curl_easy_reset(e);
    idle_handles_.push_back(e);
  }

  void cancel(const std::shared_ptr<Transfer>& t) {
    if (t->finished) return;
    HttpError err;
    err.error.kind = core::HttpClientError::Kind::Request;
    err.error.url = standard_url(t->request.url);
    err.error.cause = "operation was cancelled";
    err.cancelled = true;
    if (t->easy && transfers_.erase(t->easy)) {
      // Removing a transfer in flight marks its connection unusable: curl closes it.
      curl_multi_remove_handle(multi_, t->easy);
      recycle(t->easy);
      t->easy = nullptr;
    }
    fail(t, std::move(err));
  }

  void finish(CURL* easy, CURLcode code) {
    auto it = transfers_.find(easy);
    if (it == transfers_.end()) return;
    auto t = it->second;
    transfers_.erase(it);
    curl_multi_remove_handle(multi_, easy);
    char* url = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
    std::string effective = standard_url(url ? url : t->request.url);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    const bool connect_failed = code != CURLE_OK && never_connected(easy, code);
    recycle(easy);
    t->easy = nullptr;
    if (code == CURLE_OK) {
      t->response.status = static_cast<uint16_t>(status);
      t->response.url = std::move(effective);
      return complete(t, HttpOutcome(std::move(t->response)));
    }
    HttpError err;
    err.error.url = effective;
    if (t->body_unstorable)
      err.error.cause = "out of memory while reading the response body";
    else if (!t->tls_setup_error.empty())
      err.error.cause = t->tls_setup_error;
    else
      err.error.cause = t->errbuf[0] ? std::string(t->errbuf) : std::string(curl_easy_strerror(code));
    err.timeout = code == CURLE_OPERATION_TIMEDOUT;
    err.connect = connect_failed;
    using Kind = core::HttpClientError::Kind;
    if (t->headers_done || t->body_unstorable) {
      // The answer had begun: the request succeeded and reading its body fails.
      err.error.kind = Kind::Body;
      t->response.url = std::move(effective);
      t->response.body_error = std::move(err);
      return complete(t, HttpOutcome(std::move(t->response)));
    }
    err.error.kind = code == CURLE_TOO_MANY_REDIRECTS ? Kind::Redirect
                     : code == CURLE_URL_MALFORMAT    ? Kind::Builder
                                                      : Kind::Request;
    fail(t, std::move(err));
  }

  // Lock held.
  void action(curl_socket_t fd, int flags) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, flags, &running);
    int pending = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &pending))
      if (m->msg == CURLMSG_DONE) finish(m->easy_handle, m->data.result);
  }

  // Lock held.
  void arm(const std::shared_ptr<Watch>& w) {
    static constexpr int kCurlFlag[2] = {CURL_POLL_IN, CURL_POLL_OUT};
    static constexpr short kPollFlag[2] = {POLLIN, POLLOUT};
    for (int dir = 0; dir < 2; ++dir) {
      if (!(w->want & kCurlFlag[dir])) continue;
      if (!w->waiting[dir]) {
        w->waiting[dir] = true;
        auto kind = dir == 0 ? asio::posix::stream_descriptor::wait_read : asio::posix::stream_descriptor::wait_write;
        w->desc.async_wait(kind, [w, dir, weak = weak_from_this()](asio::error_code ec) {
          auto self = weak.lock();
          if (!self) return;
          {
            std::lock_guard lock(self->mutex_);
            w->waiting[dir] = false;
            if (ec || w->closed) return;
            self->ready(w, dir);
          }
          self->deliver(true);
        });
      }
      // The reactor reports edges only: readiness left over from the last action would never wake the wait.
      pollfd p{w->desc.native_handle(), kPollFlag[dir], 0};
      if (::poll(&p, 1, 0) > 0 && p.revents) {
        asio::post(ex_, [w, dir, weak = weak_from_this()] {
          auto self = weak.lock();
          if (!self) return;
          {
            std::lock_guard lock(self->mutex_);
            if (w->closed) return;
            self->ready(w, dir);
          }
          self->deliver(true);
        });
      }
    }
  }

  // Lock held.
  void ready(const std::shared_ptr<Watch>& w, int dir) {
    action(w->desc.native_handle(), dir == 0 ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
    if (!w->closed) arm(w);
  }

  // Called by curl with the lock held.
  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<Engine*>(userp);
    auto it = self->watches_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it != self->watches_.end()) {
        it->second->closed = true;
        it->second->desc.release();
        self->watches_.erase(it);
      }
      return 0;
    }
    if (it == self->watches_.end()) it = self->watches_.emplace(fd, std::make_shared<Watch>(self->ex_, fd)).first;
    it->second->want = what;
    self->arm(it->second);
    return 0;
  }

  // curl moves its deadline at nearly every step. Re-arming the Asio timer each time would wake the reactor
  // for nothing, so the timer only moves earlier; firing early just re-arms it for the current deadline.
  // Called by curl with the lock held.
  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Engine*>(userp);
    if (timeout_ms < 0) {
      self->deadline_.reset();
    } else if (timeout_ms == 0) {
      self->deadline_.reset();
      if (!self->kick_pending_ && !self->adding_) {
        self->kick_pending_ = true;
        asio::post(self->ex_, [weak = self->weak_from_this()] {
          auto s = weak.lock();
          if (!s) return;
          {
            std::lock_guard lock(s->mutex_);
            s->kick_pending_ = false;
            s->action(CURL_SOCKET_TIMEOUT, 0);
          }
          s->deliver(true);
        });
      }
    } else {
      auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
      self->deadline_ = at;
      if (!self->timer_armed_ || at < self->timer_.expiry()) self->arm_timer(at);
    }
    return 0;
  }

  // Lock held.
  void arm_timer(std::chrono::steady_clock::time_point at) {
    timer_armed_ = true;
    timer_.expires_at(at);
    timer_.async_wait([weak = weak_from_this(), gen = ++timer_generation_](asio::error_code ec) {
      auto s = weak.lock();
      if (!s) return;
      {
        std::lock_guard lock(s->mutex_);
        if (gen != s->timer_generation_) return;  // replaced by an earlier deadline
        s->timer_armed_ = false;
        if (ec || !s->deadline_) return;
        if (*s->deadline_ <= std::chrono::steady_clock::now()) {
          s->deadline_.reset();
          s->action(CURL_SOCKET_TIMEOUT, 0);
        } else {
          s->arm_timer(*s->deadline_);
        }
      }
      s->deliver(true);
    });
  }

  HttpClientOptions options_;
  curl_slist* resolve_ = nullptr;
  asio::any_io_executor ex_;
  std::mutex mutex_;
  asio::steady_timer timer_;
  CURLM* multi_ = nullptr;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::vector<std::pair<std::shared_ptr<Transfer>, HttpOutcome>> done_;
  static constexpr size_t kIdleHandles = 16;
  std::vector<CURL*> idle_handles_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool timer_armed_ = false;
  bool kick_pending_ = false;
  bool adding_ = false;
  uint64_t timer_generation_ = 0;
};

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  if (!options_.extra_ca_file) {
    const char* env = std::getenv("SSL_CERT_FILE");
    if (env && *env) options_.extra_ca_file = env;
  }
}

HttpClient::~HttpClient() = default;

std::expected<std::shared_ptr<HttpClient::Engine>, std::string> HttpClient::engine() {
  std::lock_guard lock(engine_mutex_);
  if (!engine_) {
    if (auto unusable = libcurl_error()) return std::unexpected(std::move(*unusable));
    engine_ = std::make_shared<Engine>(options_);
  }
  return engine_;
}

asio::awaitable<HttpOutcome> HttpClient::send(HttpRequest request) {
  if (trace::enabled(kHttpClientTarget, trace::Level::Trace)) {
    // Header names only: values may hold credentials.
    std::string names;
    for (const auto& [name, _] : request.headers) names += (names.empty() ? "" : ",") + name;
    trace::event(kHttpClientTarget, trace::Level::Trace, "sending request",
                 {{"method", request.method}, {"url", without_password(request.url)}, {"headers", names}});
  }
  auto engine = this->engine();
  if (!engine) {
    HttpError error = builder_error(std::move(engine.error()));
    error.error.url = without_password(request.url);
    co_return HttpOutcome(std::unexpect, std::move(error));
  }
  // The local keeps the engine alive; the initiation holds a plain pointer, since g++ 12 may destroy
  // temporaries of a co_await expression twice.
  Engine* e = engine->get();
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(HttpOutcome)>(
      [e](auto handler, HttpRequest req) { e->start(std::move(req), std::move(handler)); }, asio::use_awaitable,
      std::move(request));
}

}  // namespace kavelo::net
