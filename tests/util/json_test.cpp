/*
 * Checks the JSON layer in three parts: writing text that may hold invalid UTF-8, parsing
 * untrusted text into a result instead of an exception, and reading typed members from an object.
 * The writer and parser tests compare against a reference, either the UTF-8 repair function or the
 * nlohmann library itself, over random input from fixed seeds. The depth tests build their input
 * from the limit constant, so they follow it if it changes. The reader tests share one small
 * document that a fixture parses anew for each test.
 */
#include "util/json.h"

#include <random>
#include <tuple>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/utf8.h"

namespace tarnwick::util::json {
namespace {

using namespace std::string_literals;

const std::string kFffd = "\xEF\xBF\xBD";

TEST(JsonDump, InvalidBytesBecomeReplacementCharactersInValuesAndKeys) {
  const std::string bad = "ok \xFF\xFE then \xE2\x82 cut";
  // FF and FE can never start a character, so each becomes one replacement, while E2 82 is a
  // single cut character and becomes one, not two.
  const std::string fixed = "ok " + kFffd + kFffd + " then " + kFffd + " cut";

  nlohmann::json plain = {{"out", bad}};
  // The same bytes also serve as a key, since keys take the same path into the text and would make
  // the output just as invalid.
  plain[bad] = 1;
  nlohmann::ordered_json ordered;
  ordered["out"] = bad;
  ordered[bad] = 1;

  std::string a, b;
  ASSERT_NO_THROW(a = dump(plain));
  ASSERT_NO_THROW(b = dump(ordered, 2));
  for (const auto& text : {a, b}) {
    ASSERT_TRUE(utf8::is_valid(text)) << text;
    auto back = parse(text);
    ASSERT_TRUE(back) << back.error().one_line();
    EXPECT_EQ((*back)["out"], fixed);
    EXPECT_EQ((*back)[fixed], 1);
  }
  EXPECT_NE(b.find('\n'), std::string::npos);  // indented
  EXPECT_EQ(dump(nlohmann::json("é")), "\"é\"");  // valid text is not escaped
}

TEST(JsonDump, AgreesWithUtf8RepairOnRandomBytes) {
  // Stored text and counted text must read the same: the serializer's
  // replacement must follow the same maximal-subpart rule as utf8::repair.
  std::mt19937 rng(99);
  std::uniform_int_distribution<int> byte(0, 255), len(0, 40);
  for (int round = 0; round < 3000; ++round) {
    std::string s(static_cast<std::size_t>(len(rng)), '\0');
    for (auto& c : s) c = static_cast<char>(byte(rng));
    // Going through dump and parse gives the string as a later reader would see it, with the JSON
    // escapes undone.
    auto back = parse(dump(nlohmann::json(s)));
    ASSERT_TRUE(back);
    ASSERT_EQ(back->get<std::string>(), utf8::repair(s));
  }
}

TEST(JsonParse, GarbageGivesAnErrorNeverAnException) {
  // The "s" suffix on the NUL entry keeps it as a string of one byte; a plain literal would end at
  // the NUL and only repeat the empty case.
  const std::vector<std::string> garbage = {
      "", " ", "{", "}", "[1,", "[1,]", "nul", "tru", "\"abc", "{\"a\":}", "{\"a\" 1}", "{a:1}",
      "01", "1.", "-", "+1", "0x10", "NaN", "[1] 2", "/* c */ 1", "'x'", "\"\\x\"", "\"\\u12\"",
      "\"\xFF\"", "\"a\nb\"", "\x00"s, "[\"\\ud800\"]x",
  };
  for (const auto& g : garbage) {
    // Declared before the assertion so that the value assigned inside the macro can still be
    // examined afterwards.
    Result<nlohmann::json> r;
    ASSERT_NO_THROW(r = parse(g)) << g;
    EXPECT_FALSE(r) << g;
    if (!r) {
      EXPECT_NE(r.error().one_line().find("invalid JSON"), std::string::npos);
    }
    Result<nlohmann::ordered_json> o;
    ASSERT_NO_THROW(o = parse_ordered(g)) << g;
    EXPECT_FALSE(o) << g;
  }
}

// A small JSON document from the grammar's pieces, in the order and spacing
// a writer might choose.
std::string random_document(std::mt19937& rng, int depth = 0) {
  static const char* const kScalars[] = {"0", "-1", "12.5e3", "1E-2", "true", "false", "null", "\"\"",
                                         "\"a\\\"b\"", "\"\\u00e9\"", "\"\xC3\xA9\"", "\"\\ud83d\\ude00\""};
  // At depth 3 the only kind left is a scalar, which ends the recursion: a generated document
  // holds at most three containers inside one another.
  std::uniform_int_distribution<int> kind(0, depth >= 3 ? 0 : 2), count(0, 3), scalar(0, static_cast<int>(std::size(kScalars)) - 1),
      blank(0, 3);
  // The comparison is true for one of the four values, so a blank appears in about a quarter of
  // the places; true and false become the lengths 1 and 0.
  auto space = [&] { return std::string(static_cast<std::size_t>(blank(rng) == 0), ' '); };
  switch (kind(rng)) {
    case 1: {
      std::string out = "[";
      // The counter runs down to 1, so a comma follows each element but the last, and a count of 0
      // gives "[]".
      for (int i = count(rng); i > 0; --i) out += space() + random_document(rng, depth + 1) + space() + (i > 1 ? "," : "");
      return out + "]";
    }
    case 2: {
      std::string out = "{";
      // Three members come out as k3, k2, k1. The keys are distinct and in descending order, so a
      // parser that sorts them gives a different order from one that keeps them.
      for (int i = count(rng); i > 0; --i)
        out += space() + "\"k" + std::to_string(i) + "\"" + space() + ":" + random_document(rng, depth + 1) + (i > 1 ? "," : "");
      return out + "}";
    }
    default:
      return kScalars[scalar(rng)];
  }
}

TEST(JsonParse, AcceptsExactlyWhatNlohmannAccepts) {
  // Random bytes, and documents from the grammar with one byte changed,
  // added or taken away in half of them: parse and parse_ordered never throw,
  // succeed exactly where the library's own validator accepts the text, and
  // then give the library's value.
  std::mt19937 rng(5);
  const std::string alphabet = "{}[]\":,0123456789.eE+-tfnrul \\/\x80\xC3\xA9";
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> edit(0, 5);
  std::size_t accepted = 0;
  for (int round = 0; round < 5000; ++round) {
    std::string s;
    if (round % 4 == 0) {  // plain bytes of the alphabet
      for (std::size_t i = std::uniform_int_distribution<std::size_t>(0, 30)(rng); i > 0; --i) s += alphabet[pick(rng)];
    } else {
      s = random_document(rng);
    }
    // An empty text has no byte to edit, and size() - 1 would wrap around to a huge upper bound.
    if (!s.empty()) {
      const std::size_t at = std::uniform_int_distribution<std::size_t>(0, s.size() - 1)(rng);
      switch (edit(rng)) {
        case 0: s[at] = alphabet[pick(rng)]; break;
        case 1: s.insert(at, 1, alphabet[pick(rng)]); break;
        case 2: s.erase(at, 1); break;
        default: break;
      }
    }
    const bool valid = nlohmann::json::accept(s);
    accepted += valid;
    Result<nlohmann::json> plain;
    Result<nlohmann::ordered_json> ordered;
    ASSERT_NO_THROW(plain = parse(s)) << s;
    ASSERT_NO_THROW(ordered = parse_ordered(s)) << s;
    ASSERT_EQ(plain.has_value(), valid) << s;
    ASSERT_EQ(ordered.has_value(), valid) << s;
    if (valid) {
      ASSERT_EQ(*plain, nlohmann::json::parse(s)) << s;
      // Comparing the dumped text also checks the order of the members, which is what the ordered
      // parser is there to keep.
      ASSERT_EQ(ordered->dump(), nlohmann::ordered_json::parse(s).dump()) << s;
    } else {
      ASSERT_NE(plain.error().one_line().find("invalid JSON"), std::string::npos) << s;
    }
  }
  // Both sides of the comparison were exercised.
  EXPECT_GT(accepted, 0u);
  // If every text were valid or every one invalid, the loop would test only one branch and still
  // pass.
  EXPECT_LT(accepted, 5000u);
}

TEST(JsonParse, RefusesDeepNestingButCountsNoBracketsInsideStrings) {
  // nested(2) is "[[]]": balanced, valid JSON, so depth alone can be the reason for a refusal.
  auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  EXPECT_TRUE(parse(nested(kMaxDepth)));
  // Both depths must report the same byte, because the first bracket beyond the limit is byte
  // kMaxDepth + 1, counted from 1, however many follow it.
  for (std::size_t depth : {kMaxDepth + 1, std::size_t{200000}}) {
    auto r = parse(nested(depth));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().one_line(),
              fmt::format("invalid JSON at byte {}: nested deeper than {} levels", kMaxDepth + 1, kMaxDepth));
  }
  // Unclosed braces are invalid at any depth; what matters here is that so long a run comes back
  // as an ordinary error.
  EXPECT_FALSE(parse(std::string(200000, '{')));

