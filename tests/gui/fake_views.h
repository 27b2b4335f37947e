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
  double zoom_level() override { return zoom; }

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
  double zoom = 1.0;
};

// The preview panel: records what it was asked and keeps the completions of
// its asynchronous calls for the test to run, as the toolkit would later on
// the loop thread.
class FakePanelView final : public PanelView {
 public:
  bool navigate(const std::string& url, std::string* error) override {
    calls.push_back("navigate " + url);
    if (navigate_error.empty()) return true;
    *error = navigate_error;
    return false;
  }
  void go_back() override { calls.push_back("back"); }
  void go_forward() override { calls.push_back("forward"); }
  void reload() override { calls.push_back("reload"); }
  bool can_go_back() override { return back; }
  bool can_go_forward() override { return forward; }
  void place(const PanelRect& rect, bool visible) override { placed.push_back({rect, visible}); }
  void evaluate(const std::string& script) override { calls.push_back("evaluate " + script); }
  double scale_factor() override { return scale; }
  void call_function(std::uint64_t id, const std::string& body, PanelCallDone done) override {
    functions.push_back({id, body, std::move(done)});
  }
  void cancel_call(std::uint64_t id) override { cancelled.push_back(id); }
  void capture_png(PanelCallDone done) override { captures.push_back(std::move(done)); }

  // The last placement, or none.
  std::optional<std::pair<PanelRect, bool>> last_place() const {
    if (placed.empty()) return std::nullopt;
    return placed.back();
  }
  bool shown() const { return !placed.empty() && placed.back().second; }

  struct Call {
    std::uint64_t id = 0;
    std::string body;
    PanelCallDone done;
  };
  std::vector<std::string> calls;
  std::vector<std::pair<PanelRect, bool>> placed;
  std::vector<Call> functions;
  std::vector<std::uint64_t> cancelled;
  std::vector<PanelCallDone> captures;
  std::string navigate_error;  // empty: navigations start
  bool back = false, forward = false;
  double scale = 1.0;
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
  void choose_files(std::function<bool(GuiState&, std::vector<std::filesystem::path>)> answer) override {
    calls.push_back("choose_files");
    files_answer = std::move(answer);
  }
  void notify(const std::string& title, const std::string& body) override { calls.push_back("notify " + title + ": " + body); }
  void flash() override { calls.push_back("flash"); }

  std::vector<std::string> calls;
  bool answer_yes = false;
  bool looking = true;
  std::function<bool(GuiState&, std::optional<std::filesystem::path>)> folder_answer;
  std::function<bool(GuiState&, std::vector<std::filesystem::path>)> files_answer;
};

}  // namespace tarnwick::gui::testing
