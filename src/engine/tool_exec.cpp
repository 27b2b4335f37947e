#include "engine/tool_exec.h"

#include <algorithm>

#include "core/todo.h"
#include "engine/browser.h"
#include "net/guarded_fetch.h"
#include "tools/catalogue.h"
#include "tools/pagecheck.h"
#include "tools/runner.h"
#include "tools/tool_helpers.h"
#include "util/task.h"
#include "util/utf8.h"

namespace tarnwick::server::tool_exec {
namespace {

// Tools that run in the turn's own folder when the turn has one. Others, such as webfetch, go on
// through the later tests in run_tool_call.
constexpr std::string_view kFolderTools[] = {"bash", "read", "write", "edit", "glob", "grep", "list"};
// Limits for one ask_user call: questions kept, then options kept for each question.
constexpr std::size_t kMaxAskItems = 4;
constexpr std::size_t kMaxAskOptions = 6;
// Limits for the mcp_search reply: tools described, description length, and names listed when
// nothing matches.
constexpr std::size_t kSearchHits = 6;
constexpr std::size_t kSearchDescriptionChars = 200;
constexpr std::size_t kSearchListedNames = 40;

bool follows_folder(std::string_view name) {
  return std::find(std::begin(kFolderTools), std::end(kFolderTools), name) != std::end(kFolderTools);
}

ToolOutcome ok(std::string text) { return {std::move(text), true}; }
// Adds no prefix of its own; callers put "error: " in the text themselves or get it from
// full_error.
ToolOutcome failed(std::string text) { return {std::move(text), false}; }

// A built-in tool's failure keeps its whole chain, so the model sees the
// system's reason behind the context ("reading {}: No such file or
// directory", not just "reading {}").
ToolOutcome from_runner(const Result<std::string>& r) {
  return r ? ok(*r) : failed(full_error(r.error()));
}

// The caller chooses root: the turn's folder from run_tool_call, or the core workspace from
// builtin_step. The permission rules are looked up afresh for each call, by tool name.
ToolOutcome builtin(CoreState& core, std::string_view name, const json& args, const std::filesystem::path& root,
                    const util::AbortFlag& abort) {
  const auto rules = permissions::rules_for_tool(core.permissions, name);
  return from_runner(tools::run_builtin_tool(name, args, root, abort, rules, core.tool_runner));
}

ToolOutcome browser_step(CoreState& core, const std::string& session_id, std::string_view name, const json& args,
                         const util::AbortFlag& abort) {
  const auto link = browser::panel_link(core);
  if (!link) return failed(std::string(kNoPanelText));
  auto r = browser::run_browser_tool(*link, session_id, name, args, &abort);
  switch (r.kind) {
    case browser::BrowserOutcome::Kind::success:
      return ok(std::move(r.text));
    case browser::BrowserOutcome::Kind::failure:
      return failed("error: " + r.text);
    case browser::BrowserOutcome::Kind::not_a_browser_tool:
      break;
  }
  // Reached only when the browser module does not know the name, so the reply is worded by
  // unknown_tool.
  return unknown_tool(core, name);
}

// The search opened in the panel when the search page cannot be read:
// navigate, wait for results, read the page, all as the calling session.
ToolOutcome search_in_panel(const browser::PanelLink& link, const std::string& session_id, const std::string& query,
                            const util::AbortFlag& abort) {
  using Kind = browser::BrowserOutcome::Kind;
  // The query goes in through the URL helper instead of plain concatenation; a failure here is
  // reported as an invalid query.
  const auto url = net::with_query_param(std::string(browser::kSearchStartUrl), "q", query);
  if (!url) return failed("error: web search is unavailable, and opening it in the browser failed: invalid query");
  auto opened = browser::run_browser_tool(link, session_id, "browser_navigate", json{{"url", *url}}, &abort);
  if (opened.kind != Kind::success)
    return failed("error: web search is unavailable, and opening it in the browser failed: " + opened.text);
  (void)browser::run_browser_tool(link, session_id, "browser_wait",
                                  json{{"selector", "[data-testid=result], article, .result"}}, &abort);
  // The result of the wait is ignored on purpose: a page without any of those selectors, such as a
  // bot check, can still be read, so only the snapshot decides whether the search succeeded.
  auto page = browser::run_browser_tool(link, session_id, "browser_snapshot", json::object(), &abort);
  if (page.kind != Kind::success)
    return failed("error: opened the search in the browser but could not read it: " + page.text);
  return ok(fmt::format(
      "Searched \"{}\" in the built-in browser (the user can see it). Results page below; open a result with "
      "browser_navigate or webfetch(url). If the page is a bot check or captcha, do not try to solve it: ask the "
      "user to solve it in the browser panel, then continue.\n\n{}",
      query, page.text));
}

// Every name the dispatcher does not route elsewhere. A fetched page is
// mirrored in the panel while it is fetched, and a search that cannot read
// the search page is opened in the panel instead.
ToolOutcome builtin_step(CoreState& core, const std::string& session_id, std::string_view name, const json& args,
                         const util::AbortFlag& abort) {
  // Only webfetch has the mirroring and the search fallback; every other name goes straight to the
  // runner.
  if (name != "webfetch") return builtin(core, name, args, core.workspace, abort);
  // The mirror task starts before the fetch, so the panel can load the page meanwhile. Arguments
  // without a url starting with "http", such as a plain search query, are not mirrored.
  if (const auto url = arg_trimmed_string(args, "url"); url.rfind("http", 0) == 0)
    if (auto link = browser::panel_link(core)) mirror_fetch_in_preview(std::move(*link), url, session_id);
  const auto rules = permissions::rules_for_tool(core.permissions, name);
  // Calls the runner directly instead of through builtin, because the fallback below has to
  // inspect the error before it is turned into text.
  auto r = tools::run_builtin_tool(name, args, core.workspace, abort, rules, core.tool_runner);
  if (r) return ok(std::move(*r));
  const auto query = arg_trimmed_string(args, "query");
  // The fallback depends on this phrase in the error message, so it must match the wording the
  // fetch tool uses. Without a query or a panel, the runner's own error is returned.
  if (!query.empty() && r.error().message().find("web search is unavailable") != std::string::npos)
    if (const auto link = browser::panel_link(core)) return search_in_panel(*link, session_id, query, abort);
  return from_runner(r);
}

// `check_page` works in the turn's own folder when it has one, else in the
// session's workspace; a checked page is shown in the preview panel.
ToolOutcome check_page_call(CoreState& core, const std::string& session_id, const agent_loop::TurnOptions& opts,
                            const json& args, const util::AbortFlag& abort) {
  const auto root = agent_loop::turn_folder(core, session_id, opts);
  pagecheck::CheckOptions options;
  // The options only borrow the abort flag, which stays valid because the check runs within this
  // call.
  options.abort = &abort;
  options.show_page = [&core](const std::string& address) { show_in_preview(core, address); };
  auto r = pagecheck::check_page_tool(root, args, options);
  return r ? ok(std::move(*r)) : failed(full_error(r.error()));
}

// Does not wait for an answer: it emits the question event and tells the model to stop, as the
// answer arrives as the next message.
ToolOutcome ask_user(CoreState& core, const std::string& session_id, const json& args) {
  auto items = parse_ask_user(args);
  if (items.empty()) return failed("error: ask_user needs a `question`");
  ev::Question q;
  q.session_id = session_id;
  // The single-question fields repeat the first item. They must be filled before items is moved
  // into the event below.
  q.question = items.front().question;
  for (const auto& o : items.front().options) q.options.push_back(o.label);
  q.items = std::move(items);
  emit(core, ServerEvent(std::move(q)));
  return ok("The question is on the user's screen. Stop now; their answer comes as the next message.");
}

ToolOutcome todo_call(CoreState& core, const std::string& session_id, const json& args) {
  auto op = todo::parse_op(args);
  if (!op) return failed(fmt::format("error: invalid todo args: {}", op.error().one_line()));
  return ok(todo::apply_op(core.todos, session_id, *op).dump());
}

// The MCP tool definitions of the connected servers, sorted by name.
std::shared_ptr<const std::vector<provider::ToolSpec>> connected_mcp_tools(const CoreState& core) {
  // An empty list instead of a null pointer, so callers can dereference the result without a
  // check.
  if (!core.mcp) return std::make_shared<const std::vector<provider::ToolSpec>>();
  return core.mcp->tool_specs();
}

// A call of "mcp__{server}__{tool}"; failures are shown with their causes.
ToolOutcome mcp_tool_call(CoreState& core, std::string_view name, const std::string& server, const json& args,
                          const util::AbortFlag& abort) {
  // The server name serves only this message; the call itself passes on the full prefixed name.
  if (!core.mcp) return failed(full_error(Error(fmt::format("mcp server `{}` is not connected", server))));
  auto text = core.mcp->call(name, args, abort);
  if (!text) return failed(full_error(text.error()));
  return ok(std::move(*text));
}

}  // namespace

// Does nothing without a panel. The task owns its link and url because it can outlive this call,
// and it passes an empty session id, unlike mirror_fetch_in_preview.
void show_in_preview(CoreState& core, const std::string& url) {
  auto link = browser::panel_link(core);
  if (!link) return;
  util::spawn_task("panel-preview", [link = std::move(*link), url] { browser::mirror_in_preview(link, "", url); });
}

void mirror_fetch_in_preview(browser::PanelLink link, std::string url, std::string session_id) {
  util::spawn_task("panel-mirror", [link = std::move(link), url = std::move(url), session_id = std::move(session_id)] {
    browser::mirror_in_preview(link, session_id, url);
  });
}

// Built-in, dispatched and browser names come from fixed lists. An MCP name counts only while the
// MCP side lists a tool with exactly that name, so the answer can change as servers come and go.
bool is_known_tool(const CoreState& core, std::string_view name) {
  if (std::find(std::begin(tools::kBuiltinToolNames), std::end(tools::kBuiltinToolNames), name) !=
      std::end(tools::kBuiltinToolNames))
    return true;
  if (std::find(std::begin(kDispatchedToolNames), std::end(kDispatchedToolNames), name) !=
      std::end(kDispatchedToolNames))
    return true;
  if (std::find(std::begin(browser::kBrowserToolNames), std::end(browser::kBrowserToolNames), name) !=
      std::end(browser::kBrowserToolNames))
    return true;
  // Testing the name's form first avoids fetching the tool list for names that cannot be MCP
  // tools.
  if (!split_mcp_tool_name(name) || !core.mcp) return false;
  const auto specs = core.mcp->tool_specs();
  return std::any_of(specs->begin(), specs->end(), [&](const provider::ToolSpec& t) { return t.function.name == name; });
}

// Picks the most helpful failure text: a missing panel for browser names, then an unconnected
// server for MCP names, then the general message. For example, "mcp__git__log" without a connected
// git server names that server, while a connected server lacking the tool gives "unknown tool".
ToolOutcome unknown_tool(CoreState& core, std::string_view name) {
  if (name.substr(0, 8) == "browser_") {
    if (!browser::panel_link(core)) return failed(std::string(kNoPanelText));
    return failed(fmt::format("error: unknown browser tool {}", name));
  }
  if (const auto mcp = split_mcp_tool_name(name); mcp && !(core.mcp && core.mcp->connected(mcp->first)))
    return failed(full_error(Error(fmt::format("mcp server `{}` is not connected", mcp->first))));
  return failed(fmt::format("error: unknown tool: {}", name));
}

// Gives the error's message alone, where full_error gives the one-line form with its causes.
std::string short_error(const Error& e) { return "error: " + e.message(); }
std::string full_error(const Error& e) { return "error: " + e.one_line(); }

// Splits at the first "__" after the prefix, so the tool part may contain more:
// "mcp__git__log__all" gives git and log__all. An empty server or tool part gives none.
std::optional<std::pair<std::string, std::string>> split_mcp_tool_name(std::string_view name) {
  constexpr std::string_view kPrefix = "mcp__";
  if (name.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  const auto rest = name.substr(kPrefix.size());
  const auto sep = rest.find("__");
  if (sep == std::string_view::npos) return std::nullopt;
  auto server = rest.substr(0, sep);
  auto tool = rest.substr(sep + 2);
  if (server.empty() || tool.empty()) return std::nullopt;
  return std::pair{std::string(server), std::string(tool)};
}

// Accepts options as plain strings or as objects with a label. ["Yes", {"label": "No"}, 3, ""]
// yields two options, since the number and the blank label are skipped. The question may come back
// empty; parse_ask_user drops such items.
AskItem parse_ask_item(const json& obj) {
  AskItem item;
  item.question = arg_trimmed_string(obj, "question");
  item.header = arg_trimmed_string(obj, "header");
  if (obj.is_object())
    if (const auto it = obj.find("options"); it != obj.end() && it->is_array()) {
      for (const auto& el : *it) {
        // Counts the options kept so far, so skipped elements do not use up the limit.
        if (item.options.size() >= kMaxAskOptions) break;
        AskOption opt;
        if (el.is_string()) {
          opt.label = std::string(util::utf8::trim(el.get_ref<const std::string&>()));
        } else if (el.is_object()) {
          opt.label = arg_trimmed_string(el, "label");
          opt.description = arg_trimmed_string(el, "description");
        } else {
          continue;
        }
        if (opt.label.empty()) continue;
        item.options.push_back(std::move(opt));
      }
    }
  if (obj.is_object())
    if (const auto it = obj.find("multi_select"); it != obj.end() && it->is_boolean()) item.multi = it->get<bool>();
  return item;
}

// Takes either a non-empty questions array or one question written directly in the arguments; when
// the array is present, the top-level question is ignored. An empty result means nothing can be
// asked, which ask_user reports as an error.
std::vector<AskItem> parse_ask_user(const json& args) {
  std::vector<AskItem> items;
  const json* questions = nullptr;
  if (args.is_object())
    if (const auto it = args.find("questions"); it != args.end() && it->is_array() && !it->empty()) questions = &*it;
  if (questions) {
    for (const auto& el : *questions) items.push_back(parse_ask_item(el));
  } else {
    items.push_back(parse_ask_item(args));
  }
  // Blank questions go before the limit is applied: of five questions with the first blank, the
  // other four all survive, where cutting first would leave three.
  std::erase_if(items, [](const AskItem& i) { return i.question.empty(); });
  if (items.size() > kMaxAskItems) items.resize(kMaxAskItems);
  return items;
}

// Splits the query into lower-case runs of letters and digits, keeping order and duplicates:
// "Create a PR #12" gives create, pr and 12.
std::vector<std::string> query_words(std::string_view query) {
  const std::string lower = util::utf8::to_lower(util::utf8::repair(query));
  std::vector<std::string> words;
  std::string cur;
  const auto flush = [&] {
    // The size is in bytes, so a lone ASCII letter is dropped while a single character of several
    // bytes is kept.
    if (cur.size() > 1) words.push_back(cur);
    cur.clear();
  };
  for (std::size_t i = 0; i < lower.size();) {
    const auto u = util::utf8::decode(lower, i);
    // A decoded length of 0 counts as 1, so the loop always advances.
    const std::size_t len = u.len == 0 ? 1 : u.len;
    if (util::utf8::is_letter_or_digit(u.cp))
      cur.append(lower, i, len);
    else
      flush();
    i += len;
  }
  // The last word has no separator after it and would be lost without this.
  flush();
  return words;
}

std::string mcp_search_text(const std::vector<provider::ToolSpec>& defs, const json& args) {
  std::string query;
  if (args.is_object())
    if (const auto it = args.find("query"); it != args.end() && it->is_string()) query = it->get<std::string>();
  auto hits = score_mcp_tools(defs, query_words(query));
  // With no match the model gets tool names to choose from, sorted before the cut so that the same
  // set of tools gives the same list.
  if (hits.empty()) {
    std::vector<std::string> names;
    for (const auto& d : defs) names.push_back(d.function.name);
    std::sort(names.begin(), names.end());
    if (names.size() > kSearchListedNames) names.resize(kSearchListedNames);
    return fmt::format("no MCP tool matches \"{}\". Available: {}", query, fmt::join(names, ", "));
  }
  // Highest score first, with ties in name order; sorting has to come before the cut so that the
  // best matches remain.
  std::stable_sort(hits.begin(), hits.end(), [](const ScoredTool& a, const ScoredTool& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.spec->function.name < b.spec->function.name;
  });
  if (hits.size() > kSearchHits) hits.resize(kSearchHits);
  std::string out;
  for (const auto& h : hits) {
    const auto& fn = h.spec->function;
    std::vector<std::string> params;
    const json& p = fn.parameters;
    if (p.is_object())
      if (const auto props = p.find("properties"); props != p.end() && props->is_object()) {
        // A static empty array gives the reference below something lasting to bind to when the
        // schema has no "required" list.
        static const json kNoRequired = json::array();
        const auto req = p.find("required");
        const json& required = req != p.end() ? *req : kNoRequired;
        for (const auto& [key, schema] : props->items()) params.push_back(format_schema_property(key, schema, required));
      }
    out += fmt::format("{} — {}\n  arguments: {{{}}}\n", fn.name,
                       util::utf8::prefix(fn.description, kSearchDescriptionChars), fmt::join(params, ", "));
  }
  out += "Run one with mcp_call {\"name\": <name>, \"arguments\": {...}}.";
  return out;
}

namespace {

// A `spawn` or `agent` call through the sub-agent link; without sub-agents,
// the "not available" text.
ToolOutcome subagent_call(CoreState& core, const std::string& session_id, SubagentLink::Call SubagentLink::*member,
                          const json& args, const util::AbortFlag& abort) {
  // The local copy of the pointer keeps the link alive for the whole call, even if the core's own
  // is replaced meanwhile.
  const auto link = core.subagents;
  // The link may exist without this particular function set, so both are checked before the call.
  if (!link || !(link.get()->*member)) return failed("error: " + std::string(kNoSubagentsText));
  auto r = (link.get()->*member)(core, session_id, args, abort);
  return r ? ok(std::move(*r)) : failed(full_error(r.error()));
}

}  // namespace

// The order of the tests matters: a name is handled by the first one that matches, and whatever is
// left goes to builtin_step.
ToolOutcome run_tool_call(CoreState& core, const std::string& session_id, const agent_loop::TurnOptions& opts,
                          std::string_view name, const json& args, const util::AbortFlag& abort) {
  try {
    // Stands before the folder test because check_page finds its folder itself, through
    // turn_folder.
    if (name == "check_page") return check_page_call(core, session_id, opts, args, abort);
    if (opts.folder && follows_folder(name)) return builtin(core, name, args, *opts.folder, abort);
    // Catches only names with the full "mcp__server__tool" form; mcp_search and mcp_call have a
    // single underscore and pass on to their own tests.
    if (const auto mcp = split_mcp_tool_name(name)) return mcp_tool_call(core, name, mcp->first, args, abort);
    if (name == "spawn") return subagent_call(core, session_id, &SubagentLink::spawn, args, abort);
    if (name == "ask_user") return ask_user(core, session_id, args);
    // The temporary list lives until the whole expression ends, by which time the reply is a
    // string of its own.
    if (name == "mcp_search") return ok(mcp_search_text(*connected_mcp_tools(core), args));
    if (name == "mcp_call")
      return failed("error: mcp_call needs the `name` of an MCP tool (mcp__<server>__<tool>) from mcp_search");
    if (name == "agent") return subagent_call(core, session_id, &SubagentLink::agent, args, abort);
    if (name == "todo") return todo_call(core, session_id, args);
    if (name.substr(0, 8) == "browser_") return browser_step(core, session_id, name, args, abort);
    return builtin_step(core, session_id, name, args, abort);
  } catch (const std::exception& e) {
    // Standard exceptions from any handler become a failed result, so the model receives the error
    // as text like other failures.
    return failed(full_error(util::from_exception(e)));
  }
}

}  // namespace tarnwick::server::tool_exec
