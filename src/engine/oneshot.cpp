/*
 * Asks the model one question without tools and gathers the streamed reply into a single string.
 * The scoped forms install a usage scope and go through `complete_once`, which picks the model,
 * opens the stream and hands it to `collect_text`; usage reports are booked from inside that read.
 * The abort flag is tested before the request and around each stream item, and an abort takes
 * precedence over a provider error. The remaining functions are stand-alone helpers for text and
 * folder listings.
 */
#include "engine/oneshot.h"

#include <fmt/format.h>

#include "core/usage.h"
#include "engine/core_state.h"
#include "engine/message_build.h"
#include "provider/send.h"
#include "util/utf8.h"

namespace tarnwick::server {

namespace {

Error aborted() { return provider::aborted_error(); }

}  // namespace

void session_view::record_call_usage(CoreState& core, const std::string& session_id, const std::string& model,
                                     const provider::Usage& usage) {
  db::record_usage_scoped(core.db, core.usage_sinks(), session_id, model, usage);
}

Result<std::string> collect_text(provider::ChatStream& stream, const util::AbortFlag& abort,
                                 std::string_view cut_off_text,
                                 const std::function<void(const provider::Usage&)>& book) {
  std::string text;
  while (true) {
    if (abort.aborted()) return tl::unexpected(aborted());
    auto item = stream.next();
    if (!item) break;
    if (!*item) {
      // Stopping a request can itself make the stream fail, so an error seen with the flag up is
      // reported as the abort and not as a provider error.
      if (abort.aborted()) return tl::unexpected(aborted());
      return tl::unexpected(std::move(item->error()));
    }
    auto& ev = **item;
    if (auto* t = std::get_if<provider::TextDelta>(&ev)) {
      text += t->text;
    } else if (auto* u = std::get_if<provider::Usage>(&ev)) {
      // Booked on arrival and not at the end, so usage already reported still counts when the call
      // later fails or is aborted.
      if (book) book(*u);
    } else if (auto* f = std::get_if<provider::Finish>(&ev)) {
      // The partial text is dropped here. Any other finish reason, or none, lets the loop run on
      // until the stream ends.
      if (f->reason && *f->reason == "length") return fail("{}", cut_off_text);
    }
    if (abort.aborted()) return tl::unexpected(aborted());
  }
  if (abort.aborted()) return tl::unexpected(aborted());
  return text;
}

std::optional<std::string> small_model_for_endpoint(const Config& config, std::string_view endpoint) {
  auto base = provider::require_base_url(config.provider.base_url);
  // The small model's name belongs to the configured endpoint. If the handle points elsewhere, or
  // the configured URL is rejected, the caller keeps the handle's own model.
  if (!base || *base != endpoint) return std::nullopt;
  return config.provider.small_model;
}

Result<std::string> complete_once(CoreState& core, const std::string& system, const std::string& user,
                                  bool small_model, const util::AbortFlag& abort) {
  if (abort.aborted()) return tl::unexpected(aborted());
  if (!core.provider) return fail("no provider configured");
  std::vector<provider::ChatMsg> messages = {provider::ChatMsg::system(system), provider::ChatMsg::user(user)};
  prompt::apply_no_system_role(messages, core);
  const provider::Provider handle = core.provider->copy();
  std::string model = handle.model;
  if (small_model)
    if (auto small = small_model_for_endpoint(core.config, handle.base_url)) model = *small;
  auto stream = provider::stream_chat(handle, model, messages, {}, &abort);
  if (!stream) {
    if (abort.aborted()) return tl::unexpected(aborted());
    return tl::unexpected(std::move(stream.error()));
  }
  // The callback holds `model` and `core` by reference, which works because the stream is read to
  // its end before this function returns.
  return collect_text(**stream, abort, kOneShotCutOff, [&](const provider::Usage& u) {
    session_view::record_call_usage(core, "", model, u);
  });
}

Result<std::string> scoped_complete_once(const std::string& purpose, const std::string& session_id, CoreState& core,
                                         const std::string& system, const std::string& user, bool small_model,
                                         const util::AbortFlag& abort) {
  // The scope must stay a named local: it has to live until the call below returns, as usage is
  // booked during the stream.
  usage::UsageScope scope(purpose, session_id.empty() ? std::nullopt : std::optional<std::string>(session_id));
  return complete_once(core, system, user, small_model, abort);
}

Result<std::string> scoped_complete_once_2(const std::string& purpose, const std::string& session_id,
                                           CoreState& core, const std::string& system, const std::string& user,
                                           bool small_model, const util::AbortFlag& abort) {
  return scoped_complete_once(purpose, session_id, core, system, user, small_model, abort);
}

std::string normalize_and_cut(std::string_view text, std::size_t n) {
  std::string out;
  std::size_t i = 0;
  bool pending_space = false;
  while (i < text.size()) {
    const auto unit = util::utf8::decode(text, i);
    // A decoded length of zero would stall the loop, so at least one byte is consumed.
    const std::size_t len = unit.len == 0 ? 1 : unit.len;
    if (util::utf8::is_whitespace(unit.cp)) {
      // Whitespace is only noted here and written before the next visible character. Leading runs
      // find `out` empty and trailing runs meet no later character, so "  a \t b " becomes "a b".
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return std::string(util::utf8::prefix(out, n));
}

std::optional<std::string> first_visible_entry(std::filesystem::directory_iterator& listing) {
  const std::filesystem::directory_iterator end;
  while (listing != end) {
    std::string name;
    try {
      name = util::utf8::repair(listing->path().filename().string());
    } catch (const std::exception&) {
      name.clear();
    }
    std::error_code ec;
    // The name is copied before this step because advancing replaces the current entry. Advancing
    // before the return lets the next call go on with the following entry; a failed step ends the
    // listing.
    listing.increment(ec);
    if (ec) listing = end;
    if (!name.empty() && name.front() != '.') return name;
  }
  return std::nullopt;
}

}  // namespace tarnwick::server
