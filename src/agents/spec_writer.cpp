/*
 * Turns a user's request into a work spec, or into nothing when none is wanted or none can be had.
 * `write_work_spec` goes from cheap to costly: first the gates on settings and text, then a
 * template when the decision names a known output kind, and last one model call that gets the
 * folder's entries, the last reply and the skills as context. That call races a timer thread,
 * which aborts only the call and not the run. A finished spec is sent as a note and returned, its
 * skills limited to the decision's own or to those found for the project.
 */
#include "agents/spec_writer.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "agents/verify.h"
#include "core/core_log.h"
#include "core/markers.h"
#include "core/span.h"
#include "engine/oneshot.h"
#include "engine/scratch.h"
#include "util/blocking_pool.h"
#include "util/utf8.h"

namespace tarnwick::server::verify {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kForm =
    "Reply in exactly this form:\nKIND: task | question | chat\nGOAL: <one sentence: what the user wants, in their "
    "words>\nOUTPUT: <what they get: which files, in which format, where>\nDESIGN: <only for something people look at: "
    "who it is for, the mood, and a visual direction that fits this business (palette, type, layout), not a default "
    "look>\nDONE WHEN:\n- <a check a tool call can prove: the file exists and opens as a PNG, a command prints X, "
    "check_page shows Y at phone and desktop width>\nASSUMING:\n- <a choice you made where the request is "
    "unclear>\n\nRules:\n- KIND question = they want an answer or an explanation, chat = small talk; then stop after "
    "the KIND line.\n- Read the request by its intent: an \"image\" is an image file (PNG or SVG) unless they ask for "
    "text; an \"app\" or \"website\" must work, not only look right; a fix must fix the cause the user saw.\n- A "
    "website or page: it must look like a professional designer made it for this business (a clear visual direction, "
    "real content, not a generic template), work on phones and desktops, and pass check_page.\n- Use the names from "
    "the request exactly. Add no features they did not ask for.\n- 2 to 5 DONE WHEN items, 0 to 3 ASSUMING items, "
    "each one line.";

constexpr std::size_t kGoalChars = 300;
constexpr std::size_t kLastReplyChars = 1500;
constexpr std::size_t kMaxEntries = 30;

std::string end_detail(const std::optional<Spec>& spec) {
  if (!spec) return "no spec (not needed, turned off, or the model's reply was not a spec)";
  if (spec->skills.empty()) return "spec written";
  return fmt::format("spec written; skills picked: {}", fmt::join(spec->skills, ", "));
}

// The reply raced against the time limit: the call runs under a child of
// the run's flag that a timer aborts at the deadline.
struct TimedReply {
  Result<std::string> reply;
  bool timed_out = false;
};

TimedReply ask_with_limit(CoreState& core, const std::string& session_id, const std::string& user,
                          std::chrono::seconds limit, const util::AbortFlag& abort) {
  // With a child flag the timer can stop this one call while the run's own flag stays down; an
  // abort of the run still reaches the call.
  util::AbortFlag call = abort.child();
  util::AbortFlag done;
  std::atomic<bool> timed_out{false};
  // The deadline is computed on the calling thread, so a late start of the timer does not lengthen
  // the limit. Raising `done` wakes the timer early; without that, the join below would last until
  // the deadline even after a quick reply.
  std::thread timer([&, deadline = util::deadline_after(limit)] {
    if (!done.wait_until(deadline)) {
      timed_out = true;
      call.abort();
    }
  });
  TimedReply out{scoped_complete_once("spec", session_id, core, std::string(kSpecSystem), user, false, call), false};
  done.abort();
  timer.join();
  // Read after the join, when the timer can no longer change it. An abort of the run wins over the
  // timeout, so a stopped run is not reported as a model that was too slow.
  out.timed_out = timed_out && !abort.aborted();
  return out;
}

}  // namespace

std::string_view spec_form_text() { return kForm; }

