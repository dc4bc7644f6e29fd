// Temporaries that share a full expression with co_await, for scripts/check-coawait: every line marked
// `flagged` must be reported and no other. Compiled by the check only, never linked.
#include <coroutine>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// A minimal awaitable coroutine type that never suspends and resumes with 1; it only has to
// compile for the check.
struct Task {
  struct promise_type {
    Task get_return_object() { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() {}
  };
  bool await_ready() { return true; }
  void await_suspend(std::coroutine_handle<>) {}
  int await_resume() { return 1; }
};

// Record and Outer hold a std::string, so their temporaries have non-trivial destructors; Plain
// holds only scalars.
struct Record {
  std::string s;
  int n = 0;
};
struct Outer {
  Record inner;
  std::vector<int> v;
};
struct Plain {
  int a = 0;
  double b = 0;
};
class Made {
 public:
  explicit Made(int n) : s_(std::to_string(n)) {}
  std::string s_;
};

// These are declared but never defined, because the file is compiled and never linked.
Task take(Record r);
Task take_ref(const Record& r);
Task take_outer(Outer o);
Task take_plain(Plain p);
Task take_made(Made m);
Task take_text(std::string s);
Task take_text_ref(const std::string& s);
Task take_fn(std::function<int()> fn);
template <class F>
Task take_callable(F f) {
  f();
  co_return;
}
Task number();
Record make_record();
int size_of(const Record& r);

// Each flagged line places a temporary with a destructor in the same full expression as co_await,
// whether built directly, captured by a lambda, held by a std::function or chosen by a
// conditional.
Task shapes(bool flag, std::string text, Record named) {
  co_await take(Record{"braced"});                            // flagged
  co_await take(Record("parenthesised", 1));                  // flagged
  co_await take({});                                          // flagged
  co_await take_outer(Outer{Record{"nested"}, {1, 2}});       // flagged
  co_await take_ref(Record{"bound to const&"});               // flagged
  co_await take(Record{.s = "designated", .n = 2});           // flagged
  co_await take_callable([text] { return text.size(); });     // flagged
  co_await take_callable([t = text + "!"] { return t.size(); });  // flagged
  co_await take_fn([text] { return int(text.size()); });      // flagged
  co_await take_fn([t = std::string("x")] { return int(t.size()); });  // flagged
  co_await take_text(flag ? std::string("then") : text);      // flagged
  co_await take_text(flag ? text : std::string("else"));      // flagged
  int n = Record{}.n + co_await number();                     // flagged
  (void)n;

  // None of the lines from here down may be reported.
  co_await take_made(Made{3});
  co_await take(make_record());
  co_await take(std::move(named));
  co_await take_text(std::string("constructed"));
  co_await take_text_ref(text + "call");
  co_await take_plain(Plain{1, 2.0});
  co_await take_callable([&text] { return text.size(); });
  co_await take_callable([n = 3] { return n; });
  // Its statement contains no co_await, so the temporary is not shared with a suspension point.
  int m = size_of(Record{"no co_await in this statement"});
  (void)m;
  Record local{"named first"};
  co_await take(std::move(local));
  // The co_await belongs to the lambda's own body, not to shapes.
  auto later = [] -> Task { co_await number(); };
  take(Record{"outside the coroutine's full expressions"});
  // The temporary is inside the lambda body, not in the coroutine's full expression.
  co_await take_callable([] { return Record{"inside a lambda body"}.n; });
}

Task not_a_coroutine_caller() {
  co_await number();
  // The temporary sits in a statement of its own, apart from the co_await above.
  take(Record{"in its own statement"});
}
