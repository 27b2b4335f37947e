// The address check, the model-list readers and the system-role note.
#include <gtest/gtest.h>

#include "provider/conncheck.h"
#include "provider/models.h"
#include "provider/netwatch.h"
#include "provider/probes.h"

namespace tarnwick {
namespace {

TEST(ConnCheck, Table) {
  struct Case {
    std::string in, address;
    // Empty when the address is accepted without telling the user, even if it was tidied.
    std::optional<std::string> note;
  };
  // Without a scheme, localhost and a bare host name with a port get http, a dotted name gets
  // https. The /v1 path is added for the Ollama port only when there is no path, so /api stays as
  // typed. Dropping a query, a trailing slash or blanks and lowering the case of scheme and host
  // are silent; the other changes produce a note listing each reason.
  const std::vector<Case> cases = {
      {"localhost:11434", "http://localhost:11434/v1",
       "Provider address changed from `localhost:11434` to `http://localhost:11434/v1`: added http://, Ollama's "
       "OpenAI-style API is at /v1."},
      {"llm.example.com/v1/chat/completions", "https://llm.example.com/v1",
       "Provider address changed from `llm.example.com/v1/chat/completions` to `https://llm.example.com/v1`: added "
       "https://, removed `/chat/completions` (Vesk adds it)."},
      {"https://openrouter.ai/api/v1/models", "https://openrouter.ai/api/v1",
       "Provider address changed from `https://openrouter.ai/api/v1/models` to `https://openrouter.ai/api/v1`: "
       "removed `/models` (Vesk adds it)."},
      {"https://api.openai.com/V1", "https://api.openai.com/v1",
       "Provider address changed from `https://api.openai.com/V1` to `https://api.openai.com/v1`: OpenAI's API is at "
       "/v1."},
      {"https://www.api.openai.com", "https://www.api.openai.com/v1",
       "Provider address changed from `https://www.api.openai.com` to `https://www.api.openai.com/v1`: OpenAI's API "
       "is at /v1."},
      {"gpubox:8000/v1", "http://gpubox:8000/v1",
       "Provider address changed from `gpubox:8000/v1` to `http://gpubox:8000/v1`: added http://."},
      {"http://localhost:11434/api", "http://localhost:11434/api", std::nullopt},
      {"http://host.example/v1?key=1", "http://host.example/v1", std::nullopt},
      {"HTTP://Host.Example/v1", "http://host.example/v1", std::nullopt},
      {"  http://h.example/v1/  ", "http://h.example/v1", std::nullopt},
      {"   ", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = conncheck::check_base_url(c.in);
    EXPECT_EQ(got.address, c.address);
    EXPECT_EQ(got.note, c.note);
  }
}

TEST(ContextLength, FromModelList) {
  // Each entry tests another way to state the size: a direct field, a second field behind a bad
  // first one, and a nested object.
  const json list = json::parse(R"({"data":[
      {"id":"a","context_length":131072},
      {"id":"small","context_length":512,"max_model_len":8192},
      {"id":"top","top_provider":{"context_length":8192}},
      {"id":"neg","context_window":-1,"max_model_len":4096}]})");
  EXPECT_EQ(server::parse_ctx_len_data(list, "a"), std::optional<std::uint64_t>(131072));
  // The search ends at 512 and doesn't go on to the 8192 in max_model_len.
  EXPECT_EQ(server::parse_ctx_len_data(list, "small"), std::nullopt);  // first found below 1024
  EXPECT_EQ(server::parse_ctx_len_data(list, "top"), std::optional<std::uint64_t>(8192));
  // A negative number is not a size at all, so here, unlike for "small", the next field is tried.
  EXPECT_EQ(server::parse_ctx_len_data(list, "neg"), std::optional<std::uint64_t>(4096));
  // No entry for the model: only a single-entry list lends its size.
  EXPECT_EQ(server::parse_ctx_len_data(list, "unknown"), std::nullopt);
  EXPECT_EQ(server::parse_ctx_len_data(json::parse(R"({"data":[{"id":"x","context_length":4096}]})"), "y"),
            std::optional<std::uint64_t>(4096));
  EXPECT_EQ(server::parse_ctx_len_data(json::parse(R"({"data":[]})"), "y"), std::nullopt);
  // An object where the list should be is treated like an empty list.
  EXPECT_EQ(server::parse_ctx_len_data(json::parse(R"({"data":{}})"), "y"), std::nullopt);
}

TEST(ContextLength, FromRunningModels) {
  // Running models may be named by "name" or by "model"; both must be found.
  const json ps = json::parse(R"({"models":[
      {"name":"llama3:latest","context_length":8192},
      {"model":"qwen","context_length":32768},
      {"name":"tiny","context_length":100}]})");
  // Blanks and the ":latest" tag are ignored on both sides: here the list has the tag, in the next
  // check the request has it.
  EXPECT_EQ(server::parse_ctx_len_models(ps, " llama3 "), std::optional<std::uint64_t>(8192));
  EXPECT_EQ(server::parse_ctx_len_models(ps, "qwen:latest"), std::optional<std::uint64_t>(32768));
  EXPECT_EQ(server::parse_ctx_len_models(ps, "tiny"), std::nullopt);
  // With three entries there is no telling which one is meant, so no size is borrowed; the
  // single-entry list below does lend its 2048.
  EXPECT_EQ(server::parse_ctx_len_models(ps, "other"), std::nullopt);
  EXPECT_EQ(server::parse_ctx_len_models(json::parse(R"({"models":[{"name":"x","context_length":2048}]})"), "y"),
            std::optional<std::uint64_t>(2048));
  // The tag is removed repeatedly, not just once.
  EXPECT_EQ(server::normalize_model_name(" m:latest:latest "), "m");
}

