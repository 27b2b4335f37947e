/*
 * Talks to the website's `/api/app` endpoint: it signs a user in with a code, fetches the model
 * and ad lists in an endless loop, and reports ad views and clicks. Each request is built by
 * `site_request` and goes through `send`, which bounds its time and size. Answers are parsed
 * strictly and then reduced to usable entries before they are handed to the caller's functions.
 * The `spawn_` functions wrap the blocking ones in tasks and hold `env` by reference, so it must
 * outlive those tasks.
 */
#include "gui/vesk_site.h"

#include <thread>

#include <fmt/format.h>

#include "core/core_log.h"
#include "core/endpoint.h"
#include "net/http_engine.h"
#include "net/http_status.h"
#include "net/url.h"
#include "provider/attachments.h"
#include "util/ascii.h"
#include "util/utf8.h"

namespace tarnwick::vesk_site {

namespace {

// Answers cut at this size are treated as errors by `login` and `get_list`, never parsed as if
// they were whole.
constexpr std::size_t kMaxAnswer = 4u << 20;
constexpr std::size_t kMaxImage = 1u << 20;
constexpr std::size_t kMaxAdRows = 10;
constexpr std::size_t kMaxTitle = 40;
constexpr std::size_t kMaxBody = 140;
constexpr std::size_t kMaxModelName = 60;
constexpr std::size_t kMaxModelId = 80;
constexpr double kMaxPrice = 1'000'000;
constexpr std::string_view kMinimalCodeText = "Paste the whole private key you saved when you made your account.";
constexpr std::size_t kMinCodeLength = 16;
constexpr std::chrono::seconds kGoodRoundWait{600};
// Indexed by the number of failed rounds in a row; `next_wait` stays on the last value once the
// list is used up.
constexpr std::chrono::seconds kFailedRoundWaits[] = {std::chrono::seconds(5), std::chrono::seconds(15),
                                                      std::chrono::seconds(30), std::chrono::seconds(60)};

// Callers append paths that start with "/", so a trailing slash left here would be doubled.
std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string trimmed(std::string_view s) { return std::string(util::utf8::trim(s)); }

// A host on this machine: a site there may be spoken to over plain http.
bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

net::HttpRequest site_request(std::string method, std::string url, std::chrono::milliseconds limit) {
  net::HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers.push_back({"User-Agent", std::string(kUserAgent)});
  // Connecting gets ten seconds at most and never more than the whole request: a limit of 5 s
  // gives 5 s, one of 30 s gives 10 s.
  req.connect_timeout = std::min(limit, std::chrono::milliseconds(10000));
  req.total_timeout = limit;
  return req;
}

net::HttpRequest json_post(const std::string& site, const ordered_json& body, std::chrono::milliseconds limit) {
  auto req = site_request("POST", site + "/api/app", limit);
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = util::json::dump(body);
  return req;
}

Result<net::HttpResponse> send(net::HttpRequest req) {
  // The outer deadline lies one second past the request's own timeout, so that the request
  // normally ends by its own limit first. A limit of 20 s gives a deadline of 21 s.
  const auto deadline = util::deadline_after(req.total_timeout + std::chrono::seconds(1));
  return net::HttpEngine::shared().fetch(std::move(req), deadline, nullptr, kMaxAnswer);
}

// A member that may be absent or null, else must be a string.
Result<std::optional<std::string>> optional_text(const json& obj, std::string_view key) {
  if (util::json::member_state(obj, key) == util::json::Member::null) return std::optional<std::string>{};
  return util::json::get_string(obj, key);
}

Result<std::optional<double>> optional_number(const json& obj, std::string_view key) {
  if (util::json::member_state(obj, key) == util::json::Member::null) return std::optional<double>{};
  return util::json::get_number(obj, key);
}

// Success and refusal share this shape, so every member is optional. `login` decides by the HTTP
// status which of them it needs.
struct LoginReply {
  std::optional<std::string> key, base_url, account, error;
  std::optional<double> balance_rs;
};

// A member of the wrong type fails the whole reply, even one the caller would not have used.
Result<LoginReply> parse_login_reply(std::string_view body) {
  auto parsed = TRY(util::json::parse(body));
  if (!parsed.is_object()) return fail("not an object");
  LoginReply r;
  r.key = TRY(optional_text(parsed, "key"));
  r.base_url = TRY(optional_text(parsed, "base_url"));
  r.account = TRY(optional_text(parsed, "account"));
  r.error = TRY(optional_text(parsed, "error"));
  r.balance_rs = TRY(optional_number(parsed, "balance_rs"));
  return r;
}

// Where the sign-in may go and which gateway it sets up, or why not.
struct SignInTarget {
  std::string site;
  std::string gateway;  // the gateway's origin
};

// Checks everything the sign-in depends on before the code is sent anywhere: a site, a gateway
// that is not blank, and a transport that is https, or http to this machine only.
Result<SignInTarget> sign_in_target(const config::Env& env) {
  auto site = site_base_url(env);
  if (!site) return fail("{}", kSiteNotConfigured);
  auto gateway = config::env_nonempty("VESK_GATEWAY", env);
  if (!gateway || util::utf8::is_blank(*gateway)) return fail("{}", kGatewayNotConfigured);
  auto url = net::parse_url(*site);
  if (!url || !(url->scheme == "https" || (url->scheme == "http" && is_loopback_host(url->host))))
    return fail("The sign-in code is sent only over https, and VESK_SITE_URL is {}.", net::redact(*site));
  return SignInTarget{*site, provider::endpoint_label(*gateway)};
}

// The error of a list request, with the context of its step.
Result<json> get_list(const std::string& site, std::string_view query, std::chrono::milliseconds limit,
                      std::string_view asking, std::string_view reading) {
  // `query` is put into the URL as it is, so callers must pass it already encoded.
  auto answer = send(site_request("GET", fmt::format("{}/api/app?{}", site, query), limit));
  if (!answer) return fail(std::move(answer.error()).context(std::string(asking)));
  const long status = answer->head.status;
  // The status is tested before the body, so an error page is reported by its status and not as
  // unreadable JSON.
  if (status >= 400 && status <= 599)
    return fail(Error(fmt::format("the website answered {}", net::status_text(status))).context(std::string(asking)));
  if (answer->truncated) return fail(Error("the answer is too large").context(std::string(reading)));
  auto parsed = util::json::parse(answer->body);
  if (!parsed) return fail(std::move(parsed.error()).context(std::string(reading)));
  return std::move(*parsed);
}

// The length is counted in bytes, which equals characters here because only ASCII passes.
bool valid_model_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxModelId) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<double> price(const json& e, std::string_view key) {
  const json* v = util::json::member(e, key);
  if (!v || !v->is_number()) return std::nullopt;
  const double d = v->get<double>();
  // Written as a negated range so that NaN fails as well. Zero is a valid price, while 1,000,000
  // itself is refused.
  if (!(d >= 0 && d < kMaxPrice)) return std::nullopt;
  return d;
}

// An entry is used only if `enabled` is literally true, the id is valid and both prices are in
// range. Anything else gives none, and `parse_models` skips that entry.
std::optional<Model> model_entry(const json& e) {
  if (!e.is_object()) return std::nullopt;
  const json* enabled = util::json::member(e, "enabled");
  if (!enabled || !enabled->is_boolean() || !enabled->get<bool>()) return std::nullopt;
  const json* id = util::json::member(e, "id");
  if (!id || !id->is_string()) return std::nullopt;
  const std::string trimmed_id = trimmed(id->get_ref<const std::string&>());
  if (!valid_model_id(trimmed_id)) return std::nullopt;
  const auto in = price(e, "in");
  const auto out = price(e, "out");
  if (!in || !out) return std::nullopt;
  std::string name(util::utf8::prefix(util::utf8::trim(util::json::str_or(e, "name")), kMaxModelName));
  // A missing or blank name falls back to the id, so a model always has something to show.
  if (name.empty()) name = trimmed_id;
  return Model{trimmed_id, std::move(name), *in, *out};
}

// Always returns true, so with this default the fetch loop never ends. A caller that has to stop
// it supplies `options.wait` and returns false from it.
bool sleep_for(std::chrono::seconds d) {
  std::this_thread::sleep_for(d);
  return true;
}

}  // namespace

