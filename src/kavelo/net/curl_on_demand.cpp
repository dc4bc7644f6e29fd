// The libcurl entry points the client calls, bound to libcurl when the first of them is called rather than when the
// module is loaded. libcurl and what it pulls in (a second TLS stack, LDAP, Kerberos, SSH, IDN, ...) are some thirty
// shared libraries whose loading and relocation cost every start of the interpreter or the command line a few
// milliseconds, also when no HTTP request is ever made.
//
// Each function below has libcurl's own name and prototype (checked against <curl/curl.h>) and forwards to the
// function of that name in libcurl, which is opened once, privately (RTLD_LOCAL). The module is linked with
// --as-needed, so with every entry point defined here it no longer names libcurl at all.
// A libcurl that cannot be opened (a broken installation) fails the request that needed it: the HTTP client asks
// net::libcurl_error() before it calls any of these, and a failed attempt is not kept, so the next request tries
// again.

#include <curl/curl.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "kavelo/net/http.h"

// Every libcurl function the client calls. A new one needs its name here and its forwarder below; without them the
// module would name libcurl again and load it at import, which the import test notices.
#define KAVELO_CURL_FUNCTIONS(X) \
  X(curl_global_init)            \
  X(curl_free)                   \
  X(curl_easy_init)              \
  X(curl_easy_setopt)            \
  X(curl_easy_getinfo)           \
  X(curl_easy_reset)             \
  X(curl_easy_cleanup)           \
  X(curl_easy_strerror)          \
  X(curl_slist_append)           \
  X(curl_slist_free_all)         \
  X(curl_multi_init)             \
  X(curl_multi_setopt)           \
  X(curl_multi_add_handle)       \
  X(curl_multi_remove_handle)    \
  X(curl_multi_socket_action)    \
  X(curl_multi_info_read)        \
  X(curl_multi_cleanup)          \
  X(curl_url)                    \
  X(curl_url_set)                \
  X(curl_url_get)                \
  X(curl_url_cleanup)            \
  X(curl_url_strerror)

namespace {

// The shared object the build linked against: libcurl's ABI name, unchanged since 7.16.
constexpr const char kLibcurl[] = "libcurl.so.4";

struct Libcurl {
#define KAVELO_CURL_SLOT(name) decltype(&::name) name = nullptr;
  KAVELO_CURL_FUNCTIONS(KAVELO_CURL_SLOT)
#undef KAVELO_CURL_SLOT
};

std::string loader_text(const char* what) {
  return std::string("cannot use ") + kLibcurl + ": " + (what ? what : "unknown error");
}

std::mutex load_mutex;
std::atomic<const Libcurl*> loaded{nullptr};

// The bound entry points, or null with the loader's text in `error`.
const Libcurl* try_load(std::string& error) {
  if (const auto* l = loaded.load(std::memory_order_acquire)) return l;
  std::lock_guard lock(load_mutex);
  if (const auto* l = loaded.load(std::memory_order_relaxed)) return l;
  void* library = ::dlopen(kLibcurl, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    error = loader_text(::dlerror());
    return nullptr;
  }
  Libcurl bound;
  bool complete = true;
  auto bind = [&](const char* name, auto& slot) {
    if (!complete) return;
    void* symbol = ::dlsym(library, name);
    if (!symbol) {
      error = loader_text(::dlerror());
      complete = false;
      return;
    }
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol);
  };
#define KAVELO_CURL_BIND(name) bind(#name, bound.name);
  KAVELO_CURL_FUNCTIONS(KAVELO_CURL_BIND)
#undef KAVELO_CURL_BIND
  if (!complete) {
    ::dlclose(library);
    return nullptr;
  }
  const auto* l = new Libcurl(bound);  // kept for the process, like the library
  loaded.store(l, std::memory_order_release);
  return l;
}

