/*
 * Asks a provider for its model list over HTTP and reduces the answer to sorted, distinct ids, and
 * reads or replaces the model id kept in a shared slot. The provider-level call sends the request,
 * waits for the head and then for the body chunks, and hands the parsed body to the id reader,
 * which accepts three JSON shapes. The slot-level calls wrap this for callers that hold only the
 * slot.
 */
#include "provider/models.h"

#include <algorithm>

#include <fmt/format.h>

#include "net/http_status.h"
#include "net/url.h"
#include "provider/send.h"
#include "util/utf8.h"

namespace tarnwick::provider {

std::vector<std::string> model_ids(const json& answer) {
  std::vector<std::string> ids;
  // Yields a pointer into the answer instead of a copy, or null for a non-object entry, a missing
  // key or a non-string value, so odd entries are skipped without an exception.
  auto text_member = [](const json& e, const char* key) -> const std::string* {
    if (!e.is_object()) return nullptr;
    auto it = e.find(key);
    if (it == e.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
  };
  // The first shape that fits wins even when it holds no ids: {"data":[],"models":[{"id":"a"}]}
  // gives an empty list.
  if (answer.is_object() && answer.contains("data") && answer["data"].is_array()) {
    for (const auto& e : answer["data"])
      if (auto id = text_member(e, "id")) ids.push_back(*id);
  } else if (answer.is_object() && answer.contains("models") && answer["models"].is_array()) {
    for (const auto& e : answer["models"]) {
      if (auto id = text_member(e, "id")) {
        ids.push_back(*id);
      } else if (auto name = text_member(e, "name")) {
        ids.push_back(*name);
      }
    }
  } else if (answer.is_array()) {
    for (const auto& e : answer)
      if (e.is_string()) ids.push_back(e.get<std::string>());
  }
  // The sort must come first because std::unique drops only equal neighbours: b, a, b becomes a,
  // b.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

Result<std::vector<std::string>> list_models(const Provider& p, const util::AbortFlag* abort) {
  const std::string url = p.base_url + "/models";
  const std::string shown = net::redact(url);
  net::HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.connect_timeout = p.client ? p.client->connect_timeout : std::chrono::milliseconds(6000);
  apply_auth_headers(req.headers, p.api, p.api_key);
  // Rounding up keeps a short limit from becoming zero: 0.4 ms turns into 1 ms. The max below
  // lifts a zero or negative limit to 1 ms as well.
  const auto limit = std::chrono::ceil<std::chrono::milliseconds>(
      std::min<Duration>(p.request_limit, std::chrono::hours(24 * 365)));
  req.total_timeout = std::max(limit, std::chrono::milliseconds(1));
  // One absolute deadline covers the head and all chunks, so a body that trickles in cannot gain a
  // fresh limit with each chunk.
  const auto deadline = util::deadline_after(p.request_limit);
  auto stream = p.client->engine->start(std::move(req), abort);
  auto h = stream->wait_head(deadline, abort);
  if (h.kind == net::HeadWait::aborted || (abort && abort->aborted())) return fail(aborted_error());
  if (h.kind == net::HeadWait::timeout) {
    stream->cancel();
    return fail("listing models at {}: {}", shown, describe_send_error({net::FailKind::timeout, 0, ""}));
  }
  if (h.kind == net::HeadWait::failed) return fail("listing models at {}: {}", shown, describe_send_error(h.error));
  const long status = h.head->status;
  if (status < 200 || status > 299) {
    auto text = read_error_body(*stream, p.request_limit, abort);
    stream->cancel();
    if (!text) return fail(aborted_error());
    return fail("listing models at {}: the provider returned {}: {}", shown, net::status_text(status),
                util::utf8::prefix(*text, 200));
  }
  std::string body;
  for (;;) {
    auto c = stream->next_chunk(deadline, abort);
    if (c.kind == net::ChunkWait::chunk) {
      body += c.data;
      // A model list of a router is large but not this large; past the cap
      // the answer counts as unreadable.
      if (body.size() > (64u << 20)) {
        body.clear();
        break;
      }
      continue;
    }
    if (c.kind == net::ChunkWait::aborted) return fail(aborted_error());
    // A timeout or failure midway also drops what has arrived, so a cut-off list never passes for
    // a complete one.
    if (c.kind != net::ChunkWait::end) body.clear();  // an unreadable body counts as null
    break;
  }
  stream->cancel();
  auto parsed = util::json::parse(body);
  return model_ids(parsed ? *parsed : json());
}

}  // namespace tarnwick::provider

namespace tarnwick::server::session_view {

std::string current_model(const provider::ProviderSlot& slot) {
  return slot.with([](const provider::Provider& p) { return p.model; });
}

void set_model(provider::ProviderSlot& slot, std::string_view model) {
  slot.with([&](provider::Provider& p) {
    p.model = std::string(model);
    if (p.temperature_rejected) p.temperature_rejected->store(false);
  });
}

Result<std::vector<std::string>> list_models(const provider::ProviderSlot& slot, const util::AbortFlag* abort) {
  const provider::Provider copy = slot.copy();
  return provider::list_models(copy, abort);
}

}  // namespace tarnwick::server::session_view
