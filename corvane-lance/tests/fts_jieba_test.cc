// Jieba segmentation: model data, hand-checked cuts, and agreement with the
// Debian python3-jieba package as an oracle on a mixed Chinese/English corpus.
#include <gtest/gtest.h>

#include <thread>

#include <array>
#include <cstdio>
#include <random>
#include <fstream>
#include <string>
#include <vector>

#include "corvane-base/src/json/parse.h"
#include "corvane-lance/src/fts/jieba_data.h"
#include "corvane-lance/src/fts/jieba_segmenter.h"
#include "corvane-lance/src/fts/tokenizer.h"

namespace corvane::lance::fts {
namespace {

constexpr const char* kDebianDictionary = "/usr/lib/python3/dist-packages/jieba/dict.txt";
constexpr const char* kDebianPython = "/usr/bin/python3";

std::shared_ptr<const JiebaModel> debian_model() {
  static auto model = JiebaModel::from_dictionary_file(kDebianDictionary);
  EXPECT_TRUE(model.has_value()) << model.error().to_string();
  return model.value_or(nullptr);
}

std::size_t count_lines(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

TEST(FtsJiebaData, BundledDictionaryHasTheFixedShapeWithoutTheRepeatedLine) {
  auto packaged = packaged_jieba_dictionary();
  auto bundled = bundled_jieba_dictionary();
  EXPECT_EQ(packaged.size(), 5071852u);
  EXPECT_EQ(count_lines(packaged), 349046u);
  EXPECT_EQ(bundled.size(), 5071843u);
  EXPECT_EQ(count_lines(bundled), 349045u);
  EXPECT_EQ(bundled.back(), '\n');
  // The packaged copy read from disk is what was embedded.
  std::ifstream in(kDebianDictionary, std::ios::binary);
  std::string disk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(disk, packaged);
  // Only the one repeated line differs, and the first occurrence stays.
  EXPECT_EQ(packaged.find("B超 3 n\n"), bundled.find("B超 3 n\n"));
  EXPECT_NE(packaged.rfind("B超 3 n\n"), packaged.find("B超 3 n\n"));
  EXPECT_EQ(bundled.rfind("B超 3 n\n"), bundled.find("B超 3 n\n"));
}

TEST(FtsJiebaModel, LoadsBundledModel) {
  auto model = JiebaModel::bundled();
  ASSERT_TRUE(model) << model.error().to_string();
  EXPECT_EQ((*model)->word_count(), 349045u);
  EXPECT_GT((*model)->frequency("清华大学"), 0);
  EXPECT_EQ((*model)->frequency("清华大"), 0);  // a prefix only
}

TEST(FtsJiebaModel, RejectsMalformedInput) {
  auto start = bundled_jieba_hmm_start();
  auto trans = bundled_jieba_hmm_transition();
  auto emit = bundled_jieba_hmm_emission();
  struct Case { std::string dict, start, trans, emit; };
  std::vector<Case> cases = {
      {"词\n", std::string(start), std::string(trans), std::string(emit)},
      {"词 x n\n", std::string(start), std::string(trans), std::string(emit)},
      {"", std::string(start), std::string(trans), std::string(emit)},
      {"词 3 n\n", "Q={}", std::string(trans), std::string(emit)},
      {"词 3 n\n", std::string(start), "P={'X': {}}", std::string(emit)},
      {"词 3 n\n", std::string(start), std::string(trans), "P={'B': {'\\u4e00': oops}}"},
  };
  for (const auto& c : cases) {
    auto model = JiebaModel::load(c.dict, c.start, c.trans, c.emit);
    ASSERT_FALSE(model.has_value()) << c.dict << c.start << c.trans << c.emit;
    EXPECT_EQ(model.error().detail(), Detail::invalid_data);
  }
  EXPECT_FALSE(JiebaModel::from_dictionary_file("/nonexistent/dict.txt").has_value());
}

TEST(FtsJiebaSegmenter, CutsKnownSentences) {
  auto model = debian_model();
  ASSERT_TRUE(model);
  struct Case { std::string text; std::vector<std::string> want; };
  std::vector<Case> cases = {
      {"我来到北京清华大学", {"我", "来到", "北京", "清华大学"}},
      {"Hello World 3.14%", {"Hello", " ", "World", " ", "3.14%"}},
      {"B超检查", {"B超", "检查"}},
      // An unknown name found by the model.
      {"他来到了网易杭研大厦", {"他", "来到", "了", "网易", "杭研", "大厦"}},
      {"a\r\nb", {"a", "\r\n", "b"}},
      {"", {}},
      {"，。！", {"，", "。", "！"}},
  };
  for (const auto& c : cases) EXPECT_EQ(model->cut(c.text), c.want) << c.text;
}

TEST(FtsJiebaSegmenter, TokensAlwaysConcatenateToTheInput) {
  auto model = debian_model();
  ASSERT_TRUE(model);
  for (std::string text : {std::string("abc\xff\xfe中文"), std::string("\xe4\xb8"), std::string("x-y_z.w#1&2")}) {
    std::string joined;
    for (auto& t : model->cut(text)) joined += t;
    EXPECT_EQ(joined, text);
  }
}

TEST(FtsJiebaSegmenter, SearchModeAddsDictionarySubwords) {
  auto model = debian_model();
  ASSERT_TRUE(model);
  std::vector<std::string> want = {"清华", "华大", "大学", "清华大学"};
  EXPECT_EQ(model->cut_for_search("清华大学"), want);
}

// The view forms append to what `out` holds, every token lies inside the
// input, and they cut exactly as the copying forms, also when one call's
// text is much longer than the ones before (the scratch space grows).
TEST(FtsJiebaSegmenter, ViewFormsAppendTokensLyingInTheInput) {
  auto model = debian_model();
  ASSERT_TRUE(model);
  std::string long_text;
  for (int i = 0; i < 3000; ++i) long_text += "我们使用Python和C++编写了分词器 a\r\nb，准确率98.5%\n";
  for (const std::string& text : {std::string("清华大学"), std::string("x-y_z.w#1&2 \xff中文"), long_text,
                                   std::string("B超检查"), std::string()}) {
    for (bool search : {false, true}) {
      std::vector<std::string_view> out = {"kept"};
      if (search) model->cut_for_search_into(text, out);
      else model->cut_into(text, out);
      ASSERT_FALSE(out.empty());
      EXPECT_EQ(out.front(), "kept");
      std::vector<std::string> copies;
      for (std::size_t i = 1; i < out.size(); ++i) {
        EXPECT_GE(out[i].data(), text.data());
        EXPECT_LE(out[i].data() + out[i].size(), text.data() + text.size());
        copies.emplace_back(out[i]);
      }
      EXPECT_EQ(copies, search ? model->cut_for_search(text) : model->cut(text)) << text.substr(0, 40);
    }
  }
}

// Mixed Chinese/English sentences: dictionary words, names the model must
// find, Latin words, numbers with decimals and percent signs, punctuation.
const std::vector<std::string> kCorpus = {
    "我来到北京清华大学",
    "他来到了网易杭研大厦",
    "小明硕士毕业于中国科学院计算所，后在日本京都大学深造",
    "工信处女干事每月经过下属科室都要亲口交代24口交换机等技术性器件的安装工作",
    "我们使用Python和C++编写了一个分词器，准确率达到98.5%",
    "今天的天气非常好，我们去公园散步吧！",
    "LanceDB is a vector database, 支持全文检索和向量检索。",
    "请把report_v2.pdf发送到alice@example.com",
    "这个API返回了HTTP 404错误，请检查URL是否正确",
    "机器学习模型在GPU上训练了3天，loss下降到0.013",
    "结婚的和尚未结婚的",
    "永和服装饰品有限公司",
    "研究生命起源",
    "南京市长江大桥",
    "我爱自然语言处理，NLP is fun!",
    "iPhone 15 Pro Max的价格是9999元",
    "张三和李四在上海浦东新区的星巴克喝咖啡",
    "Git commit之后需要push到远程仓库origin/main",
    "用户反馈说app-v3.2.1版本在Android 14上会闪退",
    "深度学习（Deep Learning）是机器学习的一个分支",
    "2024年第三季度营收同比增长12.7%，净利润为3.5亿元",
    "他说：“我明天要去香港参加会议。”",
    "欢迎使用tessaly命令行工具查询轨迹数据",
    "数据集包含1,000,000条记录和#tag标签&符号",
    "北京大学生前来应聘",
    "乒乓球拍卖完了",
    "中华人民共和国成立于1949年10月1日",
    "Rust语言的所有权机制保证了内存安全",
    "王小二在杭州阿里巴巴西溪园区工作",
    "这是一个测试test123abc和ABC-def的句子",
    "请在终端运行 cmake --build build -j8",
    "人工智能助手回答了用户关于量子计算的问题",
    "我们的模型在SQuAD数据集上的F1分数是91.2",
    "昨天晚上下了一场大雨，路面积水严重",
    "她的电话号码是138-0013-8000",
    "在大数据时代，隐私保护变得越来越重要",
    "李华同学考上了复旦大学计算机科学与技术专业",
    "Kubernetes集群中的Pod被OOMKilled了",
    "唐朝诗人李白写下了《静夜思》",
    "这家餐厅的宫保鸡丁和麻婆豆腐都很好吃",
    "市场部经理陈立新宣布新产品将于下周上市",
    "The quick brown fox跳过了那只懒狗",
    "发展中国家的经济增长速度较快",
    "他骑自行车去学校上课",
    "在JSON里\"key\": \"value\"是一对",
    "周杰伦的新专辑销量突破100万张",
    "全文索引使用倒排表和BM25打分",
    "   前后有空格   ",
    "Tab\t分隔\t字段",
    "多行\n文本\r\n测试",
};

// Runs python3-jieba over `corpus`; for each sentence its accurate-mode and
// search-mode cuts. Fails the test when the oracle cannot run.
std::vector<std::array<std::vector<std::string>, 2>> oracle_cuts(const std::vector<std::string>& corpus,
                                                                 const std::string& name) {
  std::vector<std::array<std::vector<std::string>, 2>> result;
  std::string corpus_path = ::testing::TempDir() + "/fts_jieba_" + name + ".json";
  {
    std::string json = "[";
    for (std::size_t i = 0; i < corpus.size(); ++i) {
      if (i) json += ",";
      json += "\"";
      for (char c : corpus[i]) {
        if (c == '"' || c == '\\') { json += '\\'; json += c; }
        else if (c == '\n') json += "\\n";
        else if (c == '\r') json += "\\r";
        else if (c == '\t') json += "\\t";
        else json += c;
      }
      json += "\"";
    }
    json += "]";
    std::ofstream(corpus_path, std::ios::binary) << json;
  }
  std::string command = std::string(kDebianPython) +
                        " -c \"import sys, json, jieba; jieba.setLogLevel(60); "
                        "c = json.load(open(sys.argv[1], encoding='utf-8')); "
                        "print(json.dumps([[jieba.lcut(s), jieba.lcut_for_search(s)] for s in c]))\" " +
                        corpus_path + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot start " << kDebianPython;
    return result;
  }
  std::string output;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
  int status = pclose(pipe);
  if (status != 0) {
    ADD_FAILURE() << "python3-jieba oracle failed (is python3-jieba installed?)";
    return result;
  }
  auto parsed = json::parse(output);
  if (!parsed || !parsed->is_array() || parsed->as_array().size() != corpus.size()) {
    ADD_FAILURE() << "unexpected oracle output";
    return result;
  }
  for (const auto& pair : parsed->as_array()) {
    std::array<std::vector<std::string>, 2> cuts;
    for (int mode = 0; mode < 2; ++mode)
      for (const auto& t : pair.as_array()[mode].as_array()) cuts[mode].push_back(t.as_string());
    result.push_back(std::move(cuts));
  }
  return result;
}

// Compares our cuts with the oracle's; returns how many of the 2 * size cuts agree.
std::size_t agreeing_cuts(const JiebaModel& model, const std::vector<std::string>& corpus,
                          const std::vector<std::array<std::vector<std::string>, 2>>& want) {
  std::size_t agree = 0;
  for (std::size_t i = 0; i < corpus.size() && i < want.size(); ++i) {
    for (int mode = 0; mode < 2; ++mode) {
      auto got = mode == 0 ? model.cut(corpus[i]) : model.cut_for_search(corpus[i]);
      if (got == want[i][mode]) {
        ++agree;
        continue;
      }
      std::string g, w;
      for (auto& t : got) g += "[" + t + "]";
      for (auto& t : want[i][mode]) w += "[" + t + "]";
      ADD_FAILURE() << "sentence " << i << (mode ? " (search mode)" : "") << "\n ours:   " << g
                    << "\n oracle: " << w;
    }
  }
  return agree;
}

TEST(FtsJiebaSegmenter, AgreesWithDebianPythonJieba) {
  auto model = debian_model();
  ASSERT_TRUE(model);
  auto want = oracle_cuts(kCorpus, "corpus");
  ASSERT_EQ(want.size(), kCorpus.size());
  std::size_t agree = agreeing_cuts(*model, kCorpus, want);
  std::printf("jieba agreement with python3-jieba: %zu/%zu cuts (accurate and search mode)\n", agree,
              2 * kCorpus.size());
  EXPECT_EQ(agree, 2 * kCorpus.size());
  // The bundled dictionary (one repeated line fewer) cuts the corpus the same way.
  auto bundled = JiebaModel::bundled();
  ASSERT_TRUE(bundled);
  for (const auto& s : kCorpus) EXPECT_EQ((*bundled)->cut(s), model->cut(s)) << s;
}

// Sentences made of random dictionary words, random ideographs (unknown words
// for the model), Latin words, numbers, punctuation and spaces.
TEST(FtsJiebaSegmenter, AgreesWithDebianPythonJiebaOnGeneratedText) {
  auto model = debian_model();
  ASSERT_TRUE(model);
  std::vector<std::string> words;
  {
    std::string_view dict = packaged_jieba_dictionary();
    std::size_t pos = 0;
    while (pos < dict.size()) {
      std::size_t nl = dict.find('\n', pos);
      std::string_view line = dict.substr(pos, nl - pos);
      words.emplace_back(line.substr(0, line.find(' ')));
      pos = nl + 1;
    }
  }
  const std::vector<std::string> extras = {"Hello", "GPU", "v2.1", "3.14%", "99", "x-y", "a_b", "C++", "#tag",
                                           "，", "。", "！", " ", "  ", "\t", "😀", "（", "）", "e-mail", "OK"};
  std::mt19937 rng(20261216);
  std::vector<std::string> corpus;
  for (int s = 0; s < 1500; ++s) {
    std::string sentence;
    int parts = 1 + static_cast<int>(rng() % 12);
    for (int p = 0; p < parts; ++p) {
      switch (rng() % 4) {
        case 0:
        case 1:
          sentence += words[rng() % words.size()];
          break;
        case 2: {  // one to three random common ideographs
          int n = 1 + static_cast<int>(rng() % 3);
          for (int k = 0; k < n; ++k) {
            char32_t c = 0x4E00 + static_cast<char32_t>(rng() % 0x51A5);
            sentence += static_cast<char>(0xE0 | (c >> 12));
            sentence += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            sentence += static_cast<char>(0x80 | (c & 0x3F));
          }
          break;
        }
        default:
          sentence += extras[rng() % extras.size()];
      }
    }
    corpus.push_back(std::move(sentence));
  }
  auto want = oracle_cuts(corpus, "generated");
  ASSERT_EQ(want.size(), corpus.size());
  std::size_t agree = agreeing_cuts(*model, corpus, want);
  std::printf("jieba agreement with python3-jieba on generated text: %zu/%zu cuts\n", agree,
              2 * corpus.size());
  EXPECT_EQ(agree, 2 * corpus.size());
}

// Blocks of ASCII text skip the dictionary walk when no key starts with any of
// their characters. A dictionary where every printable ASCII character starts
// a key (each followed by a private-use character, with frequency 0, so no new
// word appears) takes the full walk everywhere and must cut, and tokenise,
// exactly the same.
TEST(FtsJiebaSegmenter, AsciiShortcutsCutLikeTheFullDictionaryWalk) {
  auto fast = JiebaModel::bundled();
  ASSERT_TRUE(fast) << fast.error().to_string();
  std::string dictionary(bundled_jieba_dictionary());
  for (char c = '!'; c <= '~'; ++c) dictionary += std::string(1, c) + "\xEE\x80\x80 0\n";
  auto slow = JiebaModel::load(dictionary, bundled_jieba_hmm_start(), bundled_jieba_hmm_transition(),
                               bundled_jieba_hmm_emission());
  ASSERT_TRUE(slow) << slow.error().to_string();
  auto params = fts_index_params_jieba(std::nullopt);
  auto fast_tokenizer = Tokenizer::make(params, *fast);
  params.lower_case = false;
  auto slow_tokenizer = Tokenizer::make(params, *slow);
  ASSERT_TRUE(fast_tokenizer && slow_tokenizer);

  const std::vector<std::string> cases = {
      "",
      "hello world",
      "Hello, World! It's a test-case_with.dots and 3.14% of #tags & C++ code",
      "/usr/lib/python3/dist-packages/jieba/dict.txt",
      "{\"role\": \"assistant\", \"content\": \"ls -la ~/src && git status\"}",
      "don't can't O'Reilly rock'n'roll",
      "v2.1.0-rc1 1.2.3.4 99.9% 100%% .5 5. -3 +4 a.b.c 3.x x.3",
      "iPhone AT&T T恤 B超 X光 A股 c语言 Q版 e-mail OK UTF-8",
      "我们在GitHub上用Python3写代码，然后push到main分支。",
      "混合English和中文的句子，带数字123和符号+-#&._%",
      "ＡＢＣ　ｄｅｆ　１２３　全角ＡＳＣＩＩ",
      "emoji 😀👍🏽 in text 🚀launch",
      "ÀÉÎÕÜ Ÿ Straße ΑΒΓ Привет",
      "tabs\tand\r\nnewlines\n\r  spaces\u00A0nbsp",
      std::string("bad \xff\xfe utf8 \xe4\xb8 cut \xc3 end"),
      std::string("abc\xe4\xb8\xad\xff") + "DEF",
      "a", "A", "c", "C+", "1", ".", "%", "a1b2c3", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
      "averyveryveryveryverylongidentifierthatislongerthanfortybytes_and_more",
  };
  for (const auto& text : cases) {
    EXPECT_EQ((*fast)->cut(text), (*slow)->cut(text)) << text;
    EXPECT_EQ((*fast)->cut_for_search(text), (*slow)->cut_for_search(text)) << text;
    std::vector<std::string> want;
    for (const auto& t : slow_tokenizer->tokenize_text(text)) want.push_back(lower_case_text(t));
    EXPECT_EQ(fast_tokenizer->tokenize_text(text), want) << text;
  }
}

}  // namespace
}  // namespace corvane::lance::fts

