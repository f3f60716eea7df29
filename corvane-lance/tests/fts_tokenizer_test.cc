// The full-text tokenizer pipeline: parameters, text and JSON tokenisation,
// lower-casing, stemming and the length filter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane-lance/src/fts/jieba_segmenter.h"
#include "corvane-lance/src/fts/snowball_stemmer.h"
#include "corvane-lance/src/fts/tokenizer.h"

namespace corvane::lance::fts {
namespace {

using Tokens = std::vector<std::string>;

// The check is an EXPECT because an ASSERT needs a function that returns void. A failed load is
// recorded here and yields a null model, and the caller then stops at its own check of
// Tokenizer::make.
std::shared_ptr<const JiebaModel> model() {
  auto m = JiebaModel::bundled();
  EXPECT_TRUE(m) << m.error().to_string();
  return m.value_or(nullptr);
}

// Pins the defaults that the other tests start from. They change single fields of these
// parameters, so a changed default here would alter what those tests cover.
TEST(FtsTokenizer, JiebaIndexParameters) {
  auto text = fts_index_params_jieba(std::nullopt);
  EXPECT_EQ(text.base_tokenizer, "jieba/default");
  EXPECT_TRUE(text.lower_case);
  EXPECT_FALSE(text.stem);
  EXPECT_FALSE(text.remove_stop_words);
  EXPECT_FALSE(text.ascii_folding);
  EXPECT_FALSE(text.with_position);
  EXPECT_EQ(text.max_token_length, 40u);
  EXPECT_EQ(text.tokenisation, std::nullopt);
  auto json = fts_index_params_jieba("json");
  EXPECT_EQ(json.tokenisation, "json");
  // Equality of parameters must tell a JSON index from a plain text one.
  EXPECT_NE(json, text);
}

TEST(FtsTokenizer, TextTokenisation) {
  struct Case {
    std::string text;
    JiebaMode mode;
    Tokens want;
  };
  // Search mode adds the shorter words found inside a long one before the word itself: 清华大学 gives
  // 清华, 华大, 大学 and then 清华大学, while accurate mode gives the whole word only. The bytes E3 80 80
  // are the ideographic space, which yields no token, whereas punctuation such as "，" stays a
  // token. The limit of 40 is exclusive: 39 letters pass, 40 are dropped, and the "x" behind them
  // is still kept.
  std::vector<Case> cases = {
      {"我来到北京清华大学 Hello WORLD", JiebaMode::search,
       {"我", "来到", "北京", "清华", "华大", "大学", "清华大学", "hello", "world"}},
      {"我来到北京清华大学 Hello WORLD", JiebaMode::accurate, {"我", "来到", "北京", "清华大学", "hello", "world"}},
      {"  \t\r\n\xE3\x80\x80 ", JiebaMode::search, {}},
      {"B超检查，OK!", JiebaMode::accurate, {"b超", "检查", "，", "ok", "!"}},
      {std::string(39, 'A') + " " + std::string(40, 'b') + " x", JiebaMode::accurate,
       {std::string(39, 'a'), "x"}},
  };
  for (const auto& c : cases) {
    auto t = Tokenizer::make(fts_index_params_jieba(std::nullopt), model(), {}, c.mode);
    ASSERT_TRUE(t) << t.error().to_string();
    EXPECT_EQ(t->tokenize_text(c.text), c.want) << c.text;
    // With no tokenisation set, tokenize must take the plain text path. It returns a result that
    // can fail, as it does for malformed JSON, so it is checked before use.
    auto via = t->tokenize(c.text);
    ASSERT_TRUE(via);
    EXPECT_EQ(*via, c.want);
  }
}

TEST(FtsTokenizer, JsonTokenisationIndexesKeysAndValues) {
  auto t = Tokenizer::make(fts_index_params_jieba("json"), model(), {}, JiebaMode::accurate);
  ASSERT_TRUE(t) << t.error().to_string();
  auto got = t->tokenize(R"({"Role":"用户","n":3.5,"ok":true,"x":null,"arr":["Hello World",{"深度学习":1}]})");
  ASSERT_TRUE(got) << got.error().to_string();
  // Members come out in byte order of their keys, not in input order: "Role" sorts before "arr"
  // because capitals precede small letters, and "arr" moves ahead of "n". Keys at every depth are
  // indexed, numbers and booleans become text, and the null under "x" leaves only its key.
  // Accurate mode splits 深度学习 into two words.
  Tokens want = {"role", "用户", "arr", "hello", "world", "深度", "学习", "1", "n", "3.5", "ok", "true", "x"};
  EXPECT_EQ(*got, want);
  // Malformed JSON must give an error, not an empty token list that would pass for an empty value.
  auto bad = t->tokenize("{not json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().detail(), Detail::invalid_data);
}

TEST(FtsTokenizer, StemmingWithSnowball) {
  auto params = fts_index_params_jieba(std::nullopt);
  params.stem = true;
  auto t = Tokenizer::make(params, model(), {}, JiebaMode::accurate);
  ASSERT_TRUE(t) << t.error().to_string();
  // Capitals do not hinder stemming: CONNECTIONS ends as "connect". Chinese words pass through
  // unchanged.
  Tokens want = {"run", "jump", "connect", "数据库"};
  EXPECT_EQ(t->tokenize_text("Running jumps CONNECTIONS 数据库"), want);

  auto german = snowball_stem_function("German");
  ASSERT_TRUE(german) << german.error().to_string();
  EXPECT_EQ((*german)("häuser"), "haus");
  auto unknown = snowball_stem_function("Klingon");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), ErrorKind::unsupported);
  // Stemming is still switched on in these parameters, so make has to look the language up and
  // must fail instead of building a tokenizer that leaves words unstemmed.
  params.language = "Klingon";
  EXPECT_FALSE(Tokenizer::make(params, model()));
}

TEST(FtsTokenizer, UnsupportedSettingsAreRefused) {
  std::vector<FtsIndexParams> cases;
  // The parameters are reset to the defaults before each change, so every case has exactly one
  // unsupported setting and a refusal can only come from that one.
  auto p = fts_index_params_jieba(std::nullopt);
  p.base_tokenizer = "whitespace";
  cases.push_back(p);
  p = fts_index_params_jieba(std::nullopt);
  p.remove_stop_words = true;
  cases.push_back(p);
  p = fts_index_params_jieba(std::nullopt);
  p.ascii_folding = true;
  cases.push_back(p);
  p = fts_index_params_jieba("xml");
  cases.push_back(p);
  for (const auto& c : cases) {
    auto t = Tokenizer::make(c, model());
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind(), ErrorKind::unsupported);
  }
  // The jieba base tokenizer cannot work without a model, so a null one is refused when the
  // tokenizer is made, not when it first meets text.
  EXPECT_FALSE(Tokenizer::make(fts_index_params_jieba(std::nullopt), nullptr));
}