  // Brackets in strings, also after an escaped quote, do not count.
  const std::string in_string = "[\"\\\"" + std::string(5000, '[') + "\", {\"k\": \"" + std::string(5000, '{') + "\"}]";
  auto ok = parse(in_string);
  ASSERT_TRUE(ok) << ok.error().one_line();
  // The escaped quote counts as one character in the parsed value, in front of the 5000 brackets.
  EXPECT_EQ((*ok)[0].get<std::string>().size(), 5001u);
  // A string that ends in an escaped backslash is over: what follows counts.
  auto deep_after = parse(R"(["a\\", )" + nested(kMaxDepth) + "]");
  // The outer array adds a level to the kMaxDepth inner ones, so the total is one too many; the
  // last check takes one inner level away and lands exactly on the limit.
  ASSERT_FALSE(deep_after);
  EXPECT_NE(deep_after.error().one_line().find("nested deeper"), std::string::npos);
  EXPECT_TRUE(parse(R"(["a\\", )" + nested(kMaxDepth - 1) + "]"));
}

TEST(JsonParse, ErrorTextStaysShortForAHugeBrokenString) {
  // A raw control byte is not allowed in a JSON string. It comes after 100,000 valid characters,
  // so an error that quoted the string read so far would far exceed the bound below.
  auto r = parse("{\"a\": \"" + std::string(100000, 'x') + "\x01\"}");
  ASSERT_FALSE(r);
  EXPECT_LT(r.error().one_line().size(), 1000u);
  EXPECT_NE(r.error().one_line().find("invalid JSON at byte"), std::string::npos);
}

// Holds one member for each kind of value the readers must tell apart. "f" and "e" are whole
// numbers written as floats, and "big" is the largest unsigned 64-bit value, which no signed
// 64-bit integer can hold.
class StrictReaders : public ::testing::Test {
 protected:
  nlohmann::json doc = *parse(
      R"({"i": 5, "neg": -3, "f": 5.0, "e": 1e2, "big": 18446744073709551615,
          "n": null, "s": "x", "b": true, "a": [1], "o": {}})");
};

