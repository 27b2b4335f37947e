#include "net/http_engine.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include "net/curl_shim.h"
#include "platform/crypto_shim.h"
#include "util/ascii.h"

namespace tarnwick::net {

namespace {

using Clock = std::chrono::steady_clock;

// A reader that falls this far behind pauses its transfer until it catches up,
// so a slow consumer never makes the engine buffer a whole download.
constexpr std::size_t kPauseAbove = 8u << 20;
constexpr std::size_t kResumeBelow = 2u << 20;

std::string_view trim_http(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

FailKind classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return FailKind::timeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return FailKind::connect;
    default:
      return FailKind::request;
  }
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (util::ascii_iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

std::string describe(const TransferError& error) {
  std::string_view words;
  switch (error.kind) {
    case FailKind::none: words = "ok"; break;
    case FailKind::timeout: words = "timed out"; break;
    case FailKind::head_timeout: words = "timed out waiting for the response"; break;
    case FailKind::connect: words = "could not connect"; break;
    case FailKind::request: words = "request failed"; break;
    case FailKind::aborted: words = "aborted"; break;
  }
  if (error.message.empty()) return std::string(words);
  return fmt::format("{}: {}", words, error.message);
}

// One transfer. The caller's side and the engine's side meet under `mu`;
// fields marked "engine" are touched only on the engine thread.
struct Transfer : std::enable_shared_from_this<Transfer> {
  HttpEngine::Impl* engine = nullptr;
  HttpRequest request;

  mutable std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu.
  bool head_ready = false;
  HttpHead head;
  std::deque<std::string> chunks;
  std::size_t buffered = 0;
  bool finished = false;
  bool paused = false;
  bool resume_asked = false;
  TransferError error;

  std::atomic<bool> cancelled{false};

  // Engine.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* resolve_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
  HttpHead building;
  Clock::time_point head_deadline = Clock::time_point::max();
  bool in_multi = false;

  std::optional<util::WakeRegistration> abort_reg;

  ~Transfer();
  HeadWait wait_head(Clock::time_point deadline, const util::AbortFlag* abort);
  ChunkWait next_chunk(Clock::time_point deadline, const util::AbortFlag* abort);
  void cancel();
  // Keeps a waiter on `cv` woken by `abort` (nothing when there is none).
  std::optional<util::WakeRegistration> wake_on_abort(const util::AbortFlag* abort) {
    if (!abort) return std::nullopt;
    return abort->on_abort([this] {
      // Taking the lock orders this wake after a waiter's check of the flag.
      { std::lock_guard g(mu); }
      cv.notify_all();
    });
  }
  bool done() const {
    std::lock_guard lk(mu);
    return finished && chunks.empty();
  }

  // Engine side.
  void finish(TransferError err) {
    {
      std::lock_guard lk(mu);
      if (finished) return;
      finished = true;
      if (err.kind != FailKind::none) error = std::move(err);
    }
    cv.notify_all();
  }
};

// What the caller holds. Releasing it ends the transfer, so a dropped stream
// closes its connection at once instead of draining in the background.
struct StreamHandle final : HttpStream {
  std::shared_ptr<Transfer> t;
  explicit StreamHandle(std::shared_ptr<Transfer> transfer) : t(std::move(transfer)) {}
  ~StreamHandle() override { t->cancel(); }
  HeadWait wait_head(Clock::time_point deadline, const util::AbortFlag* abort) override {
    return t->wait_head(deadline, abort);
  }
  ChunkWait next_chunk(Clock::time_point deadline, const util::AbortFlag* abort) override {
    return t->next_chunk(deadline, abort);
  }
  void cancel() override { t->cancel(); }
  bool done() const override { return t->done(); }
};

struct HttpEngine::Impl {
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;
  std::thread thread;
  // Set when libcurl could not be opened: the engine thread then ends at
  // once and every transfer fails with this text. `multi`, `share` and
  // `load_error` are written by the engine thread before `ready` is set and
  // only read after `wait_ready`.
  std::string load_error;
  std::mutex ready_mu;
  std::condition_variable ready_cv;
  bool ready = false;

  mutable std::mutex qmu;  // guards the queues and `stopping`
  std::vector<std::shared_ptr<Transfer>> to_add;
  std::vector<std::shared_ptr<Transfer>> to_cancel;
  std::vector<std::shared_ptr<Transfer>> to_resume;
  bool stopping = false;

  // Engine thread only.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> live;
  std::atomic<std::size_t> live_count{0};

  void wake() { curl_multi_wakeup(multi); }

  // Engine thread: opens libcurl and makes the handles, then sets `ready`.
  void set_up();
  // Runs in `set_up` once libcrypto is open (a test's hold); set before the
  // thread starts.
  std::function<void()> hold_set_up;
  // Blocks until `set_up` has finished.
  void wait_ready();
  void run();
  void add(const std::shared_ptr<Transfer>& t);
  void remove(const std::shared_ptr<Transfer>& t, TransferError err);
};

namespace {

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  if (line.rfind("HTTP/", 0) == 0) {
    // A status line starts a new head (after 1xx answers or redirects).
    t->building = HttpHead{};
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto rest = line.substr(sp + 1);
      long status = 0;
      size_t i = 0;
      while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
        status = status * 10 + (rest[i] - '0');
        ++i;
      }
      t->building.status = status;
      t->building.reason = std::string(trim_http(rest.substr(i)));
    }
    return len;
  }
  auto body = trim_http(line);
  if (body.empty()) {
    // End of a head. Interim (1xx) heads are skipped.
    if (t->building.status >= 200) {
      {
        std::lock_guard lk(t->mu);
        if (!t->head_ready) {
          t->head = std::move(t->building);
          t->head_ready = true;
        }
      }
      t->head_deadline = Clock::time_point::max();
      t->cv.notify_all();
    }
    return len;
  }
  auto colon = body.find(':');
  if (colon != std::string_view::npos) {
    t->building.headers.push_back(
        Header{std::string(trim_http(body.substr(0, colon))), std::string(trim_http(body.substr(colon + 1)))});
  }
  return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  {
    std::lock_guard lk(t->mu);
    if (t->buffered >= kPauseAbove) {
      // curl hands the same bytes again after the pause is lifted.
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (!t->head_ready) {
      // A body before a head (HTTP/0.9 or a server that skipped it) still
      // counts as the head's end.
      t->head = std::move(t->building);
      t->head_ready = true;
      t->head_deadline = Clock::time_point::max();
    }
    t->chunks.emplace_back(data, len);
    t->buffered += len;
  }
  t->cv.notify_all();
  return len;
}

}  // namespace

Transfer::~Transfer() {
  abort_reg.reset();
}

void Transfer::cancel() {
  if (cancelled.exchange(true)) return;
  {
    std::lock_guard lk(engine->qmu);
    engine->to_cancel.push_back(shared_from_this());
  }
  engine->wake();
  cv.notify_all();
}

HeadWait Transfer::wait_head(Clock::time_point deadline, const util::AbortFlag* abort) {
  const auto reg = wake_on_abort(abort);
  std::unique_lock lk(mu);
  for (;;) {
    if (head_ready) return HeadWait{HeadWait::ready, &head, {}};
    if (finished) {
      HeadWait w{HeadWait::failed, nullptr, error};
      if (w.error.kind == FailKind::none) w.error = {FailKind::request, 0, "connection closed before a response"};
      if (w.error.kind == FailKind::aborted) w.kind = HeadWait::aborted;
      return w;
    }
    if (abort && abort->aborted()) {
      lk.unlock();
      cancel();
      return HeadWait{HeadWait::aborted, nullptr, {FailKind::aborted, 0, ""}};
    }
    if (Clock::now() >= deadline) return HeadWait{HeadWait::timeout, nullptr, {}};
    cv.wait_until(lk, std::min(deadline, Clock::now() + std::chrono::seconds(1)));
  }
}

ChunkWait Transfer::next_chunk(Clock::time_point deadline, const util::AbortFlag* abort) {
  const auto reg = wake_on_abort(abort);
  std::unique_lock lk(mu);
  for (;;) {
    if (!chunks.empty()) {
      ChunkWait w{ChunkWait::chunk, std::move(chunks.front()), {}};
      chunks.pop_front();
      buffered -= w.data.size();
      if (paused && !resume_asked && buffered <= kResumeBelow) {
        resume_asked = true;
        lk.unlock();
        {
          std::lock_guard q(engine->qmu);
          engine->to_resume.push_back(shared_from_this());
        }
        engine->wake();
      }
      return w;
    }
    if (finished) {
      if (error.kind == FailKind::none) return ChunkWait{ChunkWait::end, {}, {}};
      if (error.kind == FailKind::aborted) return ChunkWait{ChunkWait::aborted, {}, error};
      return ChunkWait{ChunkWait::failed, {}, error};
    }
    if (abort && abort->aborted()) {
      lk.unlock();
      cancel();
      return ChunkWait{ChunkWait::aborted, {}, {FailKind::aborted, 0, ""}};
    }
    if (Clock::now() >= deadline) return ChunkWait{ChunkWait::timeout, {}, {}};
    cv.wait_until(lk, std::min(deadline, Clock::now() + std::chrono::seconds(1)));
  }
}

void HttpEngine::Impl::add(const std::shared_ptr<Transfer>& t) {
  if (t->cancelled) {
    t->finish({FailKind::aborted, 0, ""});
    return;
  }
  CURL* e = curl_easy_init();
  if (!e) {
    t->finish({FailKind::request, 0, "could not create a transfer"});
    return;
  }
  t->easy = e;
  const auto& r = t->request;
  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  if (r.isolated) {
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_SHARE, share);
  }
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout.count()));
  if (r.total_timeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(r.total_timeout.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");  // whatever curl can decode
  if (!r.use_proxy) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  if (!r.verify_tls) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  // Both lists must outlive the transfer; remove() frees them.
  for (const auto& entry : r.resolve) t->resolve_list = curl_slist_append(t->resolve_list, entry.c_str());
  if (t->resolve_list) curl_easy_setopt(e, CURLOPT_RESOLVE, t->resolve_list);
  for (const auto& h : r.headers)
    t->header_list = curl_slist_append(t->header_list, fmt::format("{}: {}", h.name, h.value).c_str());
  // curl would otherwise send "Expect: 100-continue" on larger bodies and
  // wait for an answer that many servers never send.
  t->header_list = curl_slist_append(t->header_list, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
  if (r.connect_only) {
    curl_easy_setopt(e, CURLOPT_CONNECT_ONLY, 1L);
    // A reachability probe must open a connection of its own and leave none
    // behind: a pooled one would answer for a host that is gone.
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  } else if (r.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (r.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (r.method == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  if (r.head_timeout.count() > 0) t->head_deadline = Clock::now() + r.head_timeout;

  if (curl_multi_add_handle(multi, e) != CURLM_OK) {
    remove(t, {FailKind::request, 0, "could not start the transfer"});
    return;
  }
  t->in_multi = true;
  live[e] = t;
  live_count = live.size();
}

void HttpEngine::Impl::remove(const std::shared_ptr<Transfer>& t, TransferError err) {
  if (t->easy) {
    if (t->in_multi) curl_multi_remove_handle(multi, t->easy);
    live.erase(t->easy);
    live_count = live.size();
    curl_easy_cleanup(t->easy);
    t->easy = nullptr;
    t->in_multi = false;
  }
  if (t->header_list) curl_slist_free_all(t->header_list);
  t->header_list = nullptr;
  if (t->resolve_list) curl_slist_free_all(t->resolve_list);
  t->resolve_list = nullptr;
  t->finish(std::move(err));
}

void HttpEngine::Impl::run() {
  for (;;) {
    std::vector<std::shared_ptr<Transfer>> adds, cancels, resumes;
    {
      std::lock_guard lk(qmu);
      if (stopping) break;
      adds.swap(to_add);
      cancels.swap(to_cancel);
      resumes.swap(to_resume);
    }
    for (auto& t : adds) add(t);
    for (auto& t : cancels) remove(t, {FailKind::aborted, 0, ""});
    for (auto& t : resumes) {
      if (!t->easy) continue;
      {
        std::lock_guard lk(t->mu);
        t->paused = false;
        t->resume_asked = false;
      }
      curl_easy_pause(t->easy, CURLPAUSE_CONT);
    }

    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      auto it = live.find(m->easy_handle);
      if (it == live.end()) continue;
      auto t = it->second;
      CURLcode code = m->data.result;
      if (code == CURLE_OK) {
        remove(t, {});
      } else {
        std::string msg = t->errbuf[0] ? std::string(t->errbuf) : std::string(curl_easy_strerror(code));
        while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.pop_back();
        remove(t, {classify(code), static_cast<int>(code), msg});
      }
    }

    // Our own time-to-head limit.
    auto now = Clock::now();
    auto next = now + std::chrono::seconds(1);
    std::vector<std::shared_ptr<Transfer>> expired;
    for (auto& [easy, t] : live) {
      if (t->head_deadline <= now) {
        expired.push_back(t);
      } else {
        next = std::min(next, t->head_deadline);
      }
    }
    for (auto& t : expired) remove(t, {FailKind::head_timeout, 0, "no response head in time"});

    auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    wait_ms = std::clamp<long long>(wait_ms, 0, 1000);
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait_ms), nullptr);
  }
  // Shutting down: end every transfer so no waiter hangs.
  std::vector<std::shared_ptr<Transfer>> all;
  for (auto& [e, t] : live) all.push_back(t);
  for (auto& t : all) remove(t, {FailKind::aborted, 0, "the HTTP engine stopped"});
  std::lock_guard lk(qmu);
  for (auto& t : to_add) t->finish({FailKind::aborted, 0, "the HTTP engine stopped"});
  to_add.clear();
}

HttpEngine& HttpEngine::shared() {
  // Never destroyed: transfers may still run while static destructors do.
  static auto* engine = new HttpEngine();
  // exit() runs OpenSSL's clean-up when a linked library set OpenSSL up
  // before main, and that frees locks that curl's set-up on the engine
  // thread may still be using; handlers run in reverse order of
  // registration, so this one (registered after OpenSSL's) lets the set-up
  // finish first. (OpenSSL set up by the engine thread registers none.)
  static const bool exit_waits_for_set_up = [] {
    std::atexit([] { engine->impl_->wait_ready(); });
    return true;
  }();
  (void)exit_waits_for_set_up;
  return *engine;
}

void HttpEngine::Impl::set_up() {
  // libcrypto first (libcurl's TLS brings it anyway): the secret store can
  // then open it, and seal or open the saved keys, while libcurl's many
  // libraries are still loading; and OpenSSL, set up by us before libcurl
  // does, registers no exit clean-up that could free its state under this
  // thread (crypto_shim.h). Without it libcurl still loads and reports its
  // own failure.
  (void)platform::load_crypto_library();
  if (hold_set_up) hold_set_up();
  if (auto loaded = load_curl_library(); !loaded) {
    load_error = loaded.error().message();
  } else {
    global_init();
    multi = curl_multi_init();
    share = curl_share_init();
    // The engine thread is the only user of every handle, so the share needs
    // no lock callbacks.
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 16L);
  }
  {
    std::lock_guard lk(ready_mu);
    ready = true;
  }
  ready_cv.notify_all();
}

void HttpEngine::Impl::wait_ready() {
  std::unique_lock lk(ready_mu);
  ready_cv.wait(lk, [this] { return ready; });
}

HttpEngine::HttpEngine() : HttpEngine(nullptr) {}

HttpEngine::HttpEngine(const util::TestAccess&, std::function<void()> hold_set_up)
    : HttpEngine(std::move(hold_set_up)) {}

HttpEngine::HttpEngine(std::function<void()> hold_set_up) : impl_(std::make_unique<Impl>()) {
  impl_->hold_set_up = std::move(hold_set_up);
  // Opening libcurl maps a few dozen libraries; it runs on the engine
  // thread, so making the engine never waits for it and the first transfer
  // waits only for what is left of it.
  impl_->thread = std::thread([impl = impl_.get()] {
    impl->set_up();
    if (impl->load_error.empty()) impl->run();
  });
}

HttpEngine::~HttpEngine() {
  impl_->wait_ready();
  {
    std::lock_guard lk(impl_->qmu);
    impl_->stopping = true;
  }
  impl_->wake();
  if (impl_->thread.joinable()) impl_->thread.join();
  curl_multi_cleanup(impl_->multi);
  curl_share_cleanup(impl_->share);
}

std::shared_ptr<HttpStream> HttpEngine::start(HttpRequest request, const util::AbortFlag* abort) {
  auto t = std::make_shared<Transfer>();
  t->engine = impl_.get();
  t->request = std::move(request);
  impl_->wait_ready();
  if (!impl_->load_error.empty()) {
    // Marked cancelled so dropping the stream queues nothing for the
    // engine thread that does not exist.
    t->cancelled = true;
    t->finish({FailKind::request, 0, impl_->load_error});
    return std::make_shared<StreamHandle>(std::move(t));
  }
  if (abort) {
    std::weak_ptr<Transfer> weak = t;
    t->abort_reg.emplace(abort->on_abort([weak] {
      if (auto s = weak.lock()) s->cancel();
    }));
  }
  {
    std::lock_guard lk(impl_->qmu);
    impl_->to_add.push_back(t);
  }
  impl_->wake();
  return std::make_shared<StreamHandle>(std::move(t));
}

Result<HttpResponse> HttpEngine::fetch(HttpRequest request, Clock::time_point deadline,
                                       const util::AbortFlag* abort, std::size_t max_body) {
  auto stream = start(std::move(request), abort);
  auto h = stream->wait_head(deadline, abort);
  switch (h.kind) {
    case HeadWait::ready: break;
    case HeadWait::timeout: stream->cancel(); return fail("timed out");
    case HeadWait::aborted: return fail("aborted");
    case HeadWait::failed: return fail("{}", describe(h.error));
  }
  HttpResponse out;
  out.head = *h.head;
  for (;;) {
    auto c = stream->next_chunk(deadline, abort);
    switch (c.kind) {
      case ChunkWait::chunk:
        if (out.body.size() + c.data.size() > max_body) {
          out.body.append(c.data, 0, max_body - out.body.size());
          out.truncated = true;
          stream->cancel();
          return out;
        }
        out.body += c.data;
        break;
      case ChunkWait::end: return out;
      case ChunkWait::timeout: stream->cancel(); return fail("timed out");
      case ChunkWait::aborted: return fail("aborted");
      case ChunkWait::failed: return fail("{}", describe(c.error));
    }
  }
}

std::size_t HttpEngine::active_transfers() const { return impl_->live_count.load(); }

}  // namespace tarnwick::net
