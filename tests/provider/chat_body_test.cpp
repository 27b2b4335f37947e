/*
 * Pins down the JSON request built from a provider handle, a model name, messages and tools. The
 * tests set fields on a fresh handle, build a body and compare its dump or single fields, so field
 * order and absent fields count as much as values. Temperature, reasoning, max_tokens, cache
 * markers and images are each covered, and TempProject supplies real image files for the last.
 * Nothing is sent to a server. Some settings, such as the context window, sit behind pointers in
 * the handle and are changed with store.
 */
#include "provider/chat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "provider/attachments.h"

namespace tarnwick::provider {
namespace {

namespace fs = std::filesystem;

// Usage reporting is switched off so that the expected bodies don't all end in stream_options; the
// one test that needs it turns it back on.
Provider handle(std::string base = "http://127.0.0.1:9/v1") {
  auto p = new_provider(base, "", "m", 60).value();
  p.stream_usage = false;
  return p;
}

std::string body_of(const Provider& p, std::string_view model, const std::vector<ChatMsg>& msgs,
                    const std::vector<ToolSpec>& tools = {}) {
  return util::json::dump(build_chat_body(p, model, msgs, tools).body);
}

// A project folder with an attachments folder, removed afterwards.
class TempProject {
 public:
  TempProject() {
    // Process id plus counter gives each object its own folder, both between test processes and
    // for several projects within one.
    root_ = fs::temp_directory_path() / ("tarnwick-chat-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(counter_++));
    fs::create_directories(root_ / ".tarnwick" / "attachments");
  }
  ~TempProject() { fs::remove_all(root_); }
  std::string write(const std::string& name, std::string_view bytes) {
    auto p = root_ / ".tarnwick" / "attachments" / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  const fs::path& root() const { return root_; }

 private:
  static inline int counter_ = 0;
  fs::path root_;
};

// The explicit length 8 takes exactly the PNG signature; the text after it only has to make the
// file non-empty beyond that.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";

TEST(ChatBody, FieldOrderToolsAndMessages) {
  auto p = handle();
  p.stream_usage = true;
  ToolSpec bash{"function", {"bash", "Run a command", json::parse(R"({"type":"object"})")}};
  // A message without content must be sent as null, unlike the empty tool result below, which
  // stays "".
  ChatMsg call{"assistant", std::nullopt, std::vector<ToolCallReq>{{"c1", "function", {"bash", "{\"cmd\":\"ls\"}"}}},
               std::nullopt};
  const std::vector<ChatMsg> msgs = {ChatMsg::system("sys"), ChatMsg::user("hi"), call, ChatMsg::tool("c1", "")};
  // The model passed here wins over the handle's own "m".
  auto req = build_chat_body(p, "other-model", msgs, {bash});
  EXPECT_EQ(req.url, "http://127.0.0.1:9/v1/chat/completions");
  // Comparing the whole text fixes the order of the fields: tools come after stream, and
  // stream_options comes last.
  EXPECT_EQ(util::json::dump(req.body),
            R"({"model":"other-model","messages":[{"role":"system","content":"sys"},{"role":"user","content":"hi"},)"
            R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"bash",)"
            R"("arguments":"{\"cmd\":\"ls\"}"}}]},{"role":"tool","content":"","tool_call_id":"c1"}],"stream":true,)"
            R"("tools":[{"type":"function","function":{"name":"bash","description":"Run a command","parameters":)"
            R"({"type":"object"}}}],"stream_options":{"include_usage":true}})");
  EXPECT_EQ(serialize_tool_spec(bash),
            R"({"type":"function","function":{"name":"bash","description":"Run a command","parameters":{"type":"object"}}})");
}