TEST_F(StrictReaders, IntegersAreNotFloatsAndUnsignedIsNotSigned) {
  EXPECT_EQ(get_int(doc, "i").value(), 5);
  EXPECT_EQ(get_int(doc, "neg").value(), -3);
  EXPECT_EQ(get_uint(doc, "i").value(), 5u);
  EXPECT_EQ(get_uint(doc, "big").value(), 18446744073709551615ull);
  // Reading as a number is the lenient case: it takes integers as well as floats.
  EXPECT_EQ(get_number(doc, "i").value(), 5.0);
  EXPECT_EQ(get_number(doc, "f").value(), 5.0);

  // The boolean picks the reader; the word before the blank only labels the failure message.
  const std::vector<std::tuple<std::string, bool, std::string>> refused = {
      // reader, key -> error text
      {"int f", false, "`f`: expected an integer, found float"},
      {"int e", false, "`e`: expected an integer, found float"},
      {"int big", false, "`big`: integer 18446744073709551615 is out of range"},
      {"int n", false, "`n`: expected an integer, found null"},
      {"int s", false, "`s`: expected an integer, found string"},
      {"uint neg", true, "`neg`: expected a non-negative integer, found -3"},
      {"uint f", true, "`f`: expected a non-negative integer, found float"},
  };
  for (const auto& [what, unsigned_reader, text] : refused) {
    // "uint neg" has its blank at position 4, so the key is "neg".
    const std::string key = what.substr(what.find(' ') + 1);
    const std::string got = unsigned_reader ? get_uint(doc, key).error().one_line()
                                            : get_int(doc, key).error().one_line();
    EXPECT_EQ(got, text) << what;
  }
  EXPECT_FALSE(get_number(doc, "s"));
  EXPECT_FALSE(get_number(doc, "n"));
}

