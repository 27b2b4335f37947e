// The connection check and "Load models" against the fake model server.
#include "gui/connection_check.h"

#include <fstream>
#include <sstream>

#include <thread>

#include "core/endpoint.h"
#include "core/saved_keys.h"
#include "provider/conncheck.h"
#include "settings_support.h"

namespace tarnwick::gui::settings {
namespace {

namespace fl = fake_llm;
using namespace std::chrono_literals;

class ConnectionCheckTest : public testing::SettingsCoreTest {
 protected:
  // The handle is moved into check_connection, so every call builds a new one. The address and
  // model are passed once more next to it, as the text of the result needs them.
  CheckResult check(const std::string& address, const std::string& model, const std::string& key,
                    CheckOptions options = {}) {
    auto p = provider::new_provider(address, key, model, 600);
    EXPECT_TRUE(p) << p.error().one_line();
    return check_connection(core_, std::move(*p), address, model, options);
  }
  // The rule never runs out. The probes started by the install ask for the model list as well, and
  // a rule for a single use could be spent on one of them before the check gets its answer.
  static fl::Rule models_answer(std::string path, fl::Response r) {
    return fl::Rule{fl::Match{.path = std::move(path)}, std::move(r), fl::Rule::forever};
  }
  std::string log_text() {
    std::ifstream in(tmp_ / "core.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

// Each case gives the fake server its answers and compares the whole sentence, so changing a word
// in the check means changing it here too.
TEST_F(ConnectionCheckTest, EachAnswerGetsItsSentence) {
  make_core();
  const std::string a = llm_.base_url();
  struct Case {
    const char* name;
    std::vector<fl::Rule> rules;
    std::vector<fl::ModelEntry> models;
    std::string address_suffix;
    std::string model;
    std::string key;
    std::string want;
    bool ok;
  };
  const fl::Response not_found{.status = 404};
  // A result can be connected and still not ok, as when the model is not offered, while a 429
  // counts as ok because the key and address work. A list that is empty or not JSON says nothing
  // against the model. After a 404 the address is tried once more with "/v1", and that decides
  // between the two 404 sentences. Suggestions are ordered by closeness: `z-ai/glm-4.6` comes
  // before the "-air" model, although the server lists it later.
  const std::vector<Case> cases = {
      {"offered", {}, {{"fake-model"}}, "", "fake-model", "k",
       "Connected to 127.0.0.1 in N ms: `fake-model` is available.", true},
      {"no key", {}, {{"fake-model"}}, "", "fake-model", "",
       "Connected to 127.0.0.1 in N ms: `fake-model` is available. No API key is set; most providers need one for "
       "chat.",
       true},
      {"empty list", {}, {}, "", "fake-model", "k", "Connected to 127.0.0.1 in N ms.", true},
      {"not JSON", {models_answer("/models", {.body = "<html>hello</html>", .content_type = "text/html"})}, {}, "",
       "fake-model", "k", "Connected to 127.0.0.1 in N ms.", true},
      {"suggested", {}, {{"z-ai/glm-4.6-air"}, {"openai/gpt-4o"}, {"z-ai/glm-4.6"}}, "", "glm-4.6", "k",
       "Connected to 127.0.0.1 in N ms, but it does not offer `glm-4.6`. Did you mean: `z-ai/glm-4.6`, "
       "`z-ai/glm-4.6-air`?",
       false},
      {"nothing alike", {}, {{"alpha"}, {"beta"}}, "", "gamma", "",
       "Connected to 127.0.0.1 in N ms, but it does not offer `gamma`. It offers 2 models; pick one in Load models. "
       "No API key is set; most providers need one for chat.",
       false},
      {"401", {models_answer("/models", {.status = 401})}, {}, "", "m", "k",
       "127.0.0.1 rejected the API key (401). Paste the key again and check it is a key for this provider.", false},
      {"403", {models_answer("/models", {.status = 403})}, {}, "", "m", "k",
       "127.0.0.1 rejected the API key (403). Paste the key again and check it is a key for this provider.", false},
      {"402", {models_answer("/models", {.status = 402})}, {}, "", "m", "k",
       "127.0.0.1 answered 402 Payment Required: this account has no credit left. Top it up, or use another "
       "provider.",
       false},
      {"404 at /v1", {models_answer("/v1/models", not_found)}, {}, "/v1", "m", "k",
       "Nothing at " + a +
           "/v1/models (404): the address is probably wrong. OpenAI-style addresses usually end in /v1 (OpenRouter: "
           "https://openrouter.ai/api/v1).",
       false},
      {"404, /v1 answers", {models_answer("/models", not_found)}, {}, "", "m", "k",
       "Nothing at " + a + "/models (404), but " + a + "/v1 answers: use that address.", false},
      {"404 twice", {models_answer("/models", not_found), models_answer("/v1/models", not_found)}, {}, "", "m", "k",
       "Nothing at " + a +
           "/models (404): the address is probably wrong. OpenAI-style addresses usually end in /v1 (OpenRouter: "
           "https://openrouter.ai/api/v1).",
       false},
      {"429", {models_answer("/models", {.status = 429})}, {}, "", "m", "",
       "Connected to 127.0.0.1, but it is rate-limiting this key right now (429). Messages wait for it.", true},
      {"503", {models_answer("/models", {.status = 503})}, {}, "", "m", "k",
       "127.0.0.1 is having trouble (503). The address looks right: try again in a moment.", false},
      {"418", {models_answer("/models", {.status = 418, .body = "  I'm a teapot\n", .content_type = "text/plain"})},
       {}, "", "m", "k", "127.0.0.1 answered 418: I'm a teapot", false},
  };
  for (const auto& c : cases) {
    llm_.set_script(fl::Script{.rules = c.rules, .models = c.models});
    // Cleared for each case, so that the header check below cannot be satisfied by a request of an
    // earlier one.
    llm_.clear_requests();
    const CheckResult got = check(a + c.address_suffix, c.model, c.key);
    // The measured time differs on every run, so without_ms puts "N" in its place before
    // comparing.
    EXPECT_EQ(without_ms(got.text), c.want) << c.name;
    EXPECT_EQ(got.ok, c.ok) << c.name;
    // The key goes as the chat-completions dialect sends it. (The probes the
    // install starts ask too, and those of the case before may come late.)
    const auto lists = llm_.requests_to(fl::Endpoint::models);
    // With no key the expected header value is empty: the request must not carry a "Bearer" with
    // nothing after it.
    const std::string auth = c.key.empty() ? "" : "Bearer " + c.key;
    EXPECT_TRUE(std::any_of(lists.begin(), lists.end(), [&](const auto& r) { return r.header("authorization") == auth; }))
        << c.name;
    // Only an address without "/v1" is tried again with it.
    for (const auto& r : lists) EXPECT_EQ(r.path.find("/v1/v1"), std::string::npos) << c.name;
  }
}

TEST_F(ConnectionCheckTest, ARequestWithoutAnAnswerNamesTheHost) {
  make_core();
  // Nothing listens on a port just freed.
  fl::FakeLlm gone;
  ASSERT_TRUE(gone.start());
  const std::string closed = gone.base_url();
  gone.stop();
  auto refused = check(closed, "m", "k");
  // Only the start is compared, since the rest is the system's own wording of the connection
  // error.
  EXPECT_TRUE(refused.text.starts_with("Nothing answered at 127.0.0.1 (could not connect: ")) << refused.text;
  EXPECT_FALSE(refused.ok);

  // The top-level domain "invalid" is reserved and never resolves, so the lookup fails on any
  // network.
  auto unknown = check("http://nowhere.invalid", "m", "k");
  EXPECT_EQ(unknown.text,
            "nowhere.invalid was not found (the name lookup failed). Check the spelling. If it is right, this "
            "network's DNS is failing for it: try again in a moment.");
  EXPECT_FALSE(unknown.ok);

  // A server that takes the request and never answers.
  llm_.set_script(fl::Script{.rules = {models_answer("/models", {.head_delay = 1min})}});
  // The server holds its answer back for a minute, and the short timeout ends the wait after 300
  // ms. The sentence still says 12 s, because its wording does not follow the option.
  auto silent = check(llm_.base_url(), "m", "k", CheckOptions{.request_timeout = 300ms});
  EXPECT_EQ(silent.text, "127.0.0.1 did not answer within 12 s: it is down or very slow right now.");
  EXPECT_FALSE(silent.ok);
}

TEST_F(ConnectionCheckTest, TheCheckInstallsTheProviderFirstAndLogsItsSentence) {
  // The core starts on another address, so that the checks below can tell the installed handle
  // from the old one.
  make_core("http://127.0.0.1:9");
  core_->provider->context_window.store(4096);
  core_->provider->system_role.store(provider::SystemRole::dropped);
  // A status left over from the old address. It would be misleading next to the new one, so the
  // install has to empty its text.
  core_->provider_status = ProviderStatus{5, false, "GET http://127.0.0.1:9/models → could not connect"};
  // The model is not offered: the handle is installed whatever the check finds.
  llm_.set_models({{"other"}});
  auto result = check(llm_.base_url(), "wanted", "k");
  EXPECT_FALSE(result.ok);
  // A copy taken after the check shows what the rest of the core now uses: address, model and key
  // were all replaced, although the result was not ok.
  const auto running = core_->provider->copy();
  EXPECT_EQ(running.base_url, llm_.base_url());
  EXPECT_EQ(running.model, "wanted");
  EXPECT_EQ(running.api_key, "k");
  EXPECT_EQ(core_->provider_status->text, "");
  // The watcher is woken to look at the new address at once.
  EXPECT_TRUE(core_->provider_wakeup.wait_for(0ms));
  // The log holds the sentence with its measured time, so the raw text is searched for and not the
  // form with "N".
  EXPECT_NE(log_text().find("[gui] settings check: " + result.text), std::string::npos) << log_text();
  // The probes start again for the new model: the system-role probe reaches it.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  bool probed = false;
  // The probe runs in the background and may arrive after the check has returned. Polling ends as
  // soon as it is seen and gives up after 10 s, which is quicker and steadier than one fixed
  // sleep.
  while (!probed && std::chrono::steady_clock::now() < deadline) {
    for (const auto& r : llm_.requests()) probed = probed || r.role_probe;
    if (!probed) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(probed);
}

TEST_F(ConnectionCheckTest, LoadModelsUsesTheRunningHandleOrANewOne) {
  make_core("", "running-key");
  // Subscribed before the first fetch, so that its event is not missed. Every fetch below
  // publishes one event, and each has to be taken out in turn.
  auto rx = core_->events.subscribe();
  llm_.set_models({{"b"}, {"a"}});
  const ModelsTarget running{llm_.base_url(), "running-key"};
  // No value means no error; the models themselves arrive by the event. The server lists "b"
  // before "a", and the event has them sorted.
  EXPECT_EQ(fetch_models(*core_, running), std::nullopt);
  auto info = rx.try_recv();
  ASSERT_TRUE(info.ok());
  ASSERT_TRUE(info.item->get<ev::ModelInfo>());
  EXPECT_EQ(*info.item->get<ev::ModelInfo>(), (ev::ModelInfo{"fake-model", {"a", "b"}}));
  EXPECT_EQ(llm_.requests().back().header("authorization"), "Bearer running-key");

  // Another key: a handle of its own, with that key.
  llm_.set_models({});
  // An empty list is reported twice: as a text for the panel and as an event without models, so
  // that names from an earlier fetch do not stay on offer.
  EXPECT_EQ(fetch_models(*core_, {llm_.base_url() + "/v1", "other-key"}),
            llm_.base_url() + "/v1/models listed no models. Check the saved address and key (Save first), then try "
                              "again.");
  EXPECT_EQ(llm_.requests().back().header("authorization"), "Bearer other-key");
  EXPECT_EQ(llm_.requests().back().path, "/v1/models");
  info = rx.try_recv();
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(*info.item->get<ev::ModelInfo>(), (ev::ModelInfo{"fake-model", {}}));

  // The task posts the text for the panel.
  std::optional<std::string> posted;
  // The callback writes to a local variable, so the task must have ended before that variable is
  // read or goes out of scope.
  ASSERT_TRUE(spawn_fetch_models(core_, {llm_.base_url(), "k"}, [&](std::string e) { posted = std::move(e); })
                  .wait_for(10s));
  EXPECT_EQ(posted, llm_.base_url() + "/models listed no models. Check the saved address and key (Save first), then "
                                      "try again.");
  // Takes out the event of the fetch just done; otherwise the check after the failing fetch would
  // read this one instead.
  ASSERT_TRUE(rx.try_recv().ok());

  llm_.set_script(fl::Script{.rules = {models_answer("/models", {.status = 500, .body = "down"})}});
  auto error = fetch_models(*core_, running);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "Could not load models: listing models at " + llm_.base_url() +
                        "/models: the provider returned 500 Internal Server Error: down");
  // A failed fetch publishes an empty list too, with the running model still named in it.
  info = rx.try_recv();
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(*info.item->get<ev::ModelInfo>(), (ev::ModelInfo{"fake-model", {}}));
}

TEST_F(ConnectionCheckTest, LoadModelsFindsTheSavedKeyOfTheAddress) {
  make_core();
  // The keys are saved for one address with "/v1" and one without. The lookups below use "/v1" for
  // both, so the ending must not decide whether a key is found.
  ASSERT_TRUE(save_keys(core_->data_dir, "saved-b", "https://b.example/v1"));
  ASSERT_TRUE(save_keys(core_->data_dir, "saved-a", "https://a.example"));
  // The message's address is normalised; its key wins as it is.
  const std::string typed = "a.example/v1/chat/completions/";
  // The last argument is the panel's address, which is used only when the message brings none.
  EXPECT_EQ(models_target(*core_, typed, std::nullopt, "ignored").address, conncheck::check_base_url(typed).address);
  EXPECT_EQ(models_target(*core_, "https://a.example/v1", std::nullopt, "").key, "saved-a");
  // A typed key wins over the saved "saved-a" and keeps its blanks, as nothing is trimmed at this
  // point.
  EXPECT_EQ(models_target(*core_, "https://a.example/v1", " typed ", "").key, " typed ");
  // Without an address in the message, the panel's.
  EXPECT_EQ(models_target(*core_, std::nullopt, std::nullopt, "https://b.example/v1/"),
            (ModelsTarget{"https://b.example/v1", "saved-b"}));
  // With nothing saved for this address the key is empty. This is also the baseline for the
  // running key below, which is found only once its owner is set to the same endpoint.
  EXPECT_EQ(models_target(*core_, std::nullopt, std::nullopt, "https://c.example").key, "");
  // The running key counts for the endpoint it was chosen for.
  core_->config.provider.api_key = "running-key";
  // The owner is stored as the label of the endpoint, so the key chosen for the address without
  // "/v1" also serves the one with it.
  core_->config.provider.key_owner = provider::endpoint_label("https://c.example");
  EXPECT_EQ(models_target(*core_, std::nullopt, std::nullopt, "https://c.example/v1").key, "running-key");
}

}  // namespace
}  // namespace tarnwick::gui::settings
