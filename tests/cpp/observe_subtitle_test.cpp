/*
 * Checks the subtitle helpers that shorten texts to at most 32 bytes. One helper cuts a single
 * text at a UTF-8 character boundary and adds "...". Others join lists with ", " and an overflow
 * marker, render items lazily, and pair left and right texts as "l = r". Each table-driven test
 * runs its cases under SCOPED_TRACE so a failure names its case, and the truncating tests also
 * check the 32-byte bound on every result. The last test checks how shuffle_path_parts finds a
 * "query=<uuid>/shuffle=<n>" label in a path and parses n as an unsigned 32-bit number.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kavelo/observe/subtitle.h"

namespace kavelo::observe {
namespace {

using Texts = std::vector<std::string>;
using subtitle::join_subtitle;
using subtitle::truncate_join;
using subtitle::truncate_subtitle;

// Builds n copies of c, used to reach byte lengths just around the 32-byte bound.
std::string repeat(char c, size_t n) { return std::string(n, c); }

struct CutCase {
  const char* what;
  std::string text;
  // std::nullopt means no subtitle at all, as for empty input.
  std::optional<std::string> want;
};

TEST(Subtitle, TruncateSubtitle) {
  const std::string two_byte = "\xc3\xa9";           // é
  const std::string four_byte = "\xf0\x9f\x98\x80";  // 😀
  // Over 32 bytes, 29 bytes are kept plus "..." (29 + 3 = 32), and the cut moves back to a
  // character start. With 28 'a', é takes bytes 29 and 30, so é is dropped; with 27 'a', é ends at
  // byte 29 and stays. Twenty é are 40 bytes; 14 of them fill 28 bytes, since a 15th would end at
  // byte 30.
  const CutCase cases[] = {
      {"empty", "", std::nullopt},
      {"short", "abc", "abc"},
      {"32 bytes", repeat('a', 32), repeat('a', 32)},
      {"33 bytes", repeat('a', 33), repeat('a', 29) + "..."},
      {"two-byte char across the cut", repeat('a', 28) + two_byte + "tail", repeat('a', 28) + "..."},
      {"two-byte char ending at the cut", repeat('a', 27) + two_byte + "tail", repeat('a', 27) + two_byte + "..."},
      {"four-byte char across the cut", repeat('a', 27) + four_byte + "tail", repeat('a', 27) + "..."},
      {"multi-byte only",
       [&] {
         std::string s;
         for (int i = 0; i < 20; ++i) s += two_byte;
         return s;
       }(),
       [&] {
         std::string s;
         for (int i = 0; i < 14; ++i) s += two_byte;
         return s + "...";
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = truncate_subtitle(c.text);
    EXPECT_EQ(got, c.want);
    // A non-empty result must fit the bound whatever the case.
    if (got) {
      EXPECT_LE(got->size(), 32u);
    }
  }
}

struct JoinCase {
  const char* what;
  Texts items;
  std::optional<std::string> want;
};

TEST(Subtitle, TruncateJoin) {
  // Items are joined with ", " and ", ..." ends the text when an item does not fit. The four col
  // names make 4 * 5 + 3 * 2 = 26 bytes; adding ", col_5" would give 33, so the marker follows
  // instead, for 31. An item can be dropped even though it fits by itself: 27 'x' plus ", y" is
  // only 30 bytes, yet the result is 27 'x' plus ", ..." (32). 10 'x' with 15 'y' makes exactly 27
  // and fits, while one more 'y' overflows. A 30-byte first item gets no marker at all, because 30
  // + 5 would exceed 32.
  const JoinCase cases[] = {
      {"empty list", {}, std::nullopt},
      {"only empty texts", {"", "", ""}, std::nullopt},
      {"one", {"a"}, "a"},
      {"two", {"a", "b"}, "a, b"},
      {"empty in the middle adds only the separator", {"a", "", "b"}, "a, , b"},
      {"leading empties are skipped", {"", "", "a", "b"}, "a, b"},
      {"five names overflow", {"col_1", "col_2", "col_3", "col_4", "col_5"}, "col_1, col_2, col_3, col_4, ..."},
      {"four names fit", {"col_1", "col_2", "col_3", "col_4"}, "col_1, col_2, col_3, col_4"},
      {"30-byte first item alone, no overflow marker", {repeat('x', 30), "b", "c"}, repeat('x', 30)},
      {"40-byte first item cut alone", {repeat('x', 40), "b"}, repeat('x', 29) + "..."},
      {"28-byte first item stands alone", {repeat('x', 28)}, repeat('x', 28)},
      {"27-byte first item then one more", {repeat('x', 27), "y"}, repeat('x', 27) + ", ..."},
      {"second item exactly fills", {repeat('x', 10), repeat('y', 15)}, repeat('x', 10) + ", " + repeat('y', 15)},
      {"second item one byte too long", {repeat('x', 10), repeat('y', 16)}, repeat('x', 10) + ", ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = truncate_join(c.items);
    EXPECT_EQ(got, c.want);
    if (got) {
      EXPECT_LE(got->size(), 32u);
    }
  }
}

TEST(Subtitle, LazyJoinRendersOnlyWhatItReaches) {
  const std::vector<int> items = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::vector<int> rendered;
  // The renderer records each index it is called with, so items past the overflow point are shown
  // never to be rendered. Items 1 to 4 make 26 bytes, item 5 is rendered and found not to fit, and
  // items 6 to 16 are never touched.
  auto got = subtitle::truncate_elements_lazy(items, [&](int i) {
    rendered.push_back(i);
    return "item" + std::to_string(i);
  });
  EXPECT_EQ(got, "item1, item2, item3, item4, ...");
  EXPECT_EQ(rendered, (std::vector<int>{1, 2, 3, 4, 5}));

  rendered.clear();
  // Item 1 renders to 29 'z' and item 2 would render to 30. Only item 1 is rendered, and it stands
  // alone without a marker, since 29 + 5 exceeds 32.
  got = subtitle::truncate_elements_lazy(items, [&](int i) {
    rendered.push_back(i);
    return repeat('z', 28 + static_cast<size_t>(i));
  });
  EXPECT_EQ(got, repeat('z', 29));  // cut on its own: 29 bytes fit
  EXPECT_EQ(rendered, (std::vector<int>{1}));
}

struct PairCase {
  const char* what;
  Texts left, right;
  std::optional<std::string> want;
};

TEST(Subtitle, JoinSubtitle) {
  // Pairs run up to the shorter list. A pair with equal sides shows one side, and a pair of two
  // empty texts is skipped. Three pairs of 11 bytes would need 11 + 2 + 11 + 2 + 11 = 37 bytes, so
  // two pairs (24) plus ", ..." give 29. A first pair too long on its own is cut like a single
  // text: 20 + 3 + 6 = 29 bytes, then "..." reaches 32.
  const PairCase cases[] = {
      {"both empty", {}, {}, std::nullopt},
      {"one empty", {"a"}, {}, std::nullopt},
      {"equal and different", {"a", "b"}, {"a", "c"}, "a, b = c"},
      {"extra left items ignored", {"a", "b", "z"}, {"a", "c"}, "a, b = c"},
      {"extra right items ignored", {"a"}, {"b", "c"}, "a = b"},
      {"pairs overflow", {"left_1", "left_2", "left_3"}, {"r1", "r2", "r3"}, "left_1 = r1, left_2 = r2, ..."},
      {"long first pair cut", {repeat('l', 20)}, {repeat('r', 20)}, repeat('l', 20) + " = " + repeat('r', 6) + "..."},
      {"empty equal texts skipped first", {"", "a"}, {"", "a"}, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(join_subtitle(c.left, c.right), c.want);
  }
}

struct ShuffleCase {
  const char* what;
  std::string path;
  std::optional<physical::ShufflePath> want;
};

TEST(Subtitle, ShufflePathParts) {
  const std::string u = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  // The label uses the first "/shuffle=" in the path together with the query part just before it.
  // The number may carry a leading '+' and zeros, must fit 32 bits (4294967295 fits, 4294967296
  // does not), and must end at '/' or at the end of the path. The query value must be a UUID in
  // hyphenated, simple, braced or urn form.
  const ShuffleCase cases[] = {
      {"plain", "s3://b/x/query=" + u + "/shuffle=3/part-0", physical::ShufflePath{"query=" + u + "/shuffle=3", 3}},
      {"at the end", "/tmp/query=" + u + "/shuffle=12", physical::ShufflePath{"query=" + u + "/shuffle=12", 12}},
      {"plus sign and zeros kept in the label", "/q/query=" + u + "/shuffle=+07/p",
       physical::ShufflePath{"query=" + u + "/shuffle=+07", 7}},
      {"largest number", "query=" + u + "/shuffle=4294967295",
       physical::ShufflePath{"query=" + u + "/shuffle=4294967295", 4294967295u}},
      {"first shuffle counts", "query=" + u + "/shuffle=1/query=" + u + "/shuffle=2",
       physical::ShufflePath{"query=" + u + "/shuffle=1", 1}},
      {"last query before it counts", "query=x/query=" + u + "/shuffle=5",
       physical::ShufflePath{"query=" + u + "/shuffle=5", 5}},
      {"simple uuid form", "query=67e5504410b1426f9247bb680e5fe0c8/shuffle=1",
       physical::ShufflePath{"query=67e5504410b1426f9247bb680e5fe0c8/shuffle=1", 1}},
      {"braced uuid form", "query={" + u + "}/shuffle=1", physical::ShufflePath{"query={" + u + "}/shuffle=1", 1}},
      {"urn uuid form", "query=urn:uuid:" + u + "/shuffle=1",
       physical::ShufflePath{"query=urn:uuid:" + u + "/shuffle=1", 1}},
      {"too large", "query=" + u + "/shuffle=4294967296", std::nullopt},
      {"empty shuffle", "query=" + u + "/shuffle=/x", std::nullopt},
      {"lone plus", "query=" + u + "/shuffle=+", std::nullopt},
      {"minus", "query=" + u + "/shuffle=-1", std::nullopt},
      {"other character", "query=" + u + "/shuffle=1a", std::nullopt},
      {"query is no uuid", "query=abc/shuffle=1", std::nullopt},
      {"no query", "/data/" + u + "/shuffle=1", std::nullopt},
      {"query only after the shuffle", "/shuffle=1/query=" + u, std::nullopt},
      {"no shuffle", "/data/query=" + u + "/part-0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(physical::shuffle_path_parts(c.path), c.want);
  }
}

}  // namespace
}  // namespace kavelo::observe