TEST(ModelIds, Shapes) {
  // The result is sorted and free of duplicates; a numeric id and an entry without one are passed
  // over.
  EXPECT_EQ(provider::model_ids(json::parse(R"({"data":[{"id":"b"},{"id":"a"},{"id":"b"},{"id":7},{}]})")),
            (std::vector<std::string>{"a", "b"}));
  // "id" wins over "name" when an entry has both, so "x" doesn't appear.
  EXPECT_EQ(provider::model_ids(json::parse(R"({"models":[{"name":"n"},{"id":"i","name":"x"}]})")),
            (std::vector<std::string>{"i", "n"}));
  // A bare array of strings is accepted as well, and the number in it is ignored.
  EXPECT_EQ(provider::model_ids(json::parse(R"(["z","y",3])")), (std::vector<std::string>{"y", "z"}));
  EXPECT_TRUE(provider::model_ids(json::parse(R"({"other":[]})")).empty());
  EXPECT_TRUE(provider::model_ids(json()).empty());
}

TEST(SystemToUserNote, MovesTheSystemPrompt) {
  using provider::ChatMsg;
  using provider::SystemRole;
  std::vector<ChatMsg> msgs = {ChatMsg::system("Be brief."), ChatMsg::user("hi")};
  // A copy, because the function edits the list in place and msgs is needed unchanged for the
  // dropped case.
  auto same = msgs;
  server::prompt::system_to_user_note(same, SystemRole::reaches);
  EXPECT_EQ(same, msgs);
  server::prompt::system_to_user_note(same, SystemRole::untested);
  EXPECT_EQ(same, msgs);
  // The system message is removed and its text comes back as a user message at the end, after
  // "hi", so the count stays at two.
  server::prompt::system_to_user_note(msgs, SystemRole::dropped);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], ChatMsg::user("hi"));
  EXPECT_EQ(msgs[1], ChatMsg::user("[app] Instructions for this chat, sent here because this server has no system "
                                   "role:\n\nBe brief."));
  // A blank prompt is removed too, but there is nothing to pass on, so no note is added.
  std::vector<ChatMsg> blank = {ChatMsg::system("  "), ChatMsg::user("hi")};
  server::prompt::system_to_user_note(blank, SystemRole::dropped);
  EXPECT_EQ(blank, (std::vector<ChatMsg>{ChatMsg::user("hi")}));
}

TEST(NetWatch, EndpointChoice) {
  config::MapEnv env;
  EXPECT_EQ(netwatch::watch_endpoint("http://localhost:11434/v1", env), (netwatch::Endpoint{"localhost", 11434}));
  // No port in the address, so the scheme's default is used.
  EXPECT_EQ(netwatch::watch_endpoint("https://api.example.com/v1", env), (netwatch::Endpoint{"api.example.com", 443}));
  // The brackets belong to the URL syntax and must not end up in the host.
  EXPECT_EQ(netwatch::watch_endpoint("http://[::1]:8080", env), (netwatch::Endpoint{"::1", 8080}));
  // A scheme without a known default port gives no endpoint.
  EXPECT_EQ(netwatch::watch_endpoint("ftp2://h/x", env), std::nullopt);
  EXPECT_EQ(netwatch::watch_endpoint("not a url", env), std::nullopt);
  // A proxy variable holding only blanks counts as unset, so the endpoint is still found.
  env.set("https_proxy", "  ");
  EXPECT_TRUE(netwatch::watch_endpoint("http://h:1", env));
  // With a real proxy set, the same address that worked just above yields nothing.
  env.set("ALL_PROXY", "http://proxy:3128");
  EXPECT_EQ(netwatch::watch_endpoint("http://h:1", env), std::nullopt);
}

}  // namespace
}  // namespace tarnwick