TEST(FtsTokenizer, SimpleTokenizerSplitsAtNonAlphanumerics) {
  auto p = fts_index_params_jieba(std::nullopt);
  p.base_tokenizer = "simple";
  // The simple tokenizer needs no model, so null is accepted here, unlike for jieba.
  auto t = Tokenizer::make(p, nullptr);
  ASSERT_TRUE(t) << t.error().to_string();
  struct Case { std::string in; Tokens want; };
  // Runs of letters and digits of any script stay whole, so Chinese is cut only at punctuation,
  // and ①② counts as alphanumeric. Underscores, curly quotes, emoji and the ill-formed byte FF
  // separate tokens. Accents and ß survive because ASCII folding is off. The literal "a\xff" "b"
  // is in two parts since b is a hex digit and would otherwise join the escape.
  std::vector<Case> cases = {
      {"Hello, World! foo_bar x2", {"hello", "world", "foo", "bar", "x2"}},
      {"清华大学，北京。数据库", {"清华大学", "北京", "数据库"}},
      {"Straße–Café “quoted” ①②", {"straße", "café", "quoted", "①②"}},
      {"a\xff" "b 😀 c", {"a", "b", "c"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(t->tokenize_text(c.in), c.want) << c.in;
}

// The list forms append to what the list holds the very tokens the vector
// forms return, for every base tokenizer, mode, lower-casing and stemming
// setting and for JSON; a malformed JSON value fails the same way.
TEST(FtsTokenizer, ListFormsAppendTheSameTokensAsVectors) {
  struct Case {
    std::string name;
    FtsIndexParams params;
    JiebaMode mode;
  };
  auto jieba = fts_index_params_jieba(std::nullopt);
  auto stemmed = jieba;
  stemmed.stem = true;
  auto simple = jieba;
  simple.base_tokenizer = "simple";
  auto simple_upper = simple;
  simple_upper.lower_case = false;
  auto simple_unbounded = simple;
  simple_unbounded.max_token_length = std::nullopt;
  std::vector<Case> cases = {
      {"jieba search", jieba, JiebaMode::search},       {"jieba accurate", jieba, JiebaMode::accurate},
      {"jieba stemmed", stemmed, JiebaMode::search},    {"simple", simple, JiebaMode::search},
      {"simple upper", simple_upper, JiebaMode::search}, {"simple unbounded", simple_unbounded, JiebaMode::search},
  };
  // At 60 letters this word is over the default limit of 40, so the texts exercise the length
  // filter, and the unbounded case takes the same word with no limit.
  std::string long_word(60, 'Q');
  const std::vector<std::string> texts = {
      "我来到北京清华大学 Hello WORLD Running CONNECTIONS",
      "B超检查，OK! 3.14% x-y_z.w#1&2 \xff\xfe中文 ÀÉÎ Straße ΑΒΓ ＡＢＣ",
      "  \t\r\n\xE3\x80\x80 \xC2\xA0 " + long_word + " tail",
      "",
  };
  for (const auto& c : cases) {
    auto t = Tokenizer::make(c.params, model(), {}, c.mode);
    ASSERT_TRUE(t) << c.name << ": " << t.error().to_string();
    for (const std::string& text : texts) {
      TokenList list;
      // An entry already in the list shows that tokenize_text_into appends: if it cleared the list
      // first, "kept" would be missing from the result.
      list.push_back("kept");
      t->tokenize_text_into(text, list);
      Tokens got = list.to_strings();
      Tokens want = {"kept"};
      for (auto& token : t->tokenize_text(text)) want.push_back(token);
      EXPECT_EQ(got, want) << c.name << ": " << text;
    }
  }
  auto json = Tokenizer::make(fts_index_params_jieba("json"), model());
  ASSERT_TRUE(json) << json.error().to_string();
  const std::string doc = R"({"Role":"用户","n":3.5,"ok":true,"x":null,"arr":["Hello World",{"深度学习":1}]})";
  TokenList list;
  ASSERT_TRUE(json->tokenize_into(doc, list));
  auto want = json->tokenize(doc);
  ASSERT_TRUE(want) << want.error().to_string();
  EXPECT_EQ(list.to_strings(), *want);
  auto bad = json->tokenize_into("{not json", list);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().detail(), Detail::invalid_data);
}

TEST(FtsTokenizer, LowerCasing) {
  struct Case { std::string in, want; };
  // Letters do not all shift by one fixed distance: Ÿ (U+0178) becomes ÿ (U+00FF), far from its
  // neighbours. ß is already lower case, Chinese has no case, and the ill-formed byte FF must come
  // through untouched.
  std::vector<Case> cases = {
      {"ABC xyz 123", "abc xyz 123"},
      {"ÀÉÎ Straße ŸŁ", "àéî straße ÿł"},
      {"ΑΒΓ АБВ ЁЂ ＡＢＣ", "αβγ абв ёђ ａｂｃ"},
      {"中文\xff", "中文\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(lower_case_text(c.in), c.want) << c.in;
}

// The pipeline lower-cases each token as lower_case_text does, whichever
// bytes it holds: letters with a case of their own at the edges of every
// cased range, characters beside them that have none, and ill-formed bytes
// (a lone lead byte, a truncated sequence before an ASCII capital).
TEST(FtsTokenizer, PipelineLowerCasesTokensAsLowerCaseText) {
  auto params = fts_index_params_jieba(std::nullopt);
  for (const std::string base : {"simple", "jieba/default"}) {
    params.base_tokenizer = base;
    // The two tokenizers differ in lower_case alone, so the tokens of the second are what the
    // first has before lower-casing, and lower_case_text of them gives the expected value.
    params.lower_case = true;
    auto lower = Tokenizer::make(params, model());
    params.lower_case = false;
    auto kept = Tokenizer::make(params, model());
    ASSERT_TRUE(lower && kept) << base;
    // The literals are split after \xC3 and \xBC because the following A is a hex digit and would
    // be read as part of the escape.
    const std::vector<std::string> texts = {
        "ABCxyzZ@[` ÀÞ×ß÷ÿ ĀķĸĹňŉŊŷŸŹžſ ɐƁ ΑΩ΢ΆϏ ЀЏАЯѐ Ѡ ＡＺ＠［ａｚ",
        "Ǆ\xC3" "A \xEF\xBC" "A \xD0 \xC4\xC4Q 中文Ｂ漢字，（Ｚ）：ｚ ẞ Ω",
    };
    for (const std::string& text : texts) {
      TokenList got, raw;
      lower->tokenize_text_into(text, got);
      kept->tokenize_text_into(text, raw);
      // Lower-casing may neither drop nor split tokens. This has to stop the test on a mismatch,
      // as the loop below pairs the two lists by position.
      ASSERT_EQ(got.size(), raw.size()) << base << ": " << text;
      for (std::size_t i = 0; i < raw.size(); ++i) EXPECT_EQ(got[i], lower_case_text(raw[i])) << base << ": " << raw[i];
    }
  }
}

}  // namespace
}  // namespace corvane::lance::fts
