/*
 * Tries out a provider by making it the core's own and then asking its address for a model list,
 * wording the outcome as one sentence. The request is read in two steps, head and then body, under
 * one deadline; the status picks the sentence, and a 2xx body is searched for the wanted model.
 * The other job settles on an address and key, lists the models there and emits the result on the
 * core's bus. Each job has a blocking function and a `spawn_` form that owns its inputs, so the
 * caller's strings may go away.
 */
#include "gui/connection_check.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/core_log.h"
#include "core/saved_keys.h"
#include "net/http_engine.h"
#include "net/url.h"
#include "provider/conncheck.h"
#include "provider/decision.h"
#include "provider/models.h"
#include "provider/probes.h"
#include "provider/send.h"
#include "util/ascii.h"
#include "util/json.h"
#include "util/utf8.h"

namespace tarnwick::gui::settings {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kExcerptChars = 160;
// 16 MiB. A longer body counts as unreadable; it is not cut to this size.
constexpr std::size_t kMaxListBody = 16u << 20;
constexpr std::size_t kMaxSuggestions = 3;

std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The comparison is case-sensitive, so callers pass lower-cased text and lower-case words.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != text.npos; });
}

std::string host_of(std::string_view address) {
  auto url = net::parse_url(address);
  // An address that does not parse, or has no host, is named whole, so the sentences still say
  // what was asked.
  if (url && !url->host.empty()) return url->host;
  return std::string(address);
}

// One GET of a model list: the head, then the body within the same limit.
struct ListAnswer {
  // Set when no head arrived; `status` then stays 0.
  std::optional<net::TransferError> failure;
  long status = 0;
  // Time until the head was there, without the body. This is the figure shown in the "Connected"
  // sentences.
  std::uint64_t head_ms = 0;
  std::shared_ptr<net::HttpStream> stream;
  // A fixed point in time shared by both steps: with a 12 s limit, a head that took 5 s leaves 7 s
  // for the body.
  Clock::time_point deadline;
};

ListAnswer get_list(const provider::Provider& p, const std::string& url, const CheckOptions& options) {
  // A provider with an engine of its own keeps using it; the others share the process-wide one.
  net::HttpEngine* engine = p.client && p.client->engine ? p.client->engine : &net::HttpEngine::shared();
  net::HttpRequest req;
  req.url = url;
  req.connect_timeout = options.connect_timeout;
  req.total_timeout = options.request_timeout;
  provider::apply_auth_headers(req.headers, p.api, p.api_key);
  ListAnswer out;
  const auto started = Clock::now();
  // Counted from before the start, so connecting uses up part of the same limit.
  out.deadline = started + options.request_timeout;
  out.stream = engine->start(std::move(req));
  const auto head = out.stream->wait_head(out.deadline);
  out.head_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  switch (head.kind) {
    case net::HeadWait::ready: out.status = head.head->status; break;
    case net::HeadWait::failed: out.failure = head.error; break;
    // A wait that ran out or was aborted brings no transfer error along, so one is made here and
    // the caller has a single failure field to look at.
    case net::HeadWait::timeout: out.failure = net::TransferError{net::FailKind::timeout, 0, {}}; break;
    case net::HeadWait::aborted: out.failure = net::TransferError{net::FailKind::aborted, 0, {}}; break;
  }
  // A failed request is ended here. After a good head the stream stays open, and whoever reads or
  // drops the body has to cancel it.
  if (out.failure) out.stream->cancel();
  return out;
}

// The whole body, or nothing when it cannot be read whole.
std::string read_body(ListAnswer& answer) {
  std::string body;
  for (;;) {
    auto c = answer.stream->next_chunk(answer.deadline);
    // The size is tested before the append, so `body` never grows past the limit. A chunk that
    // would exceed it falls through to the clearing below, as its kind is not `end`.
    if (c.kind == net::ChunkWait::chunk && body.size() + c.data.size() <= kMaxListBody) {
      body += c.data;
      continue;
    }
    // Part of a JSON list is of no use, so anything but a regular end gives an empty string.
    if (c.kind != net::ChunkWait::end) body.clear();
    break;
  }
  answer.stream->cancel();
  return body;
}

