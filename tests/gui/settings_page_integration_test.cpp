// The settings page's arms of the dispatcher against a real core and the
// fake model server: the page's JSON goes through the protocol, the saves
// land in the view, the configuration file and the running core, and the
// connection check and the model list come back through the task channel.
#include "gui/settings_page.h"

#include <regex>

#include <gtest/gtest.h>

#include "../core/config_test_support.h"
#include "core/core_log.h"
#include "gui/gui_fixture.h"
#include "gui/window.h"
#include "support/fake_llm.h"

namespace tarnwick::gui {
namespace {

namespace fl = fake_llm;
using namespace std::chrono_literals;

// The round trip's length differs from run to run, so "in 12 ms" is turned into "in N ms" before
// texts are compared.
std::string without_ms(const std::string& text) { return std::regex_replace(text, std::regex(" in \\d+ ms"), " in N ms"); }

// Each test sends the page's JSON with page() and reads the window state through s(). Results of
// background work that are posted as tasks show up there only after run_next_task() has run them.
class SettingsPageTest : public ::testing::Test, public testing::GuiFixture {
 protected:
  void SetUp() override {
    corelog::set_path_source([log = path("core.log")] { return log; });
    ASSERT_TRUE(llm_.start());
    llm_.set_models({{"fake-model"}, {"other-model"}});
    open(llm_.base_url() + "/v1");
  }
  void TearDown() override {
    llm_.stop();
    // Takes back the path source, so that nothing logs into this test's folder after it is gone.
    corelog::set_path_source({});
  }
  std::string config_text() { return cfgtest::read_file(s().setup.config_file); }
  std::string save_message(const std::string& model, const std::optional<std::string>& key = std::nullopt) {
    json m = {{"type", "save_settings"}, {"base_url", llm_.base_url() + "/v1"}, {"model", model},
              {"reasoning_effort", "high"}};
    // Without a typed key the field is left out rather than sent empty, so the save can tell
    // "nothing typed" from a typed value.
    if (key) m["api_key"] = *key;
    return m.dump();
  }