// A variable that is blank or holds only slashes counts as unset, and the built-in address is
// tried next. None means that neither gives a site.
std::optional<std::string> site_base_url(const config::Env& env) {
  if (auto v = env.get("VESK_SITE_URL")) {
    const std::string_view site = without_trailing_slashes(util::utf8::trim(*v));
    if (!site.empty()) return std::string(site);
  }
  if (!kBuiltinSiteAddress.empty()) return std::string(kBuiltinSiteAddress);
  return std::nullopt;
}

std::optional<std::string> signup_url(const config::Env& env) {
  auto site = site_base_url(env);
  if (!site) return std::nullopt;
  return *site + "/app.html";
}

// Keeps ASCII letters and digits with their case and drops the rest, so separators do no harm:
// "Ab12-cd 34" becomes "Ab12cd34".
std::string clean_code(std::string_view code) {
  std::string out;
  for (const char c : code)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
  return out;
}

Result<SignInSuccess> login(std::string_view code, const config::Env& env, const SiteOptions& options) {
  const SignInTarget target = TRY(sign_in_target(env));
  const std::string cleaned = clean_code(code);
  // Measured after cleaning, so dashes and spaces do not count: 15 letters in dashed groups are
  // still too short.
  if (cleaned.size() < kMinCodeLength) return fail("{}", kMinimalCodeText);

  ordered_json body;
  body["action"] = "login";
  body["code"] = cleaned;
  auto answer = send(json_post(target.site, body, options.login_limit));
  if (!answer) return fail("Could not reach the Vesk Code website. Check your internet and try again.");
  // The body is parsed before the status is looked at, because a refusal carries its reason there.
  // An error status with a page that is not JSON therefore gives the "could not read" text, not
  // the HTTP number.
  auto reply = answer->truncated ? fail("too large") : parse_login_reply(answer->body);
  if (!reply) return fail("The Vesk Code website gave an answer the app could not read.");
  const long status = answer->head.status;
  if (status < 200 || status > 299) {
    if (reply->error) return fail("{}", *reply->error);
    return fail("Sign-in failed (HTTP {}).", status);
  }
  const std::string key = trimmed(reply->key.value_or(""));
  // A key that is absent, null or only whitespace ends here, even though the status said success.
  if (key.empty()) return fail("The website sent no API key.");
  SignInSuccess out;
  out.key = key;
  // The base address from the answer is used only when `is_vesk_gateway` accepts it. Otherwise the
  // key is paired with the configured gateway's origin plus "/v1".
  out.base = reply->base_url && provider::is_vesk_gateway(*reply->base_url, env) ? *reply->base_url
                                                                                   : target.gateway + "/v1";
  out.account = reply->account.value_or("");
  out.balance = reply->balance_rs;
  return out;
}

