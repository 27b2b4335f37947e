/*
 * Sends a chat request and returns once a 2xx head has arrived, with the reply body still unread.
 * `stream_chat` builds the body for the handle's dialect and wraps the open stream in the matching
 * event reader. Below it, `send_chat_request` adds one more round without `temperature` when the
 * server rejects that field, and `send_loop` repeats `attempt_once` while the failure and the
 * budgets allow it. Attempts share the handle's rate gate and key flag with other calls on the
 * same handle. An abort ends the waits and comes back as its own error, never as a retry.
 */
#include "provider/send.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "core/endpoint.h"
#include "net/http_status.h"
#include "net/url.h"
#include "provider/anthropic.h"
#include "provider/anthropic_stream.h"
#include "provider/openai_stream.h"
#include "provider/provider_log.h"
#include "util/utf8.h"

namespace tarnwick::provider {

namespace {

using std::chrono::milliseconds;

// Changes ASCII letters only, independent of the locale, so UTF-8 bytes pass through untouched.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Rounds up so that a short positive limit does not become zero: 1.2 ms gives 2 ms.
milliseconds to_ms_ceil(Duration d) {
  if (d <= Duration::zero()) return milliseconds(0);
  // Bounded so a conversion for curl's long never overflows.
  const auto capped = std::min<Duration>(d, std::chrono::hours(24 * 365 * 100));
  return std::chrono::ceil<milliseconds>(capped);
}

Duration saturating_mul(Duration d, std::uint64_t k) {
  if (k == 0 || d <= Duration::zero()) return Duration::zero();
  const auto max = Duration::max().count();
  // Divides before multiplying, because the product itself could overflow. For 1 s times
  // 10,000,000,000 the quotient is 922,337,203, less than the 1,000,000,000 ns in `d`, so the
  // result is the maximum.
  if (static_cast<std::uint64_t>(d.count()) > static_cast<std::uint64_t>(max) / k) return Duration::max();
  return Duration(d.count() * static_cast<Duration::rep>(k));
}

Duration saturating_add(Duration a, Duration b) {
  // The test subtracts to avoid the overflow it looks for; `b` must not be negative.
  if (a > Duration::max() - b) return Duration::max();
  return a + b;
}

// The outcome of one attempt.
struct Attempt {
  // Set only for a 2xx answer. With neither this nor `aborted` set, `text` holds the error.
  std::optional<SentRequest> ok;
  bool aborted = false;
  std::string text;
  std::optional<std::uint64_t> retry_after;
  // Says only that this kind of failure may be repeated; `send_loop` decides whether the budget
  // allows it.
  bool retryable = false;
  bool is_429 = false;
};

// Makes one request and sorts the outcome without sleeping or retrying. `timeouts` belongs to the
// caller and counts head time-outs over the whole loop.
Attempt attempt_once(const Provider& p, const std::string& url, const std::string& request_text,
                     const util::AbortFlag* abort, std::uint32_t& timeouts) {
  Attempt a;
  const std::string shown_url = net::redact(url);
  auto req = build_post(p, url, request_text);
  req.head_timeout = std::max(to_ms_ceil(p.first_byte_limit), milliseconds(1));
  auto stream = p.client->engine->start(std::move(req), abort);
  // The engine's own head timer ends the wait; ours is only a backstop.
  const auto wait_deadline = util::deadline_after(p.first_byte_limit + std::chrono::seconds(5));
  auto h = stream->wait_head(wait_deadline, abort);
  const bool head_timed_out = h.kind == net::HeadWait::timeout ||
                              (h.kind == net::HeadWait::failed && h.error.kind == net::FailKind::head_timeout);
  // Checked before the time-out, so an abort that coincides with one is neither counted nor
  // retried.
  if (h.kind == net::HeadWait::aborted || (abort && abort->aborted())) {
    stream->cancel();
    a.aborted = true;
    return a;
  }
  if (head_timed_out) {
    stream->cancel();
    ++timeouts;
    // The limits differ only when a shorter first-byte limit applies, so the message names the
    // setting that ended the wait: 60 against 600 names the first-byte one, equal limits the
    // request one.
    const char* key = p.first_byte_limit < p.request_limit ? "provider.first_byte_timeout_secs"
                                                          : "provider.request_timeout_secs";
    a.text = fmt::format("provider request to {} timed out: no response within {}s ({})", shown_url,
                         whole_secs(p.first_byte_limit), key);
    // The first head time-out may be retried, the second ends the call however many retries
    // remain, since each can cost the full limit.
    a.retryable = timeouts < 2;
    return a;
  }
  if (h.kind == net::HeadWait::failed) {
    a.text = fmt::format(
        "provider request to {} failed: {} (tunnel down or endpoint unreachable — check the base URL / "
        "heartbeat in the header)",
        shown_url, describe_send_error(h.error));
    a.retryable = is_retryable_send_error(h.error);
    return a;
  }
  const net::HttpHead head = *h.head;
  const long status = head.status;
  if (status >= 200 && status <= 299) {
    // A 2xx clears the flag for every copy of the handle; 401 and 403 set it, and other statuses
    // leave it as it was.
    p.key_rejected->store(false);
    a.ok = SentRequest{std::move(stream), head};
    return a;
  }
  if (status == 401 || status == 403) p.key_rejected->store(true);
  a.retry_after = retry_after_secs(head.headers);
  // The body must be read before the stream is cancelled. An empty optional here means an abort; a
  // broken read still yields the text that arrived.
  auto body_text = read_error_body(*stream, p.request_limit, abort);
  stream->cancel();
  if (!body_text) {
    a.aborted = true;
    return a;
  }
  // `is_temperature_rejection` searches for this wording, so changing it would disable the retry
  // without `temperature`. The field's name must also fall within the quoted prefix.
  a.text = fmt::format("provider returned {}: {}", net::status_text(status), util::utf8::prefix(*body_text, 400));
  if (status == 404) a.text += " (check provider.model and that base_url ends in /v1)";
  // The hint applies only when no key was sent and the saved one belongs to another provider.
  if ((status == 401 || status == 403) && p.saved_key_owner && p.api_key.empty()) {
    a.text += fmt::format(
        " (no API key was sent to {}: the saved key is for {}. Enter a key for this provider in Settings, or set "
        "TARNWICK_API_KEY)",
        endpoint_label(p.base_url), *p.saved_key_owner);
  }
  a.retryable = is_retryable_status(status);
  a.is_429 = status == 429;
  return a;
}

}  // namespace

// The version header goes out even without a key; an empty key adds no key header in either
// dialect.
void apply_auth_headers(net::Headers& headers, ApiKind api, std::string_view key) {
  if (api == ApiKind::anthropic) {
    headers.push_back({"anthropic-version", "2023-06-01"});
    if (!key.empty()) headers.push_back({"x-api-key", std::string(key)});
    return;
  }
  if (!key.empty()) headers.push_back({"Authorization", fmt::format("Bearer {}", key)});
}

net::HttpRequest build_post(const Provider& p, std::string url, const ordered_json& body) {
  return build_post(p, std::move(url), util::json::dump(body));
}

net::HttpRequest build_post(const Provider& p, std::string url, std::string body_text) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = std::move(url);
  // A handle without a client gets the same 6 s that `new_provider` sets.
  req.connect_timeout = p.client ? p.client->connect_timeout : milliseconds(6000);
  apply_auth_headers(req.headers, p.api, p.api_key);
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = std::move(body_text);
  return req;
}