// Only a caller that skipped net::libcurl_error() can find libcurl missing here; there is no error to return.
const Libcurl& libcurl() {
  std::string error;
  if (const auto* l = try_load(error)) return *l;
  std::fprintf(stderr, "kavelo_cloud: %s\n", error.c_str());
  std::fflush(stderr);
  std::abort();
}

// Passes on the one argument after an easy or multi option, read with the type its number range gives it, as
// libcurl itself reads it.
template <typename Code, typename Handle, typename Option>
Code set_option(Code (*set)(Handle*, Option, ...), Handle* handle, Option option, va_list args) {
  using AnyFunction = void (*)();
  if (option < CURLOPTTYPE_OBJECTPOINT) return set(handle, option, va_arg(args, long));
  if (option < CURLOPTTYPE_FUNCTIONPOINT) return set(handle, option, va_arg(args, void*));
  if (option < CURLOPTTYPE_OFF_T) return set(handle, option, va_arg(args, AnyFunction));
  if (option < CURLOPTTYPE_BLOB) return set(handle, option, va_arg(args, curl_off_t));
  return set(handle, option, va_arg(args, void*));
}

}  // namespace

std::optional<std::string> kavelo::net::libcurl_error() {
  std::string error;
  if (try_load(error)) return std::nullopt;
  return error;
}

// libcurl's prototypes end their fixed parameters with an enum, which clang flags for va_start. va_start only needs
// that parameter's position, as in libcurl's own definitions of these functions.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif

extern "C" {

CURLcode curl_global_init(long flags) { return libcurl().curl_global_init(flags); }
void curl_free(void* p) { libcurl().curl_free(p); }

CURL* curl_easy_init() { return libcurl().curl_easy_init(); }

CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  va_list args;
  va_start(args, option);
  CURLcode code = set_option(libcurl().curl_easy_setopt, curl, option, args);
  va_end(args);
  return code;
}

// Every piece of information is written through the one pointer given.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  va_list args;
  va_start(args, info);
  CURLcode code = libcurl().curl_easy_getinfo(curl, info, va_arg(args, void*));
  va_end(args);
  return code;
}

void curl_easy_reset(CURL* curl) { libcurl().curl_easy_reset(curl); }
void curl_easy_cleanup(CURL* curl) { libcurl().curl_easy_cleanup(curl); }
const char* curl_easy_strerror(CURLcode code) { return libcurl().curl_easy_strerror(code); }

curl_slist* curl_slist_append(curl_slist* list, const char* text) { return libcurl().curl_slist_append(list, text); }
void curl_slist_free_all(curl_slist* list) { libcurl().curl_slist_free_all(list); }

CURLM* curl_multi_init() { return libcurl().curl_multi_init(); }

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  va_list args;
  va_start(args, option);
  CURLMcode code = set_option(libcurl().curl_multi_setopt, multi, option, args);
  va_end(args);
  return code;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) { return libcurl().curl_multi_add_handle(multi, easy); }
CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) { return libcurl().curl_multi_remove_handle(multi, easy); }
CURLMcode curl_multi_socket_action(CURLM* multi, curl_socket_t socket, int events, int* running) {
  return libcurl().curl_multi_socket_action(multi, socket, events, running);
}
CURLMsg* curl_multi_info_read(CURLM* multi, int* pending) { return libcurl().curl_multi_info_read(multi, pending); }
CURLMcode curl_multi_cleanup(CURLM* multi) { return libcurl().curl_multi_cleanup(multi); }

CURLU* curl_url() { return libcurl().curl_url(); }
CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* text, unsigned int flags) {
  return libcurl().curl_url_set(url, part, text, flags);
}
CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** text, unsigned int flags) {
  return libcurl().curl_url_get(url, part, text, flags);
}
void curl_url_cleanup(CURLU* url) { libcurl().curl_url_cleanup(url); }
const char* curl_url_strerror(CURLUcode code) { return libcurl().curl_url_strerror(code); }

}  // extern "C"

#if defined(__clang__)
#pragma clang diagnostic pop
#endif
