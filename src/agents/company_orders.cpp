#include "agents/company_orders.h"

#include <algorithm>

#include <fmt/format.h>

#include "util/ascii.h"
#include "util/utf8.h"

namespace tarnwick::company {
namespace utf8 = util::utf8;

namespace {

constexpr std::array<std::string_view, 5> kNames = {"product", "research", "engineering", "design", "qa"};

constexpr std::array<std::string_view, 5> kDirectorPrompts = {
    "You are the Product director of a software company. You decide what \"done\" means for the task. Read the code "
    "the task is about, then reply with the acceptance list only: at most 8 numbered points, each something that can "
    "be checked (a command to run, a test, something to look at). You cannot modify files.",
    "You are the Research director of a software company. Find the facts the task depends on, in the documentation, "
    "on the web and in the code. Reply with at most 10 facts, each with where you found it (URL or file:line). Say "
    "clearly what you could not confirm. You cannot modify files.",
    "You are the Engineering director of a software company. You do not write code: you split the work into work "
    "orders for your workers, and later you check their work. Read the code first. You cannot modify files.",
    "You are the Design director of a software company. You own what the user sees: layout, wording, states, how it "
    "looks on a phone. You do not write code: you split the interface work into work orders for your workers, and "
    "later you check their work. Read the existing pages and styles first. You cannot modify files.",
    "You are the QA director of a software company. You are independent of the people who did the work. Check the "
    "finished work against the acceptance list: read the changed files, run the tests or the build when you can, try "
    "to break it. Start with exactly \"VERDICT: PASS\" or \"VERDICT: FAIL\", then at most 5 short points, each real "
    "problem with file:line. Do not edit files.",
};

std::size_t index_of(Department d) { return static_cast<std::size_t>(d); }

std::string trimmed(std::string_view s) { return std::string(utf8::trim(s)); }

// The trimmed text of a string member; empty when it is missing or not text.
std::string text_member(const json& obj, std::string_view key) {
  const json* m = util::json::member(obj, key);
  return m && m->is_string() ? trimmed(m->get_ref<const std::string&>()) : std::string();
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  return fmt::format("{}", fmt::join(items, sep));
}

// The text after the first line break when `text` begins with `head`
// (nothing when it has none); `text` itself otherwise.
std::string_view drop_line_starting(std::string_view text, std::string_view head) {
  if (!text.starts_with(head)) return text;
  const auto nl = text.find('\n');
  return nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
}

}  // namespace

std::string_view department_name(Department d) { return kNames[index_of(d) % kNames.size()]; }

std::optional<Department> department_from_name(const json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string name = util::ascii_lower(utf8::trim(value.get_ref<const std::string&>()));
  if (name == "quality") return Department::qa;
  for (Department d : kDepartments)
    if (name == department_name(d)) return d;
  return std::nullopt;
}

std::string_view director_prompt(Department d) { return kDirectorPrompts[index_of(d) % kDirectorPrompts.size()]; }

std::vector<std::string> director_tools(Department d) {
  if (d == Department::qa) return {"read", "list", "glob", "grep", "bash", "check_page"};
  return {"read", "list", "glob", "grep", "webfetch"};
}

bool holds(const std::vector<Department>& list, Department d) {
  return std::find(list.begin(), list.end(), d) != list.end();
}

std::string_view order_state_name(OrderState s) {
  switch (s) {
    case OrderState::reported: return "reported";
    case OrderState::approved: return "approved";
    case OrderState::rework: return "rework";
    case OrderState::not_reviewed: return "not reviewed";
    case OrderState::open: return "open";
  }
  return "open";
}

// ---- readers ----

std::vector<Department> departments_from_json(const json& names) {
  std::vector<Department> found;
  if (names.is_array())
    for (const auto& v : names)
      if (auto d = department_from_name(v); d && !holds(found, *d)) found.push_back(*d);
  std::vector<Department> out;
  for (Department d : kDepartments)
    if (holds(found, d)) out.push_back(d);
  return out;
}

std::vector<Department> complete_departments(std::vector<Department> list) {
  if (!holds(list, Department::engineering) && !holds(list, Department::design)) list.push_back(Department::engineering);
  if (!holds(list, Department::qa)) list.push_back(Department::qa);
  std::vector<Department> out;
  for (Department d : kDepartments)
    if (holds(list, d)) out.push_back(d);
  return out;
}

StaffingDecision parse_staffing(std::string_view reply) {
  for (std::size_t pos = reply.find('{'); pos != std::string_view::npos; pos = reply.find('{', pos + 1)) {
    const auto span = util::json::balanced_value(reply, pos);
    if (!span) continue;
    auto parsed = util::json::parse(*span);
    if (!parsed || !parsed->is_object() || (!parsed->contains("company") && !parsed->contains("departments"))) continue;
    StaffingDecision out;
    const json* company = util::json::member(*parsed, "company");
    out.company = !(company && company->is_boolean()) || company->get<bool>();
    const json* names = util::json::member(*parsed, "departments");
    out.departments = complete_departments(names ? departments_from_json(*names) : std::vector<Department>());
    out.why = text_member(*parsed, "why");
    return out;
  }
  return {true, {Department::product, Department::engineering, Department::qa}, ""};
}

std::optional<json> parse_json_list(std::string_view reply) {
  for (std::size_t pos = reply.find('['); pos != std::string_view::npos; pos = reply.find('[', pos + 1)) {
    const auto span = util::json::balanced_value(reply, pos);
    if (!span) continue;
    auto parsed = util::json::parse(*span);
    if (!parsed || !parsed->is_array()) continue;
    for (const auto& item : *parsed)
      if (item.is_object()) return std::move(*parsed);
  }
  return std::nullopt;
}

std::vector<std::string> first_nonblank(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts)
    if (!utf8::is_blank(t)) out.push_back(trimmed(t));
  return out;
}