TEST(ChatBody, Reasoning) {
  auto p = handle();
  EXPECT_EQ(body_of(p, "m", {ChatMsg::user("x")}), R"({"model":"m","messages":[{"role":"user","content":"x"}],"stream":true})");
  p.reasoning_effort = "high";
  EXPECT_EQ(body_of(p, "m", {ChatMsg::user("x")}),
            R"({"model":"m","messages":[{"role":"user","content":"x"}],"stream":true,"reasoning":{"effort":"high"}})");
  // The same setting takes another shape for this host: a plain reasoning_effort string instead of
  // the nested reasoning object.
  auto o = handle("https://api.openai.com/v1");
  o.reasoning_effort = "high";
  EXPECT_EQ(body_of(o, "m", {ChatMsg::user("x")}),
            R"({"model":"m","messages":[{"role":"user","content":"x"}],"stream":true,"reasoning_effort":"high"})");
}

TEST(ChatBody, Temperature) {
  struct Case {
    float t;
    ApiKind api;
    // Empty means the field must be missing from the body altogether.
    std::optional<double> sent;
  };
  // Values are rounded to two decimals and clamped. 0.125f is exact in binary and rounds up to
  // 0.13; 1.7f widened to double is about 1.70000005 and must come out as 1.7. The upper bound
  // depends on the API, so 1.7 becomes 1.0 for anthropic, and -1 becomes 0. NaN has no JSON number
  // and is left out.
  const std::vector<Case> cases = {{0.123f, ApiKind::openai, 0.12}, {0.125f, ApiKind::openai, 0.13},
                                   {1.7f, ApiKind::openai, 1.7},    {1.7f, ApiKind::anthropic, 1.0},
                                   {-1.0f, ApiKind::openai, 0.0},   {NAN, ApiKind::openai, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    auto p = handle();
    p.api = c.api;
    p.temperature = c.t;
    ordered_json body = ordered_json::object();
    apply_temperature(p, body);
    if (!c.sent) {
      EXPECT_FALSE(body.contains("temperature"));
    } else {
      // Exact comparison is intended: the rounded double must equal the literal, or the sent text
      // would show stray digits.
      EXPECT_EQ(body.at("temperature").get<double>(), *c.sent);
    }
  }
  auto p = handle();
  p.temperature = 0.5f;
  EXPECT_EQ(body_of(p, "m", {ChatMsg::user("x")}),
            R"({"model":"m","messages":[{"role":"user","content":"x"}],"stream":true,"temperature":0.5})");
  // Once this flag is set the builder drops the field, although p.temperature is still 0.5.
  p.temperature_rejected->store(true);
  EXPECT_EQ(body_of(p, "m", {ChatMsg::user("x")}), R"({"model":"m","messages":[{"role":"user","content":"x"}],"stream":true})");
}

TEST(ChatBody, MaxTokensRoom) {
  auto p = handle();
  // A body of about 20,000 bytes and a window of 8000: room 8000 - 5000.
  const std::string base = body_of(p, "m", {ChatMsg::user("")});
  // Each 'a' needs no escaping and adds one byte, so the body comes to exactly 20,000 bytes.
  const std::string filler(20000 - base.size(), 'a');
  ASSERT_EQ(body_of(p, "m", {ChatMsg::user(filler)}).size(), 20000u);
  p.context_window->store(8000);
  auto req = build_chat_body(p, "m", {ChatMsg::user(filler)}, {});
  // 20,000 bytes at four per token are 5000 tokens; 8000 - 5000 leaves 3000, and a reserve of 256
  // brings it to 2744.
  EXPECT_EQ(req.body.at("max_tokens").get<std::uint64_t>(), 2744u);
  // The handle's own limit caps it.
  p.max_tokens = 100;
  EXPECT_EQ(build_chat_body(p, "m", {ChatMsg::user(filler)}, {}).body.at("max_tokens").get<std::uint64_t>(), 100u);
  // A room of 256 tokens or less, or an unknown window: no max_tokens.
  p.context_window->store(5000 + 256);
  EXPECT_FALSE(build_chat_body(p, "m", {ChatMsg::user(filler)}, {}).body.contains("max_tokens"));
  p.context_window->store(0);
  EXPECT_FALSE(build_chat_body(p, "m", {ChatMsg::user(filler)}, {}).body.contains("max_tokens"));
}

// The text sent is the body's own dump in every shape the builder makes,
// including the "max_tokens" it adds after measuring the rest (numbers of
// one and of several digits), images and cache markers.
TEST(ChatBody, TextIsTheDumpOfTheBody) {
  TempProject proj;
  const std::string a = proj.write("a.png", kPng);
  // Quotes and a non-ASCII letter here, and a broken UTF-8 byte in the user message below, make
  // the escaping part of the comparison.
  ToolSpec bash{"function", {"bash", "Run \"it\" \u00e9", json::parse(R"({"type":"object"})")}};
  const std::vector<ChatMsg> msgs = {ChatMsg::system("sys"), ChatMsg::user("see [image: " + a + "] \xff bad utf-8"),
                                     ChatMsg::assistant("a"), ChatMsg::tool("c", "out")};
  struct Case {
    const char* name;
    std::uint64_t window, max_tokens;
    std::string images, model;
    std::optional<float> temperature;
    bool has_max_tokens;
  };
  // A window of 100000 leaves more than 8192, so the handle's limit is sent; 1200 leaves less, so
  // the window decides. 300 leaves too little once the messages are counted, so the field is
  // dropped. The model name in the last row is what turns the cache markers on, as the handle's
  // cache setting is left at its default.
  const std::vector<Case> cases = {
      {"no window", 0, 8192, "off", "m", std::nullopt, false},
      {"room capped by the handle", 100000, 8192, "off", "m", 0.5f, true},
      {"one-digit max_tokens", 1000, 7, "off", "m", std::nullopt, true},
      {"room left by the window", 1200, 8192, "off", "m", std::nullopt, true},
      {"no room", 300, 8192, "off", "m", std::nullopt, false},
      {"images and cache markers", 100000, 8192, "on", "anthropic/claude-sonnet", 1.0f, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = handle();
    p.context_window->store(c.window);
    p.max_tokens = c.max_tokens;
    p.images = c.images;
    p.temperature = c.temperature;
    p.reasoning_effort = "low";
    auto req = build_chat_body(p, c.model, msgs, {bash});
    EXPECT_EQ(req.body.contains("max_tokens"), c.has_max_tokens);
    // req.text must match byte for byte, so a change to how max_tokens gets into the text has to
    // keep the dump's format.
    EXPECT_EQ(req.text, util::json::dump(req.body));
  }
}

TEST(ChatBody, CacheMarkers) {
  auto p = handle();
  // The system prompt and the later user message get markers, while "u1" stays a plain string. The
  // blank tool result at the end can't carry one.
  const std::vector<ChatMsg> msgs = {ChatMsg::system("sys"), ChatMsg::user("u1"), ChatMsg::assistant("a"),
                                     ChatMsg::user("u2"), ChatMsg::tool("c", " ")};
  auto body = build_chat_body(p, "anthropic/claude-sonnet", msgs, {}).body;
  const auto& m = body.at("messages");
  const std::string marked = R"([{"type":"text","text":"sys","cache_control":{"type":"ephemeral"}}])";
  EXPECT_EQ(util::json::dump(m[0]["content"]), marked);
  EXPECT_EQ(m[1]["content"], "u1");
  EXPECT_EQ(util::json::dump(m[3]["content"]),
            R"([{"type":"text","text":"u2","cache_control":{"type":"ephemeral"}}])");
  EXPECT_EQ(m[4]["content"], " ");  // blank text stays a string
  EXPECT_FALSE(build_chat_body(p, "gpt-4o-mini", msgs, {}).body.at("messages")[0]["content"].is_array());
  // Off beats a Claude model name. The two direct calls below show the opposite: the anthropic API
  // kind is enough under auto, and on works for any API kind tried here, even with the model "x".
  p.prompt_cache = PromptCache::off;
  EXPECT_FALSE(build_chat_body(p, "claude-3", msgs, {}).body.at("messages")[0]["content"].is_array());
  EXPECT_TRUE(use_cache_markers(ApiKind::anthropic, PromptCache::auto_, "x"));
  EXPECT_TRUE(use_cache_markers(ApiKind::openai, PromptCache::on, "x"));
}

TEST(ChatBody, ImagesEnabled) {
  // An explicit on or off, trimmed and in any case, settles it. Otherwise, also for an unknown
  // setting, the model name decides, again ignoring case.
  EXPECT_TRUE(images_enabled("auto", "llava:13b"));
  EXPECT_TRUE(images_enabled("whatever", "Qwen2-VL"));
  EXPECT_FALSE(images_enabled("auto", "llama3"));
  EXPECT_FALSE(images_enabled(" OFF ", "llava"));
  EXPECT_TRUE(images_enabled(" On", "llama3"));
}

TEST(ChatBody, UserAttachmentsAndScreenshots) {
  TempProject proj;
  const std::string a = proj.write("a.png", kPng);
  const std::string b = proj.write("b.PNG", kPng);
  const std::string url = "data:image/png;base64," + attachments::base64_encode(kPng);
  auto p = handle();
  // Forced on, since nothing in the name "m" would enable images.
  p.images = "on";

  // Stage 2: the user's message, passing over a trailing "[app]" note.
  auto body = build_chat_body(p, "m",
                              {ChatMsg::user("look [image: " + a + "] and [image: /nope.png]"),
                               ChatMsg::user("[app] a program note")},
                              {})
                  .body;
  const auto& content = body.at("messages")[0]["content"];
  ASSERT_TRUE(content.is_array());
  // One text part and one image: /nope.png can't be loaded and adds no part, yet its marker stays
  // in the text.
  ASSERT_EQ(content.size(), 2u);
  EXPECT_EQ(content[0]["text"], "look [image: " + a + "] and [image: /nope.png]");
  EXPECT_EQ(content[1]["image_url"]["url"], url);
  EXPECT_EQ(body.at("messages")[1]["content"], "[app] a program note");

  // Stage 1: screenshots named by tool results after the last assistant
  // message; the user message keeps its string.
  ChatMsg call{"assistant", std::nullopt, std::vector<ToolCallReq>{{"c1", "function", {"shot", "{}"}}}, std::nullopt};
  auto body2 = build_chat_body(p, "m",
                               {ChatMsg::user("see [image: " + a + "]"), call,
                                ChatMsg::tool("c1", "[image: " + a + "] [image: " + b + "]")},
                               {})
                   .body;
  const auto& msgs = body2.at("messages");
  // Three messages went in; the fourth is a user message added after the tool result to carry the
  // images.
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_TRUE(msgs[0]["content"].is_string());
  EXPECT_EQ(msgs[3]["role"], "user");
  // A lead text and then one part for each of the two files. Both hold the same bytes, so the last
  // part can be compared with the same url.
  ASSERT_EQ(msgs[3]["content"].size(), 3u);
  EXPECT_EQ(msgs[3]["content"][0]["text"], "[app] The screenshots from the tool results above, so you can see them:");
  EXPECT_EQ(msgs[3]["content"][2]["image_url"]["url"], url);

  // Images count as 1600 tokens each, not by their text size.
  p.context_window->store(10000);
  auto body3 = build_chat_body(p, "m", {ChatMsg::user("[image: " + a + "]")}, {}).body;
  const std::size_t url_len = url.size();
  // The builder measures the body before it adds max_tokens, so that field and its four digits are
  // taken off the dump again.
  const std::size_t len = util::json::dump(body3).size() - std::string(R"(,"max_tokens":)").size() - 4;
  // The data URL is taken out of the length and 1600 put in its place; the rest counts four bytes
  // per token, and the 256 reserve and the 8192 cap apply as usual.
  EXPECT_EQ(body3.at("max_tokens").get<std::uint64_t>(), std::min<std::uint64_t>(8192, 10000 - (1600 + (len - url_len) / 4) - 256));

  // Images off: nothing attached.
  p.images = "off";
  // The name "llava" would enable images under auto, so this shows that off wins and the content
  // stays a string.
  EXPECT_TRUE(build_chat_body(p, "llava", {ChatMsg::user("[image: " + a + "]")}, {}).body.at("messages")[0]["content"].is_string());
}

}  // namespace
}  // namespace tarnwick::provider