  fl::Script script_;
  // Built from script_, so script_ must stay declared above it: members are initialised in
  // declaration order.
  fl::FakeLlm llm_{script_};
};

TEST_F(SettingsPageTest, ASavedProviderFillsThePanelAndTheCheckSaysHowItWent) {
  struct Case {
    const char* model;
    std::string check;
    LineKind kind;
  };
  const Case cases[] = {
      {"fake-model", "Connected to 127.0.0.1 in N ms: `fake-model` is available.", LineKind::note},
      {"missing-model",
       "Connected to 127.0.0.1 in N ms, but it does not offer `missing-model`. Did you mean: `fake-model`, "
       "`other-model`?",
       LineKind::error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    // Both cases share one window. The flag is raised again so that each save has to clear it, and
    // the lines are emptied so that back() can only be a line of this case.
    s().settings.needs_setup = true;
    s().lines.clear();
    EXPECT_TRUE(page(save_message(c.model, "sk-typed")));
    ASSERT_FALSE(s().lines.empty());
    // The saved line is there as soon as the message is handled; the check's sentence cannot be,
    // since it waits as a task until run_next_task().
    EXPECT_EQ(s().lines.back(),
              (ChatLine{LineKind::note, "Settings saved to " + s().setup.config_file.string() +
                                            ". The new model is used from the next message; a few options (small "
                                            "model, limits) apply after a restart. Checking the connection…"}));
    EXPECT_EQ(s().settings.base_url, llm_.base_url() + "/v1");
    EXPECT_EQ(s().settings.model, c.model);
    EXPECT_EQ(s().settings.reasoning_effort, "high");
    EXPECT_TRUE(s().settings.has_key);
    EXPECT_FALSE(s().settings.needs_setup);
    EXPECT_NE(config_text().find(std::string("model = '") + c.model + "'"), std::string::npos) << config_text();

    // The check installs the handle, then its sentence comes as a task.
    EXPECT_TRUE(run_next_task(20s));
    ASSERT_FALSE(s().lines.empty());
    EXPECT_EQ(s().lines.back().kind, c.kind);
    EXPECT_EQ(without_ms(s().lines.back().text), c.check);
    EXPECT_EQ(core().provider->copy().model, c.model);
    EXPECT_EQ(core().provider->copy().api_key, "sk-typed");
  }

  // A save that stops says why and leaves the panel as it was.
  s().settings.needs_setup = true;
  EXPECT_TRUE(page(save_message(" ")));
  EXPECT_EQ(s().lines.back(),
            (ChatLine{LineKind::note, "Settings not saved: the provider address and the model are both needed"}));
  // Still the model of the loop's last case, because a save that stops changes neither the panel's
  // values nor needs_setup.
  EXPECT_EQ(s().settings.model, "missing-model");
  EXPECT_TRUE(s().settings.needs_setup);
  // Zero is exact here: the two checks of the loop were each taken off the queue by their own
  // run_next_task().
  EXPECT_EQ(queued_tasks(), 0u) << "no check was started";

  // The next push carries the panel's values.
  window::push_state(s());
  EXPECT_EQ(view.last_render()["settings"]["model"], "missing-model");
  EXPECT_EQ(view.last_render()["settings"]["has_key"], true);
}

TEST_F(SettingsPageTest, PickingAWebsiteModelSavesItWithThePanelsAddressAndEffort) {
  s().settings.base_url = llm_.base_url() + "/v1";
  s().settings.model = "fake-model";
  s().settings.reasoning_effort = "low";
  s().site_models = {{"fake-model", "Fake", 1, 1}, {"other-model", "Other", 1, 2}};
  // The message carries only an id. Address and effort are taken from the panel, which is why they
  // are set above without any save.
  EXPECT_TRUE(page(R"({"type":"pick_model","id":"other-model"})"));
  EXPECT_EQ(s().settings.model, "other-model");
  EXPECT_EQ(s().settings.reasoning_effort, "low");
  EXPECT_FALSE(s().settings.has_key) << "no key was typed or saved";
  EXPECT_EQ(s().lines.front().kind, LineKind::error) << "the missing key is said first";
  EXPECT_EQ(config_text(), "[provider]\nbase_url = '" + llm_.base_url() + "/v1'\nmodel = 'other-model'\n"
                           "reasoning_effort = 'low'\n");
  EXPECT_TRUE(run_next_task(20s));
  EXPECT_EQ(without_ms(s().lines.back().text),
            "Connected to 127.0.0.1 in N ms: `other-model` is available. No API key is set; most providers need one "
            "for chat.");
}

TEST_F(SettingsPageTest, ThePromptAndTemperatureReachTheNextMessage) {
  EXPECT_TRUE(page(R"({"type":"save_prompt","text":"  Answer in French.  ","replace":false})"));
  EXPECT_EQ(s().lines.back().text, "Your instructions are added after Vesk's. They apply from the next message.");
  EXPECT_EQ(s().settings.system_prompt, "Answer in French.");
  EXPECT_FALSE(s().settings.prompt_replaces);
  EXPECT_TRUE(page(R"({"type":"save_temperature","value":0.7})"));
  EXPECT_EQ(s().lines.back().text, "Temperature set to 0.7. It applies from the next message.");
  EXPECT_EQ(s().settings.temperature, std::optional<float>(0.7f));
  EXPECT_EQ(config_text(), "[agent]\nextra_prompt = 'Answer in French.'\n\n[provider]\ntemperature = 0.7\n");
  window::push_state(s());
  // Compared as a double although the panel holds a float: 0.7f widened as it is would be about
  // 0.699999988, so the value must be brought back to 0.7 for the page.
  EXPECT_EQ(view.last_render()["settings"]["temperature"], 0.7);
  EXPECT_EQ(view.last_render()["settings"]["system_prompt"], "Answer in French.");

  // The reply has to be scripted before the message is sent, and the run waited for before the
  // requests are read; otherwise the list could still be empty.
  llm_.add_rule(fl::chat_once(fl::text_response("Bonjour.")));
  EXPECT_TRUE(page(R"({"type":"new"})"));
  const std::string chat = s().current_chat.value_or("");
  EXPECT_TRUE(page(R"({"type":"send","text":"hello"})"));
  ASSERT_TRUE(run_finished(chat));
  const auto sent = llm_.requests_to(fl::Endpoint::chat_completions);
  ASSERT_FALSE(sent.empty());
  const fl::RequestRecord& request = sent.back();
  ASSERT_TRUE(request.body_json) << request.body;
  // A request without the field gives the default 0.0 and fails the check.
  EXPECT_DOUBLE_EQ(request.body_json->value("temperature", 0.0), 0.7);
  EXPECT_NE(request.body.find("Answer in French."), std::string::npos);

  // Cleared, both go; the file is written whole again.
  EXPECT_TRUE(page(R"({"type":"save_prompt","text":"   "})"));
  EXPECT_EQ(s().lines.back().text, "System prompt cleared: Vesk's own instructions are used.");
  EXPECT_EQ(s().settings.system_prompt, "");
  // The clearing message names no "replace", and the flag was false before it; a missing one is
  // read as true.
  EXPECT_TRUE(s().settings.prompt_replaces);
  EXPECT_TRUE(page(R"({"type":"save_temperature","value":null})"));
  EXPECT_EQ(s().lines.back().text, "Temperature: the model's default (none sent).");
  EXPECT_EQ(s().settings.temperature, std::nullopt);
}

TEST_F(SettingsPageTest, AFailedPromptOrTemperatureSaveKeepsThePanel) {
  // Valid TOML in which neither name is a table: one is a string, the other an array. Each save
  // stops at its own section, and the file stays as it is to the byte.
  cfgtest::write_file(s().setup.config_file, "agent = \"not a table\"\nprovider = [1]\n");
  s().settings.system_prompt = "old";
  s().settings.temperature = 1.0f;
  EXPECT_TRUE(page(R"({"type":"save_prompt","text":"new","replace":true})"));
  EXPECT_EQ(s().lines.back(), (ChatLine{LineKind::note, "System prompt not saved: [agent] in " +
                                                            s().setup.config_file.string() + " is not a table"}));
  EXPECT_EQ(s().settings.system_prompt, "old");
  EXPECT_TRUE(page(R"({"type":"save_temperature","value":0.2})"));
  EXPECT_EQ(s().lines.back(), (ChatLine{LineKind::note, "Temperature not saved: [provider] in " +
                                                            s().setup.config_file.string() + " is not a table"}));
  EXPECT_EQ(s().settings.temperature, std::optional<float>(1.0f));
  EXPECT_EQ(config_text(), "agent = \"not a table\"\nprovider = [1]\n");
}

TEST_F(SettingsPageTest, LoadModelsListsOnTheBusAndAFailureCountsUp) {
  // False, since nothing in the view changes yet: the list comes later as an event on the bus, and
  // only a failure is posted as a task.
  EXPECT_FALSE(page(json{{"type", "list_models"}, {"base_url", llm_.base_url() + "/v1"}, {"api_key", "sk-1"}}.dump()));
  auto info = next_event<ev::ModelInfo>();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->available, (std::vector<std::string>{"fake-model", "other-model"}));
  const auto lists = llm_.requests_to(fl::Endpoint::models);
  EXPECT_TRUE(std::any_of(lists.begin(), lists.end(), [](const auto& r) { return r.header("authorization") == "Bearer sk-1"; }));
  EXPECT_EQ(queued_tasks(), 0u) << "a list with models posts nothing";

  // Without an address in the message, the panel's; an empty list is a
  // failure text, and the same text again still counts up.
  llm_.set_models({});
  // No /v1 here, so the address in the failure text is the panel's with /models joined to it.
  s().settings.base_url = llm_.base_url();
  for (std::uint64_t seq : {1u, 2u}) {
    EXPECT_FALSE(page(R"({"type":"list_models"})"));
    EXPECT_TRUE(run_next_task(20s));
    EXPECT_EQ(s().settings.models_error,
              llm_.base_url() + "/models listed no models. Check the saved address and key (Save first), then try again.");
    // The second text equals the first, so only the counter lets the page see that another attempt
    // failed.
    EXPECT_EQ(s().settings.models_error_seq, seq);
  }
}

}  // namespace
}  // namespace tarnwick::gui