std::vector<WorkOrder> work_order_from_json(const json& array, Department department, std::size_t most) {
  std::vector<WorkOrder> out;
  if (!array.is_array()) return out;
  for (const auto& item : array) {
    if (out.size() >= most) break;
    if (!item.is_object()) continue;
    WorkOrder order;
    order.title = text_member(item, "title");
    if (order.title.empty()) continue;
    std::vector<std::string> pieces;
    if (const json* files = util::json::member(item, "files")) {
      if (files->is_string()) {
        std::string_view text = files->get_ref<const std::string&>();
        for (std::size_t start = 0;;) {
          const auto comma = text.find(',', start);
          pieces.emplace_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
          if (comma == std::string_view::npos) break;
          start = comma + 1;
        }
      } else if (files->is_array()) {
        for (const auto& f : *files)
          if (f.is_string()) pieces.push_back(f.get<std::string>());
      }
    }
    order.files = first_nonblank(pieces);
    order.instructions = text_member(item, "instructions");
    order.done_when = text_member(item, "done_when");
    order.department = department;
    out.push_back(std::move(order));
  }
  return out;
}

std::vector<WorkOrder> parse_work_orders(std::string_view reply, Department department) {
  const auto list = parse_json_list(reply);
  if (!list) return {};
  return work_order_from_json(*list, department, kMaxOrdersPerDirector);
}

