// The state payloads the desktop page tests draw: the state JSON of a fresh
// window without a chat (tests/fixtures/gui/state.json, every key of the
// state the page receives), with the keys a test names replaced, plus small
// builders for its rows.
//
// This is the one place the page tests make payloads. It stands in for the
// program's own payload builder; once that is linked into these tests,
// `state` builds a window state and serialises it instead.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwick::guitest {

using json = nlohmann::json;

// The keys of the state payload, in the order the fixture writes them.
inline const std::vector<std::string>& state_keys() {
  static const std::vector<std::string> keys = {
      "session", "active_file", "title", "busy", "step", "perm_mode", "api", "api_detail", "api_label",
      "sessions", "agents", "editors", "commands", "file_matches", "followups", "git", "attach", "compose",
      "question", "ghost", "ghost_pause_ms", "starters", "login", "settings", "projects", "current_project",
      "entries", "entries_from", "entries_len", "browser", "dev_server", "usage", "approval", "office"};
  return keys;
}

inline json fresh_state() {
  std::ifstream in(std::string(TARNWICK_FIXTURES_DIR) + "/gui/state.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return json::parse(text);
}

// A fresh window's state with the top-level keys of `changes` replaced
// (a key's whole value, so a test names every field of an object it sets).
inline json state(const json& changes = json::object()) {
  static const json fresh = fresh_state();
  json s = fresh;
  for (auto it = changes.begin(); it != changes.end(); ++it) s[it.key()] = it.value();
  return s;
}

// One transcript line: kind letter and text.
inline json line(const std::string& k, const std::string& t) { return {{"k", k}, {"t", t}}; }

// The transcript keys of a push that sends `lines` from index `from` on, of
// a transcript that is `from + lines.size()` long.
inline json transcript(const json& lines, std::size_t from = 0) {
  return {{"entries", lines}, {"entries_from", from}, {"entries_len", from + lines.size()}};
}
inline json with(json base, const json& more) {
  for (auto it = more.begin(); it != more.end(); ++it) base[it.key()] = it.value();
  return base;
}

// A sidebar row; `extra` replaces any of its fields.
inline json chat(const std::string& id, const std::string& title, const json& extra = json::object()) {
  json row = {{"id", id},          {"title", title}, {"active", false},   {"project", nullptr}, {"pinned", false},
              {"archived", false}, {"empty", false}, {"updated", 1700000000000}, {"running", false},
              {"needs", false}};
  return with(row, extra);
}
inline json project(const std::string& id, const std::string& name, bool missing = false) {
  return {{"id", id}, {"name", name}, {"root", "/home/user/code/" + name}, {"missing", missing}};
}
// An approval card as the program sends it.
inline json approval(const std::string& id, const std::string& tool, const std::string& detail,
                     const json& extra = json::object()) {
  json a = {{"id", id}, {"tool", tool}, {"detail", detail}, {"secs_left", 120}, {"other_chat", false},
            {"chat", "New chat"}, {"queued", 0}};
  return with(a, extra);
}
// A child agent as the office view writes it.
inline json agent(const std::string& id, const std::string& name, const std::string& state,
                  const json& extra = json::object()) {
  json a = {{"id", id},     {"name", name},      {"task", "Your work order: tidy the parser"},
            {"state", state}, {"detail", ""},     {"secs", 12}, {"dept", nullptr}, {"director", false},
            {"label", "tidy the parser"}, {"rounds", 3}, {"tokens", 1200}, {"since", 12}};
  return with(a, extra);
}

}  // namespace tarnwick::guitest
