// Recording stand-ins for the window's views: what the display-free window
// core asked of the page, the panel and the window, in order.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/state.h"
#include "gui/views.h"
#include "util/json.h"

namespace tarnwick::gui::testing {

class FakeMainView final : public MainView {
 public:
  void evaluate(const std::string& script) override { scripts.push_back(script); }
  void set_zoom(double factor) override { zooms.push_back(factor); }

  // The payloads of the calls to `fn` ("render", "showUsage", ...), oldest first.
  std::vector<json> payloads(std::string_view fn) const {
    const std::string head = "window." + std::string(fn) + "&&window." + std::string(fn) + "(";
    std::vector<json> out;
    for (const auto& s : scripts) {
      if (!s.starts_with(head) || s.back() != ')') continue;
      auto parsed = util::json::parse(std::string_view(s).substr(head.size(), s.size() - head.size() - 1));
      if (parsed) out.push_back(*parsed);
    }
    return out;
  }
  // The payload of the latest `window.render`, or null.
  json last_render() const {
    auto all = payloads("render");
    return all.empty() ? json(nullptr) : all.back();
  }

  std::vector<std::string> scripts;
  std::vector<double> zooms;
};

class FakeWindowOps final : public WindowOps {
 public:
  void minimize() override { calls.push_back("minimize"); }
  void toggle_maximize() override { calls.push_back("toggle_maximize"); }
  // Answers at once with `answer_yes`.
  void ask_yes_no(const std::string& caption, const std::string& text, std::function<void(bool)> answer) override {
    calls.push_back("ask " + caption + ": " + text);
    answer(answer_yes);
  }
  void error_box(const std::string& caption, const std::string& text) override {
    calls.push_back("error_box " + caption + ": " + text);
  }
  void choose_folder(std::function<bool(GuiState&, std::optional<std::filesystem::path>)> answer) override {
    calls.push_back("choose_folder");
    folder_answer = std::move(answer);
  }
  bool user_is_looking() override { return looking; }
  void notify(const std::string& title, const std::string& body) override { calls.push_back("notify " + title + ": " + body); }
  void flash() override { calls.push_back("flash"); }

  std::vector<std::string> calls;
  bool answer_yes = false;
  bool looking = true;
  std::function<bool(GuiState&, std::optional<std::filesystem::path>)> folder_answer;
};

}  // namespace tarnwick::gui::testing