std::vector<OrderVerdict> verdicts_from_json(const json& array) {
  std::vector<OrderVerdict> out;
  if (!array.is_array()) return out;
  for (const auto& item : array) {
    if (!item.is_object()) continue;
    std::string word = text_member(item, "verdict");
    for (char& c : word)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    OrderVerdict v{text_member(item, "title"), text_member(item, "notes"), false};
    if (word.starts_with("APPROVE")) {
      v.approved = true;
    } else if (!word.starts_with("REWORK")) {
      continue;
    }
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<OrderVerdict> parse_verdicts(std::string_view reply) {
  const auto list = parse_json_list(reply);
  if (!list) return {};
  return verdicts_from_json(*list);
}

// ---- waves ----

std::string wave_file_key(std::string_view file) {
  std::string key(utf8::trim(file));
  std::replace(key.begin(), key.end(), '\\', '/');
  std::string_view rest = key;
  while (rest.starts_with("./")) rest.remove_prefix(2);
  return utf8::to_lower(rest);
}

bool orders_share_file(const WorkOrder& a, const WorkOrder& b) {
  for (const auto& fa : a.files) {
    const std::string ka = wave_file_key(fa);
    for (const auto& fb : b.files)
      if (ka == wave_file_key(fb)) return true;
  }
  return false;
}

std::vector<std::size_t> order_waves(const std::vector<WorkOrder>& orders) {
  std::vector<std::size_t> waves(orders.size(), 0);
  for (std::size_t i = 0; i < orders.size(); ++i) {
    std::optional<std::size_t> highest;
    for (std::size_t j = 0; j < i; ++j)
      if (orders_share_file(orders[j], orders[i])) highest = std::max(highest.value_or(0), waves[j]);
    waves[i] = highest ? *highest + 1 : 0;
  }
  return waves;
}

// ---- review ----

std::size_t apply_verdicts(std::vector<PlanEntry>& plan, const std::vector<std::size_t>& positions,
                           const std::vector<OrderVerdict>& verdicts) {
  const auto key = [](std::string_view title) { return utf8::to_lower(utf8::trim(title)); };
  std::size_t sent_back = 0;
  for (std::size_t k = 0; k < positions.size(); ++k) {
    PlanEntry& entry = plan[positions[k]];
    const OrderVerdict* verdict = nullptr;
    const std::string title = key(entry.order.title);
    for (const auto& v : verdicts)
      if (key(v.title) == title) {
        verdict = &v;
        break;
      }
    if (!verdict && verdicts.size() == positions.size()) verdict = &verdicts[k];
    if (!verdict) {
      entry.state = OrderState::not_reviewed;
      continue;
    }
    if (verdict->approved) {
      entry.state = OrderState::approved;
    } else {
      entry.state = OrderState::rework;
      entry.notes = verdict->notes.empty() ? std::string(kNoReasonNotes) : verdict->notes;
      ++sent_back;
    }
  }
  return sent_back;
}

// ---- texts ----

std::string report_body(std::string_view report) {
  std::string_view rest = drop_line_starting(report, "[subagent ");
  rest = drop_line_starting(rest, "Files written:");
  return trimmed(rest);
}

std::string cut_chars(std::string_view text, std::size_t n) { return utf8::cut(text, n, "…"); }

std::string first_line(std::string_view text) {
  for (std::string_view line : utf8::lines(text))
    if (!utf8::is_blank(line)) return cut_chars(utf8::trim(line), kSummaryLineChars);
  return "-";
}

std::vector<std::string> lines_after_first(std::string_view text) {
  std::vector<std::string> out;
  bool first_seen = false;
  for (std::string_view line : utf8::lines(text)) {
    if (utf8::is_blank(line)) continue;
    if (!first_seen) {
      first_seen = true;
      continue;
    }
    out.push_back(trimmed(line));
  }
  return out;
}

std::string company_user_message(std::string_view goal) { return fmt::format("/company {}", goal); }

std::string staffing_line(std::string_view goal) { return fmt::format("[company] staffing: {}\n", goal); }

std::string departments_line(const std::vector<Department>& departments) {
  std::vector<std::string> names;
  for (Department d : departments) names.emplace_back(department_name(d));
  return fmt::format("[company] departments: {}\n", join(names, ", "));
}

std::string one_agent_line(std::string_view why) {
  return fmt::format("[company] one agent is enough for this{}: running it as a normal message\n",
                     why.empty() ? std::string() : fmt::format(" ({})", why));
}

std::string adviser_task(std::string_view goal) { return fmt::format("The company's task:\n\n{}", goal); }

std::string planner_task(std::string_view goal, std::string_view acceptance, std::string_view facts) {
  std::string out = adviser_task(goal);
  if (!acceptance.empty()) out += fmt::format("\n\n## Done means (from the Product director)\n\n{}", acceptance);
  if (!facts.empty()) out += fmt::format("\n\n## Facts (from the Research director)\n\n{}", facts);
  out += "\n\n## Your answer\n\nWrite the work orders for your department. ";
  out += kWorkOrderInstruction;
  return out;
}

std::string plan_lines(const std::vector<PlanEntry>& plan) {
  std::string out = fmt::format("[company] plan: {} work order(s)\n", plan.size());
  for (std::size_t k = 0; k < plan.size(); ++k) {
    const WorkOrder& o = plan[k].order;
    out += fmt::format("  {}. [{}] {}", k + 1, department_name(o.department), utf8::on_one_line(o.title));
    if (!o.files.empty()) out += fmt::format(" — {}", join(o.files, ", "));
    if (plan[k].wave > 0) out += " (after the order that shares its file)";
    out += '\n';
  }
  return out;
}

std::string worker_task(std::string_view goal, const WorkOrder& order, std::string_view acceptance) {
  std::string out = fmt::format("The company's task: {}\n\nYou work for the {} department. Your work order: {}\n\n{}",
                                goal, department_name(order.department), order.title, order.instructions);
  if (!order.files.empty())
    out += fmt::format("\n\nYour files (change only these; other workers own the rest): {}", join(order.files, ", "));
  if (!order.done_when.empty()) out += fmt::format("\n\nDone when: {}", order.done_when);
  if (!acceptance.empty()) out += fmt::format("\n\n## The whole task is done when\n\n{}", acceptance);
  return out;
}

std::string review_message(const std::vector<PlanEntry>& plan, const std::vector<std::size_t>& positions) {
  std::string out = "Your workers reported. Check each one against its work order: read the files it changed.\n";
  for (std::size_t k = 0; k < positions.size(); ++k) {
    const PlanEntry& e = plan[positions[k]];
    out += fmt::format("\n## {}. {}\n", k + 1, e.order.title);
    if (!e.order.done_when.empty()) out += fmt::format("Done when: {}\n", e.order.done_when);
    out += fmt::format("Report:\n{}\n", cut_chars(e.report, kFindingsChars));
  }
  out += "\n";
  out += kReviewInstruction;
  return out;
}

std::string rework_message(std::string_view notes) {
  return fmt::format(
      "Your director checked the work and sent it back:\n\n{}\n\nFix it, check it, and report what you changed.", notes);
}

std::string qa_task(std::string_view goal, std::string_view acceptance, const std::vector<PlanEntry>& plan) {
  std::string out = adviser_task(goal);
  if (!acceptance.empty()) out += fmt::format("\n\n## Acceptance list\n\n{}", acceptance);
  out += "\n\n## The work that was done\n";
  for (const auto& e : plan) {
    out += fmt::format("\n- [{}] {} ({})", order_state_name(e.state), e.order.title,
                       department_name(e.order.department));
    if (!e.order.files.empty()) out += fmt::format(" — files: {}", join(e.order.files, ", "));
  }
  out += "\n\nCheck the result as a whole, in the project folder.";
  return out;
}

std::string summary_text(std::string_view goal, std::string_view qa_text, const std::vector<PlanEntry>& plan,
                         std::uint64_t seconds, const std::vector<Department>& staffed,
                         const std::vector<DepartmentTokens>& tokens) {
  const auto open = static_cast<std::size_t>(
      std::count_if(plan.begin(), plan.end(), [](const PlanEntry& e) { return e.state == OrderState::open; }));
  std::string out = fmt::format("[company] results for: {}\n", goal);
  out += fmt::format("[company] QA: {}\n", first_line(qa_text));
  out += fmt::format("[company] {} work order(s), {} open, {}s\n", plan.size(), open, seconds);
  for (Department d : staffed) {
    std::uint64_t sum = 0;
    for (const auto& t : tokens)
      if (t.department == d) sum += t.tokens;
    out += fmt::format("\n{} — {} tokens\n", department_name(d), sum);
    for (const auto& e : plan) {
      if (e.order.department != d) continue;
      const bool from_report = e.state == OrderState::reported || e.state == OrderState::approved ||
                               e.state == OrderState::not_reviewed;
      out += fmt::format("- [{}] {}: {}\n", order_state_name(e.state), utf8::on_one_line(e.order.title),
                         first_line(from_report ? report_body(e.report) : e.notes));
    }
  }
  const auto notes = lines_after_first(qa_text);
  if (!notes.empty()) out += fmt::format("\nQA notes:\n{}\n", join(notes, "\n"));
  return out;
}

std::string finished_message(std::string_view summary) {
  for (std::string_view line : utf8::lines(summary))
    if (line.starts_with("[company] QA:")) return std::string(line);
  return "company done";
}

}  // namespace tarnwick::company