namespace corvane::lance::fts {
namespace {

// A thread remembers the cuts of short ASCII blocks per model: two models that
// cut the same block differently, used in turn on one thread, each keep
// their own cut, the first time and every time after.
TEST(FtsJiebaSegmenter, RememberedAsciiCutsBelongToTheirModel) {
  auto plain = JiebaModel::bundled();
  ASSERT_TRUE(plain) << plain.error().to_string();
  std::string dictionary(bundled_jieba_dictionary());
  dictionary += "hello 100000 n\nworld 100000 n\n";
  auto split = JiebaModel::load(dictionary, bundled_jieba_hmm_start(), bundled_jieba_hmm_transition(),
                                bundled_jieba_hmm_emission());
  ASSERT_TRUE(split) << split.error().to_string();
  const std::vector<std::string> whole = {"helloworld", " ", "helloworld"};
  const std::vector<std::string> parts = {"hello", "world", " ", "hello", "world"};
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ((*plain)->cut("helloworld helloworld"), whole) << round;
    EXPECT_EQ((*split)->cut("helloworld helloworld"), parts) << round;
  }
}

// Remembered cuts must equal the cuts they stand for, also once the thread
// has seen more distinct blocks than it keeps and starts over. Each round
// cuts every text on a fresh thread (nothing remembered yet) and again
// after all of them on the same thread.
TEST(FtsJiebaSegmenter, RememberedAsciiCutsMatchFreshCutsPastTheMemoLimit) {
  auto model = JiebaModel::bundled();
  ASSERT_TRUE(model) << model.error().to_string();
  std::vector<std::string> texts;
  const std::string words[] = {"the", "hello", "world", "code", "git", "status", "python", "import", "x", "ab"};
  for (std::size_t i = 0; i < 40000; ++i) {
    std::string text = words[i % 10] + std::to_string(i) + words[(i / 10) % 10];
    if (i % 3 == 0) text += "_" + words[(i / 7) % 10] + "Widget";
    texts.push_back(text.substr(0, 1 + i % 48));
  }
  texts.push_back(std::string(48, 'a'));
  texts.push_back(std::string(47, 'a'));
  texts.push_back(std::string(49, 'a'));  // longer than any remembered block
  std::vector<std::vector<std::string>> first(texts.size()), again(texts.size());
  std::thread([&] {
    for (std::size_t i = 0; i < texts.size(); ++i) first[i] = (*model)->cut_for_search(texts[i] + " " + texts[i]);
    for (std::size_t i = 0; i < texts.size(); ++i) again[i] = (*model)->cut_for_search(texts[i] + " " + texts[i]);
  }).join();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    ASSERT_EQ(again[i], first[i]) << texts[i];
    std::string joined;
    for (const auto& piece : (*model)->cut(texts[i])) joined += piece;
    ASSERT_EQ(joined, texts[i]);
  }
}

}  // namespace
}  // namespace corvane::lance::fts