std::string describe_send_error(const net::TransferError& error) {
  std::string_view words;
  switch (error.kind) {
    case net::FailKind::timeout:
    case net::FailKind::head_timeout: words = "timed out"; break;
    case net::FailKind::connect: words = "could not connect"; break;
    default: words = "request failed"; break;
  }
  if (error.message.empty()) return std::string(words);
  return fmt::format("{}: {}", words, error.message);
}

// Selects failures where another attempt may help. A head time-out falls to the default here
// because `attempt_once` handles it earlier with its own count.
bool is_retryable_send_error(const net::TransferError& error) {
  switch (error.kind) {
    case net::FailKind::connect:
    case net::FailKind::request: return true;
    case net::FailKind::timeout:
      // A time-out while connecting is a connection failure too.
      return error.message.rfind("Connection timed out", 0) == 0 ||
             error.message.rfind("Resolving timed out", 0) == 0 ||
             error.message.rfind("Failed to connect", 0) == 0;
    default: return false;
  }
}

// Returns nothing only on an abort. The deadline covers the whole read, not each chunk.
std::optional<std::string> read_error_body(net::HttpStream& stream, Duration limit, const util::AbortFlag* abort) {
  constexpr std::size_t kMax = 4096;
  const auto deadline = util::deadline_after(limit);
  std::string got;
  while (got.size() < kMax) {
    auto c = stream.next_chunk(deadline, abort);
    if (c.kind == net::ChunkWait::chunk) {
      got += c.data;
      continue;
    }
    if (c.kind == net::ChunkWait::aborted || (abort && abort->aborted())) return std::nullopt;
    break;  // end, failure or time limit: report what arrived
  }
  // The last chunk can overshoot: 4000 bytes plus 1000 are cut to 4096. The cut may split a
  // character, so the repair comes after it.
  if (got.size() > kMax) got.resize(kMax);
  return util::utf8::repair(got);
}

