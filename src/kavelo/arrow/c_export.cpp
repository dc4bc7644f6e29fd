/*
 * Exports decoded schemas, batches and batch sources through the Arrow C data and C stream
 * interfaces. fill_schema and fill_array build each node recursively. The strings, child structs
 * and pointer arrays that a C struct points into are kept in a heap private block. The node's
 * release callback first releases the children and the dictionary that are still live, then
 * deletes that block. An exported array holds a shared_ptr to its ArrayData, so the decoded
 * buffers outlive the source until the consumer releases the array. The stream wraps a BatchSource
 * and turns each next() result into a batch, an end marker or EIO with a stored message.
 */
#include "kavelo/arrow/c_export.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace kavelo::arrow {
namespace {

// Builds the C interface metadata layout: an int32 pair count, then a length-prefixed key and
// value for each pair, with integers in native byte order. No metadata gives an empty string,
// which is exported as a null pointer.
std::string encode_metadata(const KeyValues& kvs) {
  std::string out;
  if (kvs.empty()) return out;
  auto put = [&out](int32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  put(static_cast<int32_t>(kvs.size()));
  for (const auto& [k, v] : kvs) {
    put(static_cast<int32_t>(k.size()));
    out += k;
    put(static_cast<int32_t>(v.size()));
    out += v;
  }
  return out;
}

struct SchemaPrivate {
  std::string format, name, metadata;
  std::vector<ArrowSchema> children;
  std::vector<ArrowSchema*> child_ptrs;
  ArrowSchema dictionary{};
};

void release_schema(ArrowSchema* s) {
  if (!s || !s->release) return;
  auto* p = static_cast<SchemaPrivate*>(s->private_data);
  // A consumer that moved a child out has cleared its release pointer, so only children still
  // owned here are released.
  for (auto& c : p->children)
    if (c.release) c.release(&c);
  if (p->dictionary.release) p->dictionary.release(&p->dictionary);
  delete p;
  s->release = nullptr;
}

void fill_schema(ArrowSchema* out, std::string format, const std::string& name, const KeyValues& metadata,
                 int64_t flags, const std::vector<Field>& children, const Field* dictionary_values) {
  auto* p = new SchemaPrivate;
  p->format = std::move(format);
  p->name = name;
  p->metadata = encode_metadata(metadata);
  // The children vector is sized before any child is filled and never grows afterwards, so the
  // addresses stored in child_ptrs stay valid.
  p->children.resize(children.size());
  for (size_t i = 0; i < children.size(); ++i) {
    const Field& c = children[i];
    int64_t f = c.nullable ? ARROW_FLAG_NULLABLE : 0;
    if (c.type.id == TypeId::Map && c.type.keys_sorted && !c.dictionary) f |= ARROW_FLAG_MAP_KEYS_SORTED;
    // A dictionary-encoded child takes its index type as its format. The field itself is passed on
    // as dictionary_values, so its value type is described by the nested dictionary schema.
    if (c.dictionary) {
      if (c.dictionary->ordered) f |= ARROW_FLAG_DICTIONARY_ORDERED;
      fill_schema(&p->children[i], format_string(c.dictionary->index), c.name, c.metadata, f, {}, &c);
    } else {
      fill_schema(&p->children[i], format_string(c.type), c.name, c.metadata, f, c.children, nullptr);
    }
    p->child_ptrs.push_back(&p->children[i]);
  }
  *out = ArrowSchema{};
  out->format = p->format.c_str();
  out->name = p->name.c_str();
  out->metadata = p->metadata.empty() ? nullptr : p->metadata.data();
  out->flags = flags;
  out->n_children = static_cast<int64_t>(children.size());
  out->children = p->child_ptrs.data();
  if (dictionary_values) {
    const Field& v = *dictionary_values;
    // Dictionary values are always flagged nullable. Only the map keys-sorted flag is carried over
    // from the value type.
    int64_t f = v.type.id == TypeId::Map && v.type.keys_sorted ? ARROW_FLAG_MAP_KEYS_SORTED : 0;
    // Values of a nested dictionary-encoded field carry their own encoding in their children.
    fill_schema(&p->dictionary, format_string(v.type), "", {}, f | ARROW_FLAG_NULLABLE, v.children, nullptr);
    out->dictionary = &p->dictionary;
  }
  out->release = release_schema;
  out->private_data = p;
}

struct ArrayPrivate {
  std::shared_ptr<const ArrayData> data;
  std::vector<const void*> buffers;
  std::vector<ArrowArray> children;
  std::vector<ArrowArray*> child_ptrs;
  ArrowArray dictionary{};
};

void release_array(ArrowArray* a) {
  if (!a || !a->release) return;
  auto* p = static_cast<ArrayPrivate*>(a->private_data);
  for (auto& c : p->children)
    if (c.release) c.release(&c);
  if (p->dictionary.release) p->dictionary.release(&p->dictionary);
  delete p;
  a->release = nullptr;
}

void fill_array(ArrowArray* out, std::shared_ptr<const ArrayData> data) {
  auto* p = new ArrayPrivate;
  p->data = std::move(data);
  const ArrayData& d = *p->data;
  // Buffer pointers follow the ArrayData's own order. An absent buffer, such as a missing validity
  // bitmap, stays a null pointer.
  for (const auto& b : d.buffers) p->buffers.push_back(b.data);
  p->children.resize(d.children.size());
  for (size_t i = 0; i < d.children.size(); ++i) {
    fill_array(&p->children[i], d.children[i]);
    p->child_ptrs.push_back(&p->children[i]);
  }
  *out = ArrowArray{};
  out->length = d.length;
  out->null_count = d.null_count;
  out->offset = d.offset;
  out->n_buffers = static_cast<int64_t>(p->buffers.size());
  out->n_children = static_cast<int64_t>(p->children.size());
  out->buffers = p->buffers.data();
  out->children = p->child_ptrs.data();
  if (d.dictionary) {
    fill_array(&p->dictionary, d.dictionary);
    out->dictionary = &p->dictionary;
  }
  out->release = release_array;
  out->private_data = p;
}

struct StreamPrivate {
  std::unique_ptr<BatchSource> source;
  std::string last_error;
};

int stream_get_schema(ArrowArrayStream* s, ArrowSchema* out) {
  auto* p = static_cast<StreamPrivate*>(s->private_data);
  // Every call exports a fresh schema that the caller owns and must release.
  export_schema(*p->source->schema(), out);
  return 0;
}

int stream_get_next(ArrowArrayStream* s, ArrowArray* out) {
  auto* p = static_cast<StreamPrivate*>(s->private_data);
  auto item = p->source->next();
  if (!item) {
    // A C string ends at its first NUL: a NUL of the text (a server's message may hold one) is shown as U+FFFD,
    // as a consumer shows bytes that are not UTF-8, so that the rest of the text is not lost.
    p->last_error.clear();
    for (char c : item.error()) {
      if (c == '\0')
        p->last_error += "\xEF\xBF\xBD";
      else
        p->last_error += c;
    }
    // EIO signals failure; the consumer then reads the stored text through get_last_error.
    return EIO;
  }
  // A zeroed ArrowArray has a null release pointer, which the stream interface reads as the end.
  if (!*item) {
    *out = ArrowArray{};  // released: the end of the stream
    return 0;
  }
  export_batch(**item, out);
  return 0;
}

const char* stream_last_error(ArrowArrayStream* s) {
  auto* p = static_cast<StreamPrivate*>(s->private_data);
  return p->last_error.empty() ? nullptr : p->last_error.c_str();
}

void stream_release(ArrowArrayStream* s) {
  if (!s || !s->release) return;
  // Arrays already exported hold their own references to their data, so they stay usable after the
  // stream and its source are destroyed.
  delete static_cast<StreamPrivate*>(s->private_data);
  s->release = nullptr;
}

}  // namespace

void export_schema(const Schema& schema, ArrowSchema* out) {
  // A schema becomes an unnamed struct ("+s") with no flags and the fields as its children.
  fill_schema(out, "+s", "", schema.metadata, 0, schema.fields, nullptr);
}

void export_batch(const RecordBatch& batch, ArrowArray* out) { fill_array(out, batch.data); }

void export_stream(std::unique_ptr<BatchSource> source, ArrowArrayStream* out) {
  auto* p = new StreamPrivate{std::move(source), {}};
  out->get_schema = stream_get_schema;
  out->get_next = stream_get_next;
  out->get_last_error = stream_last_error;
  out->release = stream_release;
  out->private_data = p;
}

}  // namespace kavelo::arrow