std::vector<std::string> tokens(std::string_view id) {
  std::vector<std::string> out;
  std::string cur;
  // `OpenAI/gpt-4.1-mini` becomes `openai`, `gpt`, `4`, `1`, `mini`. Separators side by side give
  // no empty token.
  for (const char c : util::ascii_lower(id)) {
    if (c == '/' || c == '-' || c == '_' || c == '.' || c == ':') {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before the next token is
      // gathered.
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string last_segment(std::string_view id) {
  const std::string lower = util::ascii_lower(id);
  // `openai/GPT-4o` gives `gpt-4o`; an id without a slash is returned whole, in lower case.
  const auto slash = lower.rfind('/');
  return slash == std::string::npos ? lower : lower.substr(slash + 1);
}

CheckResult connected(std::string_view host, std::uint64_t ms, std::string_view model_part, std::string_view key_note) {
  // `model_part` brings its own colon and `key_note` its own leading space, so either can be empty
  // without leaving a gap in the sentence.
  return {fmt::format("Connected to {} in {} ms{}.{}", host, ms, model_part, key_note), true};
}

CheckResult after_status(const provider::Provider& p, std::string_view address, std::string_view host,
                         std::string_view model, ListAnswer& answer, const CheckOptions& options) {
  // Added to the 2xx sentences only: a server may hand out its model list without a key and still
  // want one for chat.
  const std::string_view key_note = p.api_key.empty() ? " No API key is set; most providers need one for chat." : "";
  const long status = answer.status;
  if (status >= 200 && status <= 299) {
    // A body that was unreadable, too long or not JSON becomes a default value instead of an
    // error, because the address did answer.
    const auto parsed = util::json::parse(read_body(answer));
    const std::vector<std::string> ids = provider::model_ids(parsed ? *parsed : json());
    if (std::find(ids.begin(), ids.end(), model) != ids.end())
      return connected(host, answer.head_ms, fmt::format(": `{}` is available", model), key_note);
    // Without ids there is nothing to hold against the model, so this counts as connected and the
    // sentence leaves the model out.
    if (ids.empty()) return connected(host, answer.head_ms, "", key_note);
    const auto suggested = suggest_models(model, ids);
    std::string suggestion;
    // No offered id shares a token with the wanted one, so the sentence gives the number of models
    // instead of a guess.
    if (suggested.empty()) {
      suggestion = fmt::format(" It offers {} models; pick one in Load models.", ids.size());
    } else {
      std::vector<std::string> quoted;
      for (const auto& id : suggested) quoted.push_back(fmt::format("`{}`", id));
      suggestion = fmt::format(" Did you mean: {}?", fmt::join(quoted, ", "));
    }
    return {fmt::format("Connected to {} in {} ms, but it does not offer `{}`.{}{}", host, answer.head_ms, model,
                        suggestion, key_note),
            false};
  }
  // Has to be read before the cancel below. It is given a full request timeout, not the rest of
  // the head's deadline.
  const auto body = provider::read_error_body(*answer.stream, options.request_timeout);
  answer.stream->cancel();
  const std::string excerpt(util::utf8::prefix(util::utf8::trim(body.value_or("")), kExcerptChars));
  // Shared by the two 404 paths: the address that already ends in `/v1`, and the one where adding
  // it did not help.
  const auto wrong_address = [&] {
    return CheckResult{fmt::format("Nothing at {}/models (404): the address is probably wrong. OpenAI-style "
                                   "addresses usually end in /v1 (OpenRouter: {}).",
                                   address, provider::kOpenRouterApiUrl),
                       false};
  };
  if (status == 401 || status == 403)
    return {fmt::format("{} rejected the API key ({}). Paste the key again and check it is a key for this provider.",
                        host, status),
            false};
  if (status == 402)
    return {fmt::format("{} answered 402 Payment Required: this account has no credit left. Top it up, or use "
                        "another provider.",
                        host),
            false};
  if (status == 404) {
    if (address.ends_with("/v1")) return wrong_address();
    // A base address ending in `/api` is tried once more as `/api/v1`. This second request has its
    // own deadline, so a 404 can make the check take longer than one request limit.
    const std::string with_v1 = fmt::format("{}/v1", address);
    auto again = get_list(p, with_v1 + "/models", options);
    // The status alone answers the question, so the body is dropped unread.
    if (again.stream) again.stream->cancel();
    // Still not ok: the provider just installed keeps the address that gave the 404, and the user
    // has to save the other one.
    if (!again.failure && again.status >= 200 && again.status <= 299)
      return {fmt::format("Nothing at {}/models (404), but {} answers: use that address.", address, with_v1), false};
    return wrong_address();
  }
  // Counts as ok, as the server was reached and the limit is described as passing.
  if (status == 429)
    return {fmt::format("Connected to {}, but it is rate-limiting this key right now (429). Messages wait for it.", host),
            true};
  if (status >= 500 && status <= 599)
    return {fmt::format("{} is having trouble ({}). The address looks right: try again in a moment.", host, status),
            false};
  // Statuses without a sentence of their own, such as 400, show the start of the server's answer.
  return {fmt::format("{} answered {}: {}", host, status, excerpt), false};
}

// The check's part that reads the network: the new handle is in place.
CheckResult diagnose(const provider::Provider& p, std::string_view address, std::string_view model,
                     const CheckOptions& options) {
  const std::string host = host_of(address);
  auto answer = get_list(p, fmt::format("{}/models", address), options);
  // Only failures before a head end here. A body that breaks off later is dealt with in
  // `after_status`.
  if (answer.failure) return {send_failure_sentence(host, provider::describe_send_error(*answer.failure)), false};
  return after_status(p, address, host, model, answer, options);
}

void install(CoreState& core, provider::Provider fresh) {
  // The new handle goes in first. The values reset after it were learned from the old provider,
  // and the probe at the end must find the new one in the slot.
  core.provider->replace(std::move(fresh));
  core.provider->context_window.store(0);
  core.provider->system_role.store(provider::SystemRole::untested);
  {
    std::lock_guard lk(core.provider_status_mu);
    // The record may not exist yet. Only its text is cleared; the online flag and round-trip time
    // stay as they are.
    if (core.provider_status) core.provider_status->text.clear();
  }
  // Called after the status lock is released, so a woken thread does not have to wait for it here.
  core.provider_wakeup.notify_all();
  server::spawn_system_role_probe(core.provider);
}

}  // namespace

std::string send_failure_sentence(std::string_view host, std::string_view description) {
  // The kind of failure is read from the wording, so a changed description can move a failure to
  // the last, general sentence. Lookup words are tried first: "dns lookup timed out" is reported
  // as an unknown name, not as a slow server.
  const std::string lower = util::ascii_lower(description);
  // curl's own text for a failed lookup is "Could not resolve host".
  if (contains_any(lower, {"no such host", "dns", "failed to lookup", "name or service", "could not resolve"}))
    return fmt::format("{} was not found (the name lookup failed). Check the spelling. If it is right, this "
                       "network's DNS is failing for it: try again in a moment.",
                       host);
  if (contains_any(lower, {"timed out", "deadline"}))
    return fmt::format("{} did not answer within 12 s: it is down or very slow right now.", host);
  return fmt::format("Nothing answered at {} ({}).", host, description);
}

std::vector<std::string> suggest_models(std::string_view model, const std::vector<std::string>& ids) {
  const auto wanted = tokens(model);
  // As a set, a token repeated in the wanted name counts once. A token repeated in an offered id
  // counts each time.
  const std::set<std::string> wanted_set(wanted.begin(), wanted.end());
  const std::string wanted_last = last_segment(model);
  std::vector<std::pair<unsigned, std::string>> scored;
  for (const auto& id : ids) {
    unsigned score = 0;
    for (const auto& t : tokens(id)) score += wanted_set.count(t) ? 1u : 0u;
    // For `gpt-4o`, the id `openai/gpt-4o` scores 2 + 100 = 102 and `openai/gpt-4o-mini` scores 2.
    // The 100 puts an id that differs only in its prefix ahead of ids that merely share words.
    if (last_segment(id) == wanted_last) score += 100;
    // Ids with nothing in common are left out, so the result can be empty even when `ids` is not.
    if (score > 0) scored.emplace_back(score, id);
  }
  // Equal scores are ordered by id, so the suggestions do not depend on the order in which the
  // server lists its models.
  std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < scored.size() && i < kMaxSuggestions; ++i) out.push_back(scored[i].second);
  return out;
}

CheckResult check_connection(const std::shared_ptr<CoreState>& core, provider::Provider fresh,
                             std::string_view address, std::string_view model, const CheckOptions& options) {
  // Cloned before `fresh` is moved into the core. The check keeps to this handle even if another
  // save replaces the core's provider meanwhile.
  const provider::Provider probe = provider::clone_provider(fresh);
  install(*core, std::move(fresh));
  CheckResult result = diagnose(probe, address, model, options);
  corelog::log(fmt::format("[gui] settings check: {}", result.text));
  return result;
}

util::TaskHandle spawn_check_connection(std::shared_ptr<CoreState> core, provider::Provider fresh, std::string address,
                                        std::string model, CheckPoster post, CheckOptions options) {
  return util::spawn_task("settings-check", [core = std::move(core), fresh = std::move(fresh),
                                             address = std::move(address), model = std::move(model),
                                             post = std::move(post), options]() mutable {
    // The lambda is `mutable` because the provider is moved out of it, which also means it can do
    // its work only once.
    CheckResult result = check_connection(core, std::move(fresh), address, model, options);
    if (post) post(std::move(result));
  });
}

ModelsTarget models_target(const CoreState& core, std::optional<std::string_view> message_address,
                           std::optional<std::string_view> message_key, std::string_view panel_address) {
  ModelsTarget out;
  const std::string address =
      message_address ? conncheck::check_base_url(*message_address).address : std::string(panel_address);
  // `/models` is appended to this later, and `fetch_models` compares it with the running address
  // in the same trimmed form.
  out.address = std::string(without_trailing_slashes(address));
  // A key in the message is used even when it is empty; saved keys are looked up only when the
  // message has no key field.
  if (message_key) {
    out.key = std::string(*message_key);
    return out;
  }
  std::vector<KeyCandidate> candidates;
  const ProviderCfg& running = core.config.provider;
  // The running key goes in ahead of the key file's, and only when its owner is known, as it could
  // not be matched to an address otherwise.
  if (running.key_owner) candidates.push_back({running.api_key, *running.key_owner});
  for (auto& saved : load_saved_keys(core.data_dir))
    candidates.push_back({std::move(saved.key), saved.provider.value_or("")});
  out.key = pick_saved_key(out.address, std::nullopt, candidates).key;
  return out;
}

std::optional<std::string> fetch_models(CoreState& core, const ModelsTarget& target) {
  // Works on a copy, so the provider slot is not locked while the network is read.
  const provider::Provider running = core.provider->copy();
  provider::Provider used = provider::clone_provider(running);
  if (target.address != without_trailing_slashes(running.base_url) || target.key != running.api_key) {
    if (auto fresh = provider::new_provider(target.address, target.key, running.model, 30)) used = std::move(*fresh);
  }
  auto listed = provider::list_models(used);
  std::optional<std::string> error;
  std::vector<std::string> available;
  // A failed request and an empty list both become an error text, and both leave `available`
  // empty.
  if (!listed) {
    error = fmt::format("Could not load models: {}", listed.error().one_line());
  } else if (listed->empty()) {
    error = fmt::format("{}/models listed no models. Check the saved address and key (Save first), then try again.",
                        target.address);
  } else {
    available = std::move(*listed);
  }
  // Sent after errors too, so listeners get an answer to every request.
  server::emit(core, ServerEvent(ev::ModelInfo{used.model, std::move(available)}));
  return error;
}

util::TaskHandle spawn_fetch_models(std::shared_ptr<CoreState> core, ModelsTarget target,
                                    std::function<void(std::string)> post_error) {
  return util::spawn_task("settings-models",
                          [core = std::move(core), target = std::move(target), post_error = std::move(post_error)] {
                            auto error = fetch_models(*core, target);
                            // The caller hears only of failures. A list that loaded reaches the
                            // window through the event alone.
                            if (error && post_error) post_error(std::move(*error));
                          });
}

}  // namespace tarnwick::gui::settings