// Accepts a plain number of seconds only; the header's date form gives nothing, as if it were
// absent.
std::optional<std::uint64_t> retry_after_secs(const net::Headers& headers) {
  auto v = net::find_header(headers, "Retry-After");
  if (!v) return std::nullopt;
  for (char c : *v)
    if (!((c >= 0x20 && c <= 0x7e) || c == '\t')) return std::nullopt;
  std::string_view s = *v;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The number must fill the whole text and fit 64 bits, so "5" passes while "5.5", "-1" and "5 s"
  // do not.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return n;
}

bool is_retryable_status(long status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504 || status == 529;
}

// `n` is the number of the attempt that just failed, from 1. With a base of 1 s the delays are 1,
// 2, 4, 8, 16 and then 30 s. Capping the exponent keeps the shift within 64 bits for large `n`.
Duration backoff_delay(Duration base, std::uint64_t n) {
  const std::uint64_t exp = std::min<std::uint64_t>(n == 0 ? 0 : n - 1, 16);
  const Duration d = saturating_mul(base, std::uint64_t{1} << exp);
  return std::min<Duration>(d, std::chrono::seconds(30));
}

Duration retry_jitter(Duration max) {
  if (max <= Duration::zero()) return Duration::zero();
  // One generator per thread, so drawing needs no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<Duration::rep> dist(0, max.count() - 1);
  // Whole milliseconds when the range allows it.
  const Duration d(dist(rng));
  // Rounding down keeps the result below `max`: a limit of 250 ms gives 0 to 249 ms.
  if (max >= milliseconds(1)) return std::chrono::floor<milliseconds>(d);
  return d;
}

// Returns true after the full wait and false on an abort, even when `d` is zero and the flag was
// already set.
bool sleep_for(Duration d, const util::AbortFlag* abort) {
  if (abort && abort->aborted()) return false;
  if (d <= Duration::zero()) return true;
  if (!abort) {
    std::this_thread::sleep_for(d);
    return true;
  }
  return !abort->wait_until(util::deadline_after(d));
}

bool wait_rate_gate(const RateGate& gate, const util::AbortFlag* abort) {
  for (;;) {
    if (abort && abort->aborted()) return false;
    // Read again after each sleep, because another call may have moved the deadline later in the
    // meantime.
    auto d = gate.deadline();
    const auto now = Clock::now();
    if (!d || *d <= now) return true;
    if (!sleep_for(*d - now, abort)) return false;
  }
}

void arm_rate_gate(RateGate& gate, Duration wait) { gate.arm(wait); }

bool is_temperature_rejection(std::string_view text) {
  const std::string lower = ascii_lower(text);
  return lower.find("provider returned 400") != std::string::npos && lower.find("temperature") != std::string::npos;
}

Result<SentRequest> send_loop(const Provider& p, const std::string& url, const ordered_json& body,
                              const util::AbortFlag* abort) {
  return send_loop(p, url, util::json::dump(body), abort);
}

