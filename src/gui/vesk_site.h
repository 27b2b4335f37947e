// The maker's website client: sign-in with the account's private key, the
// gateway's model list, the ads and their view and click reports.
//
// Every request goes to the website address followed by "/api/app" and
// carries the user agent kUserAgent and nothing else that identifies the
// user. No website is deployed with this build: only VESK_SITE_URL names
// one, and without it sign-in, the gateway models and the ads say they are
// not configured. The sign-in code goes only over https (a loopback address
// may use plain http, for a site on this machine); ad images come only
// through the guarded fetcher, from public addresses.
//
// Thread-safety: the requests block their calling thread; the spawned forms
// run on threads of their own and hand their results to the posters the
// caller gives (which must be safe to call from any thread); the `env` they
// are given must outlive them (the process environment does). Nothing here
// touches the window's state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config_env.h"
#include "net/guarded_fetch.h"
#include "util/error.h"
#include "util/json.h"
#include "util/task.h"

namespace tarnwick::vesk_site {

inline constexpr std::string_view kUserAgent = "VeskCode/0.2.5";
// The deployment's own website address: none with this build.
inline constexpr std::string_view kBuiltinSiteAddress = "";

inline constexpr std::string_view kSiteNotConfigured =
    "The Vesk Code website is not configured in this build (VESK_SITE_URL is not set).";
inline constexpr std::string_view kGatewayNotConfigured =
    "The Vesk Code gateway is not configured in this build (VESK_GATEWAY is not set), so signing in cannot set up "
    "the provider.";

// Limits and seams. Tests shorten the limits, point the image fetch at
// loopback and replace the loop's wait.
struct SiteOptions {
  std::chrono::milliseconds login_limit{25000};
  std::chrono::milliseconds list_limit{20000};  // each models and ads round, its images too
  std::chrono::milliseconds report_limit{10000};
  net::AddressFilter image_filter;  // empty: public addresses only
  net::Resolver image_resolver;     // empty: the system's
  // The loop's pause between rounds; false ends the loop. Empty: sleeps.
  std::function<bool(std::chrono::seconds)> wait;
};

// VESK_SITE_URL trimmed, without trailing '/', when that leaves text;
// otherwise the built-in address; none when neither is there.
std::optional<std::string> site_base_url(const config::Env& env = config::process_env());

// The website's sign-up page (its "/app.html"); none without a website.
std::optional<std::string> signup_url(const config::Env& env = config::process_env());

// --- sign-in ------------------------------------------------------------------------

struct SignInSuccess {
  std::optional<double> balance;
  std::string key;      // trimmed
  std::string base;     // the gateway address
  std::string account;  // empty when the reply named none
  bool operator==(const SignInSuccess&) const = default;
};

// The letters and digits of a pasted code, in order.
std::string clean_code(std::string_view code);

// Sends the cleaned code and reads the answer. The error's text is what the
// window shows as the sign-in error.
Result<SignInSuccess> login(std::string_view code, const config::Env& env = config::process_env(),
                            const SiteOptions& options = {});

util::TaskHandle spawn_login(std::string code, std::function<void(Result<SignInSuccess>)> post,
                             const config::Env& env = config::process_env(), SiteOptions options = {});

// --- models and ads -------------------------------------------------------------------

struct Model {
  std::string id;
  std::string name;
  double in = 0;   // price of input
  double out = 0;  // price of output
  bool operator==(const Model&) const = default;
};

struct AdRow {
  std::uint64_t id = 0;
  std::string title, body, image, link, slot;
  bool operator==(const AdRow&) const = default;
};

struct Ad {
  std::uint64_t id = 0;
  std::string title;  // at most 40 characters
  std::string body;   // at most 140 characters
  std::string link;   // https
  std::string slot;   // "right" or "middle"
  std::optional<std::string> image;  // a data URL
  bool operator==(const Ad&) const = default;
};

// The entries of a models answer that pass every check, in order; an
// answer that is not an object, or whose `models` is not a list, fails.
Result<std::vector<Model>> parse_models(const json& answer);
// The rows of an ads answer; a row without a non-negative integer `id`, or
// with a text field of another kind, makes the whole answer unreadable.
Result<std::vector<AdRow>> parse_ads(const json& answer);

// Gives the data URL of an https image, or none.
using ImageFetcher = std::function<std::optional<std::string>(const std::string& url)>;

// The first ten rows, those with an https link and a known slot; images
// only from https addresses; kept when they have a title or an image.
std::vector<Ad> prepare_ads(const std::vector<AdRow>& rows, const ImageFetcher& fetch_image);

// "data:{type};base64,{body}" for a PNG, JPEG or WebP body of at most
// 1 MiB (the content type's part before ";", trimmed and lower-cased; a
// body the fetch had to cut counts as too large); none otherwise.
std::optional<std::string> image_data_url(std::string_view content_type, std::string_view body, bool cut);

// Fetches an image through the guarded fetcher (one byte over the limit,
// so a cut body is too large) and gives its data URL.
std::optional<std::string> fetch_image(const std::string& url, const SiteOptions& options = {});

// The wait after a round: 600 s after a good one (the failures counted so
// far start again), else 5, 15, 30, then 60 s by the failures before it.
std::chrono::seconds next_wait(bool round_failed, unsigned& failures);

using ModelsPoster = std::function<void(std::vector<Model>)>;
using AdsPoster = std::function<void(std::vector<Ad>)>;

// One round: the models, then the ads (failures logged as "[gui] models:
// {}" and "[gui] ads: {}"); true when either failed.
bool fetch_round(const std::string& site, const SiteOptions& options, const ModelsPoster& post_models,
                 const AdsPoster& post_ads);

// Rounds until the wait says stop. Without a website it logs once that
// nothing is fetched and returns.
void fetch_models_and_ads(const config::Env& env, const SiteOptions& options, const ModelsPoster& post_models,
                          const AdsPoster& post_ads);
util::TaskHandle spawn_fetch_models_and_ads(ModelsPoster post_models, AdsPoster post_ads,
                                            const config::Env& env = config::process_env(), SiteOptions options = {});

// Replaces the kept list when the new one differs; true when it did.
template <class T>
bool replace_if_changed(std::vector<T>& kept, std::vector<T> fresh) {
  if (kept == fresh) return false;
  kept = std::move(fresh);
  return true;
}

// --- ad reports -------------------------------------------------------------------

// The ad of that id in the list, or null.
const Ad* find_ad(const std::vector<Ad>& ads, std::uint64_t id);

// POSTs a "view" or "click" report and drops the answer; any other kind,
// or no website, sends nothing.
void report_ad_event(std::uint64_t id, std::string_view kind, const config::Env& env = config::process_env(),
                     const SiteOptions& options = {});
util::TaskHandle spawn_report_ad_event(std::uint64_t id, std::string kind,
                                       const config::Env& env = config::process_env(), SiteOptions options = {});

}  // namespace tarnwick::vesk_site
