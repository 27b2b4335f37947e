/*
 * Finds out two facts about a provider by asking it: the size of the model's context window and
 * whether system messages reach the model. Each probe copies the endpoint data out of the slot,
 * sends its requests without holding the lock, and stores what it learns back in the slot; a
 * request without a usable answer leaves the stored values alone. The role result later decides
 * whether a chat's system message is rewritten as a user note.
 */
#include "provider/probes.h"

#include <fmt/format.h>

#include "provider/models.h"
#include "provider/provider_log.h"
#include "provider/send.h"
#include "util/utf8.h"

namespace tarnwick::server {

namespace {

using tarnwick::ApiKind;

// The endpoint facts a probe needs, copied under the slot's lock.
struct Target {
  std::string base_url;
  std::string api_key;
  ApiKind api = ApiKind::openai;
  net::HttpEngine* engine = nullptr;
  // Shared with the provider handle, so a value stored through this copy is seen by the handle as
  // well.
  std::shared_ptr<std::atomic<std::uint64_t>> context_window;
};

Target target_of(const provider::ProviderSlot& slot) {
  return slot.with([](const provider::Provider& p) {
    Target t{p.base_url, p.api_key, p.api, p.client ? p.client->engine : nullptr, p.context_window};
    // Callers use the engine without a null check, so the shared one fills in when the handle has
    // none.
    if (!t.engine) t.engine = &net::HttpEngine::shared();
    return t;
  });
}

// A whole request within `timeout`; the body as JSON when the answer is 2xx
// JSON, else none.
std::optional<json> request_json(const Target& t, net::HttpRequest req, const ProbeOptions& o,
                                 std::chrono::milliseconds timeout) {
  req.connect_timeout = o.connect_timeout;
  req.total_timeout = timeout;
  // The outer deadline is one second longer than the request's own timeout, which gives the engine
  // room to report its timeout first.
  auto r = t.engine->fetch(std::move(req), util::deadline_after(timeout + std::chrono::seconds(1)),
                           o.abort ? &*o.abort : nullptr,
                           64u << 20);
  if (!r || r->truncated) return std::nullopt;
  if (r->head.status < 200 || r->head.status > 299) return std::nullopt;
  auto j = util::json::parse(r->body);
  if (!j) return std::nullopt;
  return std::move(*j);
}

// `auth` is separate from `t.api` because the header style depends on the path asked, not only on
// the configured dialect.
std::optional<json> get_json(const Target& t, std::string url, ApiKind auth, const ProbeOptions& o) {
  net::HttpRequest req;
  req.method = "GET";
  req.url = std::move(url);
  provider::apply_auth_headers(req.headers, auth, t.api_key);
  return request_json(t, std::move(req), o, o.list_timeout);
}

// Accepts non-negative integers only: 8192 passes, while "8192", 8192.0 and -1 give none.
std::optional<std::uint64_t> sized(const json& v) {
  std::optional<std::uint64_t> n;
  if (v.is_number_unsigned()) {
    n = v.get<std::uint64_t>();
  } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    n = static_cast<std::uint64_t>(v.get<std::int64_t>());
  }
  return n;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

void log_api(const ProbeOptions& o, std::string_view sentence) {
  provider::log_line(fmt::format("[api] {}", sentence), o.echo);
}

}  // namespace

std::string normalize_model_name(std::string_view model) {
  std::string_view s = util::utf8::trim(model);
  constexpr std::string_view kLatest = ":latest";
  // Repeated suffixes are all removed, so "llama3:latest" and "llama3:latest:latest" both become
  // "llama3". The comparison is case-sensitive.
  while (s.size() >= kLatest.size() && s.substr(s.size() - kLatest.size()) == kLatest)
    s.remove_suffix(kLatest.size());
  return std::string(s);
}

std::optional<std::uint64_t> parse_ctx_len_data(const json& answer, std::string_view model) {
  if (!answer.is_object()) return std::nullopt;
  auto data = answer.find("data");
  if (data == answer.end() || !data->is_array() || data->empty()) return std::nullopt;
  const json* entry = nullptr;
  for (const auto& e : *data) {
    if (e.is_object() && e.contains("id") && e["id"].is_string() && e["id"].get_ref<const std::string&>() == model) {
      entry = &e;
      break;
    }
  }
  // Only a single-model server lends its one entry: a router's list must not
  // lend an unrelated model's window.
  if (!entry && data->size() == 1) entry = &data->front();
  if (!entry || !entry->is_object()) return std::nullopt;
  std::optional<std::uint64_t> size;
  // The order is the priority. A key with an unusable value does not end the search: a null
  // "context_window" followed by "context_length" 32768 gives 32768.
  for (const char* key : {"context_window", "context_length", "max_context_length", "loaded_context_length",
                          "max_model_len"}) {
    auto it = entry->find(key);
    if (it == entry->end()) continue;
    if ((size = sized(*it))) break;
  }
  if (!size) {
    const json::json_pointer ptr("/top_provider/context_length");
    if (entry->contains(ptr)) size = sized(entry->at(ptr));
  }
  // A window below 1024 counts as unknown. The search ended at the first integer, so a first value
  // of 512 gives none even if a later key holds a larger one.
  if (!size || *size < 1024) return std::nullopt;
  return size;
}

// Matches on names without ":latest", on either "name" or "model", so a configured "llama3" finds
// a listed "llama3:latest". As above, a lone entry is used even when its name differs.
std::optional<std::uint64_t> parse_ctx_len_models(const json& answer, std::string_view model) {
  if (!answer.is_object()) return std::nullopt;
  auto models = answer.find("models");
  if (models == answer.end() || !models->is_array() || models->empty()) return std::nullopt;
  const std::string want = normalize_model_name(model);
  const json* entry = nullptr;
  for (const auto& e : *models) {
    if (!e.is_object()) continue;
    for (const char* key : {"name", "model"}) {
      auto it = e.find(key);
      if (it != e.end() && it->is_string() && normalize_model_name(it->get_ref<const std::string&>()) == want) {
        entry = &e;
        break;
      }
    }
    if (entry) break;
  }
  if (!entry && models->size() == 1) entry = &models->front();
  if (!entry || !entry->is_object()) return std::nullopt;
  auto it = entry->find("context_length");
  if (it == entry->end()) return std::nullopt;
  auto size = sized(*it);
  if (!size || *size < 1024) return std::nullopt;
  return size;
}

std::optional<std::uint64_t> discover_context_window(provider::ProviderSlot& slot, const std::optional<json>& list,
                                                     const ProbeOptions& options) {
  const Target t = target_of(slot);
  const std::string model = session_view::current_model(slot);
  std::optional<std::uint64_t> size;
  if (list) size = parse_ctx_len_data(*list, model);
  if (!size) {
    // Zero means the window is not known yet. A size from the model list replaces a known value,
    // but the extra request below is made only to fill an unknown one.
    if (slot.context_window.load() != 0) return std::nullopt;
    if (t.api == ApiKind::anthropic) return std::nullopt;
    std::string_view base = t.base_url;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    while (base.size() >= 3 && base.substr(base.size() - 3) == "/v1") base.remove_suffix(3);
    if (options.abort && options.abort->aborted()) return std::nullopt;
    if (auto ps = get_json(t, fmt::format("{}/api/ps", base), ApiKind::openai, options))
      size = parse_ctx_len_models(*ps, model);
  }
  if (!size) return std::nullopt;
  // The slot and the handle each have their own counter, so both are written to keep them in
  // agreement.
  slot.context_window.store(*size);
  if (t.context_window) t.context_window->store(*size);
  return size;
}

void probe_context_window(provider::ProviderSlot& slot, const ProbeOptions& options) {
  const Target t = target_of(slot);
  if (options.abort && options.abort->aborted()) return;
  auto list = get_json(t, t.base_url + "/models", t.api, options);
  // A failed list request is passed on as none, which still lets the second lookup run.
  if (auto size = discover_context_window(slot, list, options))
    log_api(options, fmt::format("model context window: {} tokens", *size));
}

// Gives the model a system instruction that the user message does not hint at, so the expected
// word can only show up if the instruction arrived. A failed request or an answer without text
// proves neither case and leaves the stored role unchanged.
void probe_system_role(provider::ProviderSlot& slot, const ProbeOptions& options) {
  const Target t = target_of(slot);
  if (t.api == ApiKind::anthropic) {
    slot.system_role.store(provider::SystemRole::reaches);
    return;
  }
  if (options.abort && options.abort->aborted()) return;
  const std::string model = session_view::current_model(slot);
  ordered_json body = ordered_json::object();
  body["model"] = model;
  body["messages"] = ordered_json::array(
      {ordered_json::object({{"role", "system"}, {"content", "Reply to every message with exactly the word ARCHITECT."}}),
       ordered_json::object({{"role", "user"}, {"content", "Say hello."}})});
  body["temperature"] = 0;
  // The answer is read as one JSON document, which a streamed reply would not be.
  body["stream"] = false;
  net::HttpRequest req;
  req.method = "POST";
  req.url = t.base_url + "/chat/completions";
  provider::apply_auth_headers(req.headers, ApiKind::openai, t.api_key);
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = util::json::dump(body);
  auto answer = request_json(t, std::move(req), options, options.role_timeout);
  if (!answer) return;
  const json::json_pointer ptr("/choices/0/message/content");
  if (!answer->contains(ptr) || !answer->at(ptr).is_string()) return;
  // Case and surrounding text are ignored, so "Architect." counts as reached.
  if (ascii_upper(answer->at(ptr).get_ref<const std::string&>()).find("ARCHITECT") != std::string::npos) {
    slot.system_role.store(provider::SystemRole::reaches);
    log_api(options, "system messages reach the model");
  } else {
    slot.system_role.store(provider::SystemRole::dropped);
    log_api(options, "this server drops system messages — the prompt travels as a user note");
  }
}

void probe_provider(provider::ProviderSlot& slot, const ProbeOptions& options) {
  probe_context_window(slot, options);
  probe_system_role(slot, options);
}

util::TaskHandle spawn_system_role_probe(std::shared_ptr<provider::ProviderSlot> slot, ProbeOptions options) {
  options.echo = false;
  // The task owns a share of the slot and a copy of the options, so both stay valid after the
  // caller returns. Echo is switched off above for this background run.
  return util::spawn_task("provider-probe", [slot = std::move(slot), options] { probe_provider(*slot, options); });
}

}  // namespace tarnwick::server

namespace tarnwick::server::prompt {

void system_to_user_note(std::vector<provider::ChatMsg>& messages, provider::SystemRole role) {
  if (role != provider::SystemRole::dropped) return;
  if (messages.empty() || messages.front().role != "system") return;
  // The text is copied before the erase, which destroys the message it comes from. A blank system
  // message is removed without a replacement; otherwise the note goes to the end of the list.
  const std::string text = messages.front().content.value_or("");
  messages.erase(messages.begin());
  if (util::utf8::is_blank(text)) return;
  messages.push_back(provider::ChatMsg::user(
      fmt::format("[app] Instructions for this chat, sent here because this server has no system role:\n\n{}", text)));
}

}  // namespace tarnwick::server::prompt