// A reader has three outcomes: a failure for a wrong type, a success without a value for a missing
// key, and a success with one.
TEST_F(StrictReaders, MissingIsNotNull) {
  EXPECT_EQ(member_state(doc, "nope"), Member::missing);
  EXPECT_EQ(member_state(doc, "n"), Member::null);
  EXPECT_EQ(member_state(doc, "s"), Member::present);
  // An array has no named members, so a lookup in it counts as missing, not as an error.
  EXPECT_EQ(member_state(nlohmann::json::array(), "s"), Member::missing);

  // Missing gives "no value"; null is a wrong type for every reader.
  EXPECT_EQ(get_string(doc, "nope").value(), std::nullopt);
  EXPECT_EQ(get_bool(doc, "nope").value(), std::nullopt);
  EXPECT_EQ(get_int(doc, "nope").value(), std::nullopt);
  EXPECT_EQ(get_uint(doc, "nope").value(), std::nullopt);
  EXPECT_EQ(get_number(doc, "nope").value(), std::nullopt);
  EXPECT_EQ(get_string(nlohmann::json(3), "s").value(), std::nullopt);  // not an object
  EXPECT_FALSE(get_string(doc, "n"));
  EXPECT_FALSE(get_bool(doc, "n"));
}

TEST_F(StrictReaders, StringsBooleansAndLenientLookups) {
  EXPECT_EQ(get_string(doc, "s").value(), "x");
  EXPECT_EQ(get_string(doc, "i").error().one_line(), "`i`: expected a string, found integer");
  EXPECT_EQ(get_bool(doc, "b").value(), true);
  EXPECT_EQ(get_bool(doc, "i").error().one_line(), "`i`: expected a boolean, found integer");
  EXPECT_FALSE(get_string(doc, "a"));
  EXPECT_FALSE(get_string(doc, "o"));

  // These lookups turn every mismatch into the given default, including an integer that does not
  // fit, as "big" shows, so the caller cannot tell it from a missing key.
  EXPECT_EQ(str_or(doc, "s", "d"), "x");
  EXPECT_EQ(str_or(doc, "i", "d"), "d");
  EXPECT_EQ(int_or(doc, "i", 9), 5);
  EXPECT_EQ(int_or(doc, "f", 9), 9);
  EXPECT_EQ(int_or(doc, "big", 9), 9);
  EXPECT_EQ(bool_or(doc, "b", false), true);
  EXPECT_EQ(bool_or(doc, "s", false), false);

  EXPECT_EQ(type_name(doc["i"]), "integer");
  // Signed and unsigned storage share one name, so error texts do not depend on how the number was
  // stored.
  EXPECT_EQ(type_name(doc["big"]), "integer");
  EXPECT_EQ(type_name(doc["f"]), "float");
  EXPECT_EQ(type_name(doc["n"]), "null");
}

}  // namespace
}  // namespace tarnwick::util::json
