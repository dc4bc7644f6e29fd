// ClientOptions and TLSOptions: endpoint descriptions validated when a value is given (constructor or property
// write). A failed write leaves the object as it was.
#include "kavelo/python/errors.h"
#include "kavelo/python/registry.h"
#include "kavelo/python/scheduler_py.h"
#include "kavelo/scheduler/endpoint_options.h"

namespace kavelo::python {
namespace {

using scheduler::ClientOptions;
using scheduler::TlsOptions;

// Raises ValueError with the parser's own message, then adds the note for param. noted's result is
// handed back so callers can return it directly as their failure value.
bool value_error(const std::string& text, const char* param) {
  raise_text(PyExc_ValueError, text);
  return noted(param);
}

// ---- TLSOptions

constexpr Param kTlsParams[] = {{"ca_cert", false, true}, {"insecure", false, true}};
constexpr Signature kTlsSig{"TLSOptions", kTlsParams};

// An omitted value (null) or None clears the certificate; anything else must convert through
// arg_bytes. out is written only on success, so a failed read leaves it unchanged.
bool read_ca_cert(PyObject* value, std::optional<std::string>& out) {
  if (value == nullptr || value == Py_None) {
    out.reset();
    return true;
  }
  std::string pem;
  if (!arg_bytes(kTlsSig, "ca_cert", value, pem)) return false;
  out = std::move(pem);
  return true;
}

// parse_args fills v in kTlsParams order with null for an omitted argument, so insecure keeps the
// TlsOptions default unless given. Everything is built in a local first, so any failure returns
// null and creates no instance.
PyObject* tls_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* v[2];
  if (!parse_args(kTlsSig, args, kwargs, v)) return nullptr;
  TlsOptions o;
  if (!read_ca_cert(v[0], o.ca_cert)) return nullptr;
  if (v[1] && !arg_bool(kTlsSig, "insecure", v[1], o.insecure)) return nullptr;
  return box(reinterpret_cast<PyObject*>(type), std::move(o));
}

// Assumes self is a TLSOptions instance, which holds because these getters are registered only on
// that class.
TlsOptions& tls_of(PyObject* self) { return *reinterpret_cast<Boxed<TlsOptions>*>(self)->value; }

// Python calls a setter with a null value on del. This sets AttributeError and returns true so the
// setter returns -1. Assigning None is a separate case that clears ca_cert.
bool refuse_delete(PyObject* value) {
  if (value) return false;
  PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
  return true;
}

// Each read returns a new bytes object copied from the stored PEM text.
PyObject* tls_get_ca_cert(PyObject* self, void*) {
  const auto& ca = tls_of(self).ca_cert;
  if (!ca) Py_RETURN_NONE;
  return PyBytes_FromStringAndSize(ca->data(), static_cast<Py_ssize_t>(ca->size()));
}
// Converts into a local first, so a failed conversion leaves the stored certificate as it was.
int tls_set_ca_cert(PyObject* self, PyObject* value, void*) {
  if (refuse_delete(value)) return -1;
  std::optional<std::string> ca;
  if (!read_ca_cert(value, ca)) return -1;
  tls_of(self).ca_cert = std::move(ca);
  return 0;
}
PyObject* tls_get_insecure(PyObject* self, void*) { return PyBool_FromLong(tls_of(self).insecure); }
int tls_set_insecure(PyObject* self, PyObject* value, void*) {
  if (refuse_delete(value)) return -1;
  bool v;
  if (!arg_bool(kTlsSig, "insecure", value, v)) return -1;
  tls_of(self).insecure = v;
  return 0;
}

PyGetSetDef kTlsGetters[] = {{"ca_cert", tls_get_ca_cert, tls_set_ca_cert, nullptr, nullptr},
                             {"insecure", tls_get_insecure, tls_set_insecure, nullptr, nullptr},
                             {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---- ClientOptions

constexpr Param kOptionsParams[] = {
    {"uri"}, {"domain_name", false, true}, {"extra_headers", false, true}, {"tls_options", false, true}};
constexpr Signature kOptionsSig{"ClientOptions", kOptionsParams};

// uri has no None case. The text goes through scheduler::parse_uri, and a parse failure becomes a
// ValueError with the parser's message, noted with 'uri'.
bool read_uri(PyObject* value, scheduler::ParsedUri& out) {
  std::string text;
  if (!arg_text(kOptionsSig, "uri", value, text)) return false;
  auto uri = scheduler::parse_uri(text);
  if (!uri) return value_error(uri.error(), "uri");
  out = std::move(*uri);
  return true;
}

// A null or None value leaves text empty, which clears the stored name. Otherwise the text must
// pass scheduler::parse_domain_name, whose result is what gets stored.
bool read_domain(PyObject* value, std::optional<std::string>& out) {
  std::optional<std::string> text;
  if (!arg_opt_text(kOptionsSig, "domain_name", value, text)) return false;
  if (!text) {
    out.reset();
    return true;
  }
  auto name = scheduler::parse_domain_name(*text);
  if (!name) return value_error(name.error(), "domain_name");
  out = std::move(*name);
  return true;
}

// None or an omitted value clears the headers. Otherwise the value must be a dict whose keys and
// values all convert as text. The pairs are validated together by scheduler::parse_headers, so
// nothing is stored unless every pair converts and the whole set parses.
bool read_headers(PyObject* value, std::optional<scheduler::ParsedHeaders>& out) {
  const char* param = "extra_headers";
  if (value == nullptr || value == Py_None) {
    out.reset();
    return true;
  }
  // The comma expression raises the TypeError first, then returns noted's result.
  if (!PyDict_Check(value)) return argument_type_error(kOptionsSig, param, "dict", value), noted(param);
  std::vector<std::pair<std::string, std::string>> pairs;
  PyObject *key, *item;
  Py_ssize_t pos = 0;
  while (PyDict_Next(value, &pos, &key, &item)) {
    // The pair is appended before conversion; on failure the vector, including the half-filled
    // pair, is simply discarded.
    auto& [k, v] = pairs.emplace_back();
    if (!arg_text(kOptionsSig, param, key, k) || !arg_text(kOptionsSig, param, item, v)) return false;
  }
  auto headers = scheduler::parse_headers(pairs);
  if (!headers) return value_error(headers.error(), param);
  out = std::move(*headers);
  return true;
}

// Accepts a TLSOptions or subclass instance and copies its value, so later changes to that Python
// object do not reach these options.
bool read_tls(PyObject* value, std::optional<TlsOptions>& out) {
  if (value == nullptr || value == Py_None) {
    out.reset();
    return true;
  }
  const auto* tls = unbox<TlsOptions>(classes::TLSOptions(), value);
  if (!tls) {
    // unbox sets no exception on a type mismatch, but creating the TLSOptions class may have
    // failed and left one. That exception is kept rather than replaced by a TypeError.
    if (!PyErr_Occurred()) argument_type_error(kOptionsSig, "tls_options", "TLSOptions", value);
    return noted("tls_options");
  }
  out = *tls;
  return true;
}

// The readers run left to right and stop at the first failure, so a bad uri is reported first. No
// object is created unless all four pass.
PyObject* options_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* v[4];
  if (!parse_args(kOptionsSig, args, kwargs, v)) return nullptr;
  ClientOptions o;
  if (!read_uri(v[0], o.uri) || !read_domain(v[1], o.domain_name) || !read_headers(v[2], o.extra_headers) ||
      !read_tls(v[3], o.tls_options))
    return nullptr;
  return box(reinterpret_cast<PyObject*>(type), std::move(o));
}

ClientOptions& options_of(PyObject* self) { return *reinterpret_cast<Boxed<ClientOptions>*>(self)->value; }

// Rebuilds the text from the parsed URI with to_string on every read, rather than returning a
// stored copy of the input.
PyObject* get_uri(PyObject* self, void*) { return records::str(options_of(self).uri.to_string()); }
int set_uri(PyObject* self, PyObject* value, void*) {
  if (refuse_delete(value)) return -1;
  scheduler::ParsedUri uri;
  if (!read_uri(value, uri)) return -1;
  options_of(self).uri = std::move(uri);
  return 0;
}
PyObject* get_domain(PyObject* self, void*) { return records::to_py(options_of(self).domain_name); }
int set_domain(PyObject* self, PyObject* value, void*) {
  if (refuse_delete(value)) return -1;
  std::optional<std::string> name;
  if (!read_domain(value, name)) return -1;
  options_of(self).domain_name = std::move(name);
  return 0;
}
// Values outside tab and visible ASCII stay stored and are sent, but are not shown.
PyObject* get_headers(PyObject* self, void*) {
  const auto& headers = options_of(self).extra_headers;
  if (!headers) Py_RETURN_NONE;
  // Ref owns the dict, so an early return on a failed conversion or insert frees it.
  Ref dict(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [name, value] : *headers) {
    // Bytes are compared as unsigned. A value containing DEL (0x7F) or any byte from 0x80 up, such
    // as UTF-8 encoded text, drops that whole header from the dict, while 'a<TAB>b' is kept.
    if (!std::all_of(value.begin(), value.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7F); }))
      continue;
    Ref k(records::str(name));
    Ref v(records::str(value));
    if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return nullptr;
  }
  return dict.release();
}
// Validated into a local, so a rejected dict keeps the previous headers.
int set_headers(PyObject* self, PyObject* value, void*) {
  if (refuse_delete(value)) return -1;
  std::optional<scheduler::ParsedHeaders> headers;
  if (!read_headers(value, headers)) return -1;
  options_of(self).extra_headers = std::move(headers);
  return 0;
}
// Each read returns a new TLSOptions holding a copy of the stored value. Setting an attribute on
// the returned object therefore does not change these options; assign tls_options again instead.
PyObject* get_tls(PyObject* self, void*) {
  const auto& tls = options_of(self).tls_options;
  if (!tls) Py_RETURN_NONE;
  return box(classes::TLSOptions(), *tls);
}
int set_tls(PyObject* self, PyObject* value, void*) {
  if (refuse_delete(value)) return -1;
  std::optional<TlsOptions> tls;
  if (!read_tls(value, tls)) return -1;
  options_of(self).tls_options = std::move(tls);
  return 0;
}