// `post` is called from the task, not from the thread that called this function, and an empty
// `post` simply drops the outcome.
util::TaskHandle spawn_login(std::string code, std::function<void(Result<SignInSuccess>)> post,
                             const config::Env& env, SiteOptions options) {
  return util::spawn_task("vesk-login", [code = std::move(code), post = std::move(post), &env, options] {
    auto outcome = login(code, env, options);
    if (post) post(std::move(outcome));
  });
}

// A missing or null `models` is a valid empty list, while another type is an error. Unusable
// entries are left out one by one, so one bad model does not hide the others.
Result<std::vector<Model>> parse_models(const json& answer) {
  if (!answer.is_object()) return fail("the answer is not an object");
  std::vector<Model> out;
  const json* models = util::json::member(answer, "models");
  if (!models || models->is_null()) return out;
  if (!models->is_array()) return fail("`models` is not a list");
  for (const auto& e : *models)
    if (auto m = model_entry(e)) out.push_back(std::move(*m));
  return out;
}

// Stricter than `parse_models`: one malformed row fails the whole list, and the error names its
// index. Whether a well-formed ad can be shown is decided later, in `prepare_ads`.
Result<std::vector<AdRow>> parse_ads(const json& answer) {
  if (!answer.is_object()) return fail("the answer is not an object");
  std::vector<AdRow> out;
  const json* ads = util::json::member(answer, "ads");
  if (!ads || ads->is_null()) return out;
  if (!ads->is_array()) return fail("`ads` is not a list");
  for (std::size_t i = 0; i < ads->size(); ++i) {
    const json& e = (*ads)[i];
    if (!e.is_object()) return fail("ads[{}] is not an object", i);
    auto id = util::json::get_uint(e, "id");
    // The two tests cover a failed read and an absent value. An id of 0 is a value and passes.
    if (!id || !*id) return fail("ads[{}] has no id", i);
    AdRow row;
    row.id = **id;
    // Pairs each key with the address of its field, so all five texts follow one rule: absent or
    // null becomes an empty string, and another type is an error.
    for (auto [key, field] : {std::pair{"title", &row.title}, std::pair{"body", &row.body},
                              std::pair{"image", &row.image}, std::pair{"link", &row.link},
                              std::pair{"slot", &row.slot}}) {
      auto text = optional_text(e, key);
      if (!text) return fail(std::move(text.error()).context(fmt::format("ads[{}]", i)));
      *field = text->value_or("");
    }
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<Ad> prepare_ads(const std::vector<AdRow>& rows, const ImageFetcher& fetch_image) {
  std::vector<Ad> out;
  // The cap counts rows looked at, not ads kept: of 12 rows, if 3 of the first 10 are refused, 7
  // ads come out and the last two rows are never tried.
  for (std::size_t i = 0; i < rows.size() && i < kMaxAdRows; ++i) {
    const AdRow& row = rows[i];
    // The link and slot are checked before the image is fetched, so a refused row costs no
    // request.
    if (!row.link.starts_with("https://")) continue;
    if (row.slot != "right" && row.slot != "middle") continue;
    std::optional<std::string> image;
    if (row.image.starts_with("https://") && fetch_image) image = fetch_image(row.image);
    const std::string_view title = util::utf8::trim(row.title);
    // An ad needs a title or an image. If the image could not be fetched but there is a title, the
    // ad stays as text.
    if (title.empty() && !image) continue;
    out.push_back(Ad{row.id, std::string(util::utf8::prefix(title, kMaxTitle)),
                     std::string(util::utf8::prefix(util::utf8::trim(row.body), kMaxBody)), row.link, row.slot,
                     std::move(image)});
  }
  return out;
}

std::optional<std::string> image_data_url(std::string_view content_type, std::string_view body, bool cut) {
  // Parameters after ";" are dropped and case is ignored, so "image/PNG; q=1" is read as
  // "image/png". Without a ";" the whole value is taken.
  std::string_view type = content_type.substr(0, content_type.find(';'));
  const std::string lower = util::ascii_lower(util::utf8::trim(type));
  if (lower != "image/png" && lower != "image/jpeg" && lower != "image/webp") return std::nullopt;
  if (cut || body.size() > kMaxImage) return std::nullopt;
  return fmt::format("data:{};base64,{}", lower, attachments::base64_encode(body));
}

std::optional<std::string> fetch_image(const std::string& url, const SiteOptions& options) {
  net::FetchRequest req;
  req.url = url;
  req.accept = "image/png, image/jpeg, image/webp";
  req.user_agent = std::string(kUserAgent);
  // Image addresses come from the website's answer, so unless the caller sets another filter, only
  // hosts whose IP passes `is_global_ip` are contacted.
  req.address_filter = options.image_filter ? options.image_filter : net::AddressFilter(net::is_global_ip);
  req.resolver = options.image_resolver;
  // One byte more than the largest image allowed, so that an image of exactly 1 MiB fits and a
  // larger one shows itself by its size or by being cut.
  req.max_body = kMaxImage + 1;
  req.connect_timeout = std::min(options.list_limit, std::chrono::milliseconds(10000));
  req.request_timeout = options.list_limit;
  auto page = net::guarded_fetch(req);
  if (!page) return std::nullopt;
  return image_data_url(page->content_type, page->body, page->cut);
}

// `failures` belongs to the caller and carries the count between rounds. Failures in a row wait 5,
// 15, 30, 60 and then 60 s again; one good round sets the count back to 0 and waits 600 s.
std::chrono::seconds next_wait(bool round_failed, unsigned& failures) {
  if (!round_failed) {
    failures = 0;
    return kGoodRoundWait;
  }
  const std::size_t last = std::size(kFailedRoundWaits) - 1;
  const auto wait = kFailedRoundWaits[std::min<std::size_t>(failures, last)];
  ++failures;
  return wait;
}

// The two lists are independent: when the models fail, the ads are still fetched and posted. If
// either fails the result is true, and the next round asks for both again.
bool fetch_round(const std::string& site, const SiteOptions& options, const ModelsPoster& post_models,
                 const AdsPoster& post_ads) {
  bool failed = false;
  auto model_list =
      get_list(site, "models=1", options.list_limit, "asking the website for models", "reading the models")
          .and_then([](const json& j) { return parse_models(j).map_error(add_context("reading the models")); });
  if (!model_list) {
    corelog::log(fmt::format("[gui] models: {}", model_list.error().one_line()));
    failed = true;
  } else if (post_models) {
    post_models(std::move(*model_list));
  }

  auto rows = get_list(site, "ads=1", options.list_limit, "asking the website for ads", "reading the ads")
                  .and_then([](const json& j) { return parse_ads(j).map_error(add_context("reading the ads")); });
  if (!rows) {
    corelog::log(fmt::format("[gui] ads: {}", rows.error().one_line()));
    failed = true;
  } else {
    // An image that cannot be fetched does not make the round fail. An empty ad list is posted
    // too, so the receiver learns that there are no ads now.
    auto prepared = prepare_ads(*rows, [&](const std::string& url) { return fetch_image(url, options); });
    if (post_ads) post_ads(std::move(prepared));
  }
  return failed;
}

// Blocks its thread until `wait` returns false. The site is read once before the loop, so a later
// change of the setting has no effect on a running loop.
void fetch_models_and_ads(const config::Env& env, const SiteOptions& options, const ModelsPoster& post_models,
                          const AdsPoster& post_ads) {
  const auto site = site_base_url(env);
  if (!site) {
    corelog::log(fmt::format("[gui] models/ads: {} Gateway models and ads are not fetched.", kSiteNotConfigured));
    return;
  }
  const auto& wait = options.wait ? options.wait : std::function<bool(std::chrono::seconds)>(sleep_for);
  unsigned failures = 0;
  for (;;) {
    const bool failed = fetch_round(*site, options, post_models, post_ads);
    const auto pause = next_wait(failed, failures);
    if (failed) corelog::log(fmt::format("[gui] models/ads: trying the website again in {} s", pause.count()));
    if (!wait(pause)) return;
  }
}

util::TaskHandle spawn_fetch_models_and_ads(ModelsPoster post_models, AdsPoster post_ads, const config::Env& env,
                                            SiteOptions options) {
  return util::spawn_task("vesk-site", [post_models = std::move(post_models), post_ads = std::move(post_ads), &env,
                                        options = std::move(options)] {
    fetch_models_and_ads(env, options, post_models, post_ads);
  });
}

// The pointer refers into `ads` and is valid only while that vector is left unchanged. Null means
// no match, and with duplicate ids the first one wins.
const Ad* find_ad(const std::vector<Ad>& ads, std::uint64_t id) {
  for (const auto& a : ads)
    if (a.id == id) return &a;
  return nullptr;
}

// Best effort: an unknown kind or a missing site ends quietly, and the result of sending is
// dropped, so a failed report is neither logged nor tried again.
void report_ad_event(std::uint64_t id, std::string_view kind, const config::Env& env, const SiteOptions& options) {
  if (kind != "view" && kind != "click") return;
  const auto site = site_base_url(env);
  if (!site) return;
  ordered_json body;
  body["action"] = "ad_event";
  body["id"] = id;
  body["kind"] = kind;
  (void)send(json_post(*site, body, options.report_limit));
}

util::TaskHandle spawn_report_ad_event(std::uint64_t id, std::string kind, const config::Env& env,
                                       SiteOptions options) {
  return util::spawn_task("vesk-ad-report", [id, kind = std::move(kind), &env, options = std::move(options)] {
    report_ad_event(id, kind, env, options);
  });
}

}  // namespace tarnwick::vesk_site