const std::vector<std::string_view>& short_command_words() {
  static const std::vector<std::string_view> words = {
      "run",  "rerun", "start",  "stop", "restart", "delete", "remove", "commit", "push", "pull", "open", "close",
      "kill", "install", "clean", "deploy", "yes",   "no",     "cargo",  "npm",    "git",  "show", "list"};
  return words;
}

bool never_offered_skill(std::string_view name) {
  return name == "brainstorming" || name == "using-superpowers" || name == "diagnosing-superpowers";
}

bool spec_wanted_text(std::string_view request) {
  const std::string_view trimmed = util::utf8::trim(request);
  if (trimmed.starts_with("/") || trimmed.starts_with("[")) return false;
  const auto words = spec::lowercase_words(request);
  if (words.size() < 4) return false;
  if (spec::looks_like_question(request)) return false;
  const auto& shorts = short_command_words();
  // A command word in front rejects only requests below seven words: "commit all my changes now"
  // (5) gets no spec, while "push my latest changes to the remote" (7) passes this test.
  if (std::find(shorts.begin(), shorts.end(), words.front()) != shorts.end() && words.size() < 7) return false;
  return true;
}

bool spec_wanted(CoreState& core, std::string_view request) {
  if (!core.config.agent.sharpen) return false;
  if (decide::has_own_system_prompt(core)) return false;
  return spec_wanted_text(request);
}

// None sends `write_work_spec` on to the model; it is given when the decision has no output kind
// or one that `find_output_kind` does not know. The decision's skill is taken as it stands,
// without a look at the project's skills.
std::optional<Spec> builtin_spec(std::string_view request, const Decision& decision) {
  if (!decision.output) return std::nullopt;
  const OutputKind* kind = decide::find_output_kind(*decision.output);
  if (!kind) return std::nullopt;
  Spec s;
  s.goal = normalize_and_cut(request, kGoalChars);
  if (util::utf8::count(s.goal) == kGoalChars) s.goal += "…";
  s.output = std::string(kind->product);
  for (auto item : kind->acceptance) s.done_when.emplace_back(item);
  if (kind->name == "web_page") s.design = std::string(kWebPageDesign);
  if (decision.skill) s.skills.push_back(*decision.skill);
  return s;
}

std::vector<std::string> visible_entries(const fs::path& root) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(root, ec), end;
  // An error ends the loop instead of throwing, so names read before it are kept and a folder that
  // cannot be opened gives an empty list.
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(".")) names.push_back(std::move(name));
  }
  // Sorted before the cut, since a directory iterator promises no order: of 45 names the first 30
  // in sorted order stay, whatever order the file system gave.
  std::sort(names.begin(), names.end());
  if (names.size() > kMaxEntries) names.resize(kMaxEntries);
  return names;
}

// The context comes first and the reply form last. The request for a SKILLS line is added only
// with a non-blank skill list, and it refers to headings that the form after it defines.
std::string spec_user_message(const std::optional<std::string>& last_reply, const std::vector<std::string>& entries,
                              std::string_view request, const std::optional<std::string>& skills) {
  std::string msg;
  if (last_reply && !util::utf8::is_blank(*last_reply))
    msg += fmt::format("The agent's last reply in this chat:\n{}\n\n", util::utf8::prefix(*last_reply, kLastReplyChars));
  msg += fmt::format("Project folder: {}\n\nThe user's request:\n{}\n\n",
                     entries.empty() ? std::string("empty") : fmt::format("{}", fmt::join(entries, ", ")), request);
  if (skills && !util::utf8::is_blank(*skills))
    msg += fmt::format(
        "The agent's skills (a SKILL.md each, with the method for that kind of work):\n{}\n\nAfter DONE WHEN and "
        "ASSUMING, add one line: SKILLS: <1 or 2 skill names from this list that fit the task, best first, comma "
        "separated, or none>\n\n",
        *skills);
  msg += kForm;
  return msg;
}

std::chrono::seconds spec_time_limit(const Config& config) {
  // A setting of 0 gives 5 seconds, one of 60 stays 60.
  return std::chrono::seconds(std::max<std::uint64_t>(config.agent.spec_timeout_secs, 5));
}