PyGetSetDef kOptionsGetters[] = {{"uri", get_uri, set_uri, nullptr, nullptr},
                                 {"domain_name", get_domain, set_domain, nullptr, nullptr},
                                 {"extra_headers", get_headers, set_headers, nullptr, nullptr},
                                 {"tls_options", get_tls, set_tls, nullptr, nullptr},
                                 {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Every option class gets the same basic size, since Boxed holds only a pointer whatever T is.
// Without Py_TPFLAGS_BASETYPE the classes cannot be subclassed. The doc text's 'signature\n--\n\n'
// form is the CPython convention that supplies __text_signature__.
PyObject* make_options_class(const char* name, const char* doc, void (*dealloc)(PyObject*), newfunc tp_new,
                             PyGetSetDef* getters) {
  PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
                         {Py_tp_doc, const_cast<char*>(doc)},
                         {Py_tp_new, reinterpret_cast<void*>(tp_new)},
                         {Py_tp_getset, getters},
                         {0, nullptr}};
  PyType_Spec spec{name, sizeof(Boxed<char>), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
  return make_class(&spec);
}

}  // namespace

// An error already set by class creation is kept as is; otherwise a mismatch raises TypeError and
// adds the note. The returned pointer is owned by obj and stays valid only while obj is alive.
const ClientOptions* client_options_of(const Signature& sig, const char* param, PyObject* obj) {
  auto* o = unbox<ClientOptions>(classes::ClientOptions(), obj);
  if (!o && !PyErr_Occurred()) argument_type_error(sig, param, "ClientOptions", obj), noted(param);
  return o;
}

namespace classes {

PyObject* TLSOptions() {
  static OnceObject cell;
  return cell.get([] {
    return make_options_class("builtins.TLSOptions", "TLSOptions(*, ca_cert=None, insecure=False)\n--\n\n",
                              boxed_dealloc<TlsOptions>, tls_new, kTlsGetters);
  });
}

PyObject* ClientOptions() {
  static OnceObject cell;
  return cell.get([] {
    return make_options_class("builtins.ClientOptions",
                              "ClientOptions(uri, *, domain_name=None, extra_headers=None, tls_options=None)\n--\n\n",
                              boxed_dealloc<scheduler::ClientOptions>, options_new, kOptionsGetters);
  });
}

}  // namespace classes
}  // namespace kavelo::python