Result<SentRequest> send_loop(const Provider& p, const std::string& url, const std::string& body_text,
                              const util::AbortFlag* abort) {
  // Counts attempts, not retries, so 0 retries gives 1. The sum is made in 64 bits because adding
  // 1 to the largest 32-bit setting would wrap to 0.
  const std::uint64_t limit =
      std::min<std::uint64_t>(std::uint64_t{p.max_retries} + 1, std::numeric_limits<std::uint32_t>::max());
  std::uint64_t n = 0;
  std::uint32_t timeouts = 0;
  const auto start = Clock::now();
  for (;;) {
    // Runs before the first attempt too, so a wait armed by another call on this handle also holds
    // this one back.
    if (!wait_rate_gate(*p.rate_gate, abort)) return fail(aborted_error());
    ++n;
    Attempt a = attempt_once(p, url, body_text, abort, timeouts);
    if (a.aborted) return fail(aborted_error());
    if (a.ok) return std::move(*a.ok);

    // With an allowance, 429 answers are bounded by total time and not by `max_retries`. Without
    // one they fall through to the ordinary retry rules below.
    if (a.is_429 && p.rate_limit_wait > Duration::zero()) {
      // A "Retry-After: 0" waits the back-off instead: answering every 0 at
      // once would storm the server until the allowance ran out.
      const bool given = a.retry_after && *a.retry_after > 0;
      const Duration wait = given ? saturating_mul(p.retry_after_unit, *a.retry_after)
                                  : saturating_add(backoff_delay(p.backoff_base, n), retry_jitter(p.retry_jitter));
      const Duration elapsed = Clock::now() - start;
      // Fails at once when the wait cannot fit. With 60 s allowed and 50 s gone, a Retry-After of
      // 20 makes 70 and ends the call without sleeping.
      if (saturating_add(elapsed, wait) > p.rate_limit_wait) {
        const std::uint64_t wait_secs = given ? *a.retry_after : whole_secs(wait);
        return fail(
            "{} (rate limited: the provider needs {}s more; waited {}s of the {}s allowed by "
            "provider.rate_limit_wait_secs. Try again later, or use another model or provider)",
            a.text, wait_secs, whole_secs(elapsed), whole_secs(p.rate_limit_wait));
      }
      // Only arms the gate; the sleep happens at the top of the loop, which makes other calls on
      // the handle wait as well.
      arm_rate_gate(*p.rate_gate, wait);
      continue;
    }
    if (a.retryable && n < limit) {
      // A Retry-After of exactly 30 is still waited; 31 ends the call with the server's number in
      // the text.
      if (a.retry_after && *a.retry_after > 30) {
        return fail(
            "{} (the provider asked to wait {}s before retrying; not waiting that long; gave up after {} "
            "attempt(s))",
            a.text, *a.retry_after, n);
      }
      const Duration wait = a.retry_after
                                ? saturating_mul(p.retry_after_unit, *a.retry_after)
                                : saturating_add(backoff_delay(p.backoff_base, n), retry_jitter(p.retry_jitter));
      // This wait is private to the call and leaves the shared gate alone.
      if (!sleep_for(wait, abort)) return fail(aborted_error());
      continue;
    }
    if (n >= 2) return fail("{} (gave up after {} attempts)", a.text, n);
    return fail("{}", a.text);
  }
}

Result<SentRequest> send_chat_request(const Provider& p, const std::string& url, ordered_json body,
                                      const util::AbortFlag* abort) {
  // The text must be made before the body is moved into the request.
  std::string text = util::json::dump(body);
  return send_chat_request(p, ChatRequest{url, std::move(body), std::move(text)}, abort);
}

Result<SentRequest> send_chat_request(const Provider& p, ChatRequest req, const util::AbortFlag* abort) {
  auto first = send_loop(p, req.url, req.text, abort);
  if (first || is_aborted(first.error())) return first;
  // A body without the field cannot be helped by removing it, so its error is returned unchanged.
  if (!req.body.contains("temperature") || !is_temperature_rejection(first.error().one_line())) return first;
  p.temperature_rejected->store(true);
  log_line(fmt::format("[provider] {} rejected `temperature`; sending requests without it from now on", p.model));
  req.body.erase("temperature");
  // The body is serialised again because `req.text` still contains the field. This second loop
  // starts with fresh attempt, time-out and rate-limit counts, and its result is final.
  return send_loop(p, req.url, util::json::dump(req.body), abort);
}

Result<std::unique_ptr<ChatStream>> stream_chat(const Provider& p, std::string_view model,
                                                const std::vector<ChatMsg>& messages,
                                                const std::vector<ToolSpec>& tools, const util::AbortFlag* abort) {
  std::optional<util::AbortFlag> flag;
  // The returned stream outlives this call, so it gets its own copy of the flag and not the
  // caller's pointer.
  if (abort) flag = *abort;
  if (p.api == ApiKind::anthropic) {
    auto sent = TRY(send_chat_request(p, anthropic::build_request(p, model, messages, tools), abort));
    return anthropic::event_stream(http_body(std::move(sent.stream), flag), p.stream_idle_limit, p.thinking_cache);
  }
  auto sent = TRY(send_chat_request(p, build_chat_body(p, model, messages, tools), abort));
  // The keep-alive and finish limits apply to this dialect only; the Anthropic reader takes the
  // idle limit and the thinking cache.
  OpenAiStreamLimits limits{p.stream_idle_limit, p.keepalive_only_limit, p.finish_grace};
  return openai_event_stream(http_body(std::move(sent.stream), flag), limits);
}

}  // namespace tarnwick::provider