std::optional<Spec> write_work_spec(CoreState& core, const std::string& session_id, const std::string& text,
                                    const std::optional<Decision>& decision, const util::AbortFlag& abort) {
  auto span =
      spans::start_span(core.trace_sink(), session_id, "review", "plan (spec)", "turning the request into a work spec");
  // Every return goes through `finish`, so the span is ended on each path and a note goes out only
  // with a spec. It moves the span away, so it must run only once per call.
  const auto finish = [&](std::optional<Spec> spec) {
    if (spec) emit_note(core, session_id, spec::render(*spec));
    spans::end_span(std::move(span), end_detail(spec));
    return spec;
  };
  if (!spec_wanted(core, text)) return finish(std::nullopt);
  // A decision can settle the matter without the model: work that is not code work gets no spec,
  // and a known output kind gets its template. With no decision, or no template for it, the steps
  // below go on towards the model call.
  if (decision) {
    if (!decide::wants_code_work(*decision)) return finish(std::nullopt);
    if (auto built = builtin_spec(text, *decision)) return finish(std::move(built));
  }
  if (util::utf8::trim(text).starts_with(markers::kTurboContinue)) return finish(std::nullopt);
  if (abort.aborted()) return finish(std::nullopt);

  const fs::path root = session_view::workspace_for_session(core, session_id);
  // A folder that cannot be read costs the spec only its listing.
  const auto read = [&root](auto listed) {
    if (!listed) corelog::append(fmt::format("[spec] reading {}: {}", root.string(), listed.error().one_line()));
    return std::move(listed).value_or(typename decltype(listed)::value_type{});
  };
  const std::vector<std::string> entries = read(util::wait_blocking([root] { return visible_entries(root); }));
  // Dropping these skills here covers both uses of the list: the model is not shown them, and a
  // reply that names one anyway finds no match.
  const std::vector<Skill> skills = read(util::wait_blocking([root] {
    auto all = run::discover_skills(root);
    std::erase_if(all, [](const Skill& s) { return never_offered_skill(s.name); });
    return all;
  }));
  std::optional<std::string> skill_list;
  // When the decision already chose a skill, no list is built and the model is not asked to pick;
  // that skill is set on the spec further down.
  if (!decision || !decision->skill) skill_list = spec::skill_list_text(skills);
  const std::string user = spec_user_message(last_reply(core, session_id), entries, text, skill_list);

  const auto limit = spec_time_limit(core.config);
  TimedReply answer = ask_with_limit(core, session_id, user, limit, abort);
  // Tested before the reply, because the timer's abort can leave an error there as well, which
  // would then be logged as an ordinary failure without the note about the time limit.
  if (answer.timed_out) {
    corelog::append(fmt::format("[spec] no answer in {} s, going on without a spec", limit.count()));
    emit_note(core, session_id,
              fmt::format("No plan: the model did not answer in {} s, so the work starts without one.", limit.count()));
    return finish(std::nullopt);
  }
  if (!answer.reply) {
    if (!abort.aborted()) corelog::append(fmt::format("[spec] {}", answer.reply.error().one_line()));
    return finish(std::nullopt);
  }
  auto spec = spec::parse(*answer.reply);
  // A spec that parsed is dropped too if the run was aborted meanwhile, so no note is sent for
  // stopped work.
  if (!spec || abort.aborted()) return finish(std::nullopt);
  std::vector<std::string> picked;
  if (decision && decision->skill) {
    picked.push_back(*decision->skill);
  } else {
    // The model's names count only if they match a discovered skill, and the skill's own name is
    // stored, so an invented one vanishes. The matches go to `picked` because the loop is still
    // reading `spec->skills`; the swap follows after it.
    for (const auto& name : spec->skills)
      if (auto found = spec::find_skill(skills, name)) picked.push_back(found->name);
  }
  spec->skills = std::move(picked);
  return finish(std::move(spec));
}

}  // namespace tarnwick::server::verify
