/*
 * Connects the configured MCP servers and keeps their tools and connections for lookup.
 * connect_all checks the entries, gives each a sanitized name and runs one connection task per
 * accepted entry; a successful one becomes an McpClient, whose specs McpRegistry::insert merges
 * into one view sorted by name. Lookups hand out a shared TransportSlot, which has one holder at a
 * time and can be restarted by that holder. Beside this stand the readers of tool listings, the
 * JSON-RPC message builders, and a streaming pass that recovers the id of a message nested too
 * deep to be accepted.
 */
#include "mcp/mcp.h"

#include <unistd.h>

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/core_log.h"
#include "mcp/mcp_http.h"
#include "mcp/mcp_stdio.h"
#include "mcp/mcp_tools.h"
#include "util/task.h"
#include "util/utf8.h"

namespace tarnwick::mcp {

void McpOptions::write_log(std::string_view line) const {
  if (log) {
    log(line);
  } else {
    corelog::log(line);
  }
}

void McpOptions::write_warn(std::string_view line) const {
  if (warn) {
    warn(line);
    return;
  }
  // The newline is joined on first so that one write call carries the whole line.
  std::string out(line);
  out += '\n';
  // Standard error is best effort; a short write only loses the line's rest.
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, out.data(), out.size());
}

// --- tools ------------------------------------------------------------------

Result<McpTool> read_tool(json v) {
  // Accepts an object with named fields, or an array in the order name, description, schema. The
  // name is required; a null description becomes empty text, and the schema is taken unchecked. So
  // ["add", null] gives a tool `add` with no description and the default schema. `v` is owned
  // here, which is why its parts can be moved out.
  McpTool t;
  auto text_or_null = [](json& d, std::string_view what) -> Result<std::string> {
    if (d.is_null()) return std::string();
    if (!d.is_string()) return fail("{} must be text, not {}", what, util::json::type_name(d));
    return std::move(d.get_ref<std::string&>());
  };
  if (v.is_object()) {
    auto name = v.find("name");
    if (name == v.end()) return fail("missing field `name`");
    if (!name->is_string()) return fail("`name` must be text, not {}", util::json::type_name(*name));
    t.name = std::move(name->get_ref<std::string&>());
    if (auto d = v.find("description"); d != v.end()) t.description = TRY(text_or_null(*d, "`description`"));
    if (auto s = v.find("inputSchema"); s != v.end()) t.input_schema = std::move(*s);
    return t;
  }
  if (v.is_array()) {
    if (v.empty() || v.size() > 3) return fail("a tool array must hold 1 to 3 elements, not {}", v.size());
    if (!v[0].is_string()) return fail("`name` must be text, not {}", util::json::type_name(v[0]));
    t.name = std::move(v[0].get_ref<std::string&>());
    if (v.size() > 1) t.description = TRY(text_or_null(v[1], "`description`"));
    if (v.size() > 2) t.input_schema = std::move(v[2]);
    return t;
  }
  return fail("a tool must be an object or an array, not {}", util::json::type_name(v));
}

Result<ToolPage> read_tool_page(json result, const std::function<void(const Error&)>& skipped) {
  // A missing or non-list `tools` fails the page, while one unreadable tool costs just itself: it
  // goes to `skipped`, if given, and the rest are still read.
  json* tools = nullptr;
  if (result.is_object()) {
    if (auto it = result.find("tools"); it != result.end() && it->is_array()) tools = &*it;
  }
  if (!tools) return fail("tools/list response has no `tools` array");
  ToolPage page;
  page.tools.reserve(tools->size());
  for (auto& el : *tools) {
    auto t = read_tool(std::move(el));
    if (t) {
      page.tools.push_back(std::move(*t));
    } else if (skipped) {
      skipped(t.error());
    }
  }
  // `result` is known to be an object by now, since `tools` was found in it. A cursor of another
  // type counts as no cursor.
  if (auto c = result.find("nextCursor"); c != result.end() && c->is_string()) page.next_cursor = c->get<std::string>();
  return page;
}

// Counts bytes across pages. The sum is raised before the test, so a page that lands exactly on
// the limit is admitted, and a refused one still counts. `pages_` grows for admitted pages alone:
// if the third page goes over, the log speaks of the first 2, so `tools_so_far` must not include
// the refused page's tools.
bool ListingBudget::admit(std::size_t bytes, std::size_t tools_so_far, const McpOptions& options) {
  used_ += bytes;
  if (used_ <= kMaxListingBytes) {
    ++pages_;
    return true;
  }
  options.write_log(fmt::format("[mcp] {}: the tool listing passed {} bytes; kept the {} tool(s) of its first {} page(s)",
                                server_, kMaxListingBytes, tools_so_far, pages_));
  return false;
}

std::vector<McpTool> drop_duplicate_tools(const std::string& server, std::vector<McpTool> tools,
                                          const std::function<void(const McpTool&)>& dropped) {
  // Compares qualified names, not the server's own, so two tools whose names differ but qualify to
  // the same text are duplicates. The first one stays, and the order is kept.
  std::set<std::string, std::less<>> seen;
  std::vector<McpTool> kept;
  kept.reserve(tools.size());
  for (auto& t : tools) {
    if (!seen.insert(qualified_tool_name(server, t.name)).second) {
      if (dropped) dropped(t);
      continue;
    }
    kept.push_back(std::move(t));
  }
  return kept;
}

// --- JSON-RPC ----------------------------------------------------------------

// Plain `json` objects keep their members in name order, which is the order
// the wire form of every message this client builds has.
json rpc_request(std::int64_t id, std::string_view method, const json& params) {
  return json{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
}

json rpc_notification(std::string_view method, const json& params) {
  return json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
}

json initialize_params(std::string_view protocol_version) {
  // json::object() is written out because empty braces here would become null instead of {}.
  return json{{"capabilities", json::object()},
              {"clientInfo", {{"name", kClientName}, {"version", kClientVersion}}},
              {"protocolVersion", protocol_version}};
}

// Compares numbers by value, so a reply with id 7.0 matches a wanted 7; the string "7" and null do
// not match.
bool id_matches(const json& id, std::int64_t want) {
  if (id.is_number_integer()) return id.get<std::int64_t>() == want;
  if (id.is_number_unsigned()) return want >= 0 && id.get<std::uint64_t>() == static_cast<std::uint64_t>(want);
  if (id.is_number_float()) return id.get<double>() == static_cast<double>(want);
  return false;
}

namespace {

// Reads the top level of a document without building values: nlohmann's
// parser keeps its own stack, so any depth is safe to walk.
class TopLevelReader {
 public:
  bool null() { return scalar(json(nullptr)); }
  bool boolean(bool v) { return scalar(json(v)); }
  bool number_integer(json::number_integer_t v) { return scalar(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return scalar(json(v)); }
  bool number_float(json::number_float_t v, const std::string& text) {
    // The double alone loses the spelling: 1e2 and 100.0 give the same value. An integer too large
    // for 64 bits also arrives here, so its digits are kept too.
    if (depth_ == 1 && in_id_ && top_is_object_) id_text_ = text;
    return scalar(json(v));
  }
  bool string(std::string& v) { return scalar(json(std::move(v))); }
  bool binary(json::binary_t&) { return scalar(json()); }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    // Arrays have no keys, so a key at depth 1 belongs to the top-level object. In
    // {"id":5,"params":{"id":6}} the second `id` comes at depth 2 and is passed over, leaving 5.
    if (depth_ == 1) {
      in_id_ = k == "id";
      if (k == "method") found_.has_method = true;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  // A document of exactly kMaxDepth levels is not deep; one level more is.
  bool deep() const { return max_depth_ > util::json::kMaxDepth; }
  RefusedMessage take() { return std::move(found_); }
  std::optional<std::string> take_id_text() { return std::move(id_text_); }

 private:
  bool scalar(json v) {
    if (depth_ == 1 && in_id_ && top_is_object_) found_.id = std::move(v);
    // Any value uses up the mark, so a later scalar is not taken for the id.
    in_id_ = false;
    return true;
  }
  bool open(bool object) {
    if (depth_ == 0) top_is_object_ = object;
    in_id_ = false;  // a nested id is not read
    // The container being opened counts itself: {"a":[1]} reaches depth 2. An id that is an object
    // or array passes through here and leaves `found_.id` unset.
    max_depth_ = std::max(max_depth_, ++depth_);
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0, max_depth_ = 0;
  bool top_is_object_ = false;
  bool in_id_ = false;  // the value that comes next is the top level's `id`
  RefusedMessage found_;
  std::optional<std::string> id_text_;  // the id as written, when it is a float
};

// Walks `text` with `reader`; false when it is not JSON.
bool read_top_level(std::string_view text, TopLevelReader& reader) {
  // Syntax errors already come back as false through parse_error; the catch covers other
  // exceptions, such as a failed allocation.
  try {
    return json::sax_parse(text.begin(), text.end(), &reader);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::optional<RefusedMessage> read_refused(std::string_view text) {
  // Malformed text and text within the depth limit both give nothing, so an empty result does not
  // mean that the message is valid.
  TopLevelReader reader;
  if (!read_top_level(text, reader) || !reader.deep()) return std::nullopt;
  return reader.take();
}

std::optional<std::string> float_id_text(std::string_view message) {
  TopLevelReader reader;
  if (!read_top_level(message, reader)) return std::nullopt;
  return reader.take_id_text();
}

RefusedFate refused_fate(const RefusedMessage& message, std::int64_t pending_id) {
  // A method marks a request, which needs an answer if it has an id. Without a method it is a
  // reply: with call 4 pending, id 3 is skipped, while id 4 or no readable id fails the pending
  // call instead of leaving it to wait.
  if (message.has_method) return message.id ? RefusedFate::answer_error : RefusedFate::skip;
  if (message.id && !id_matches(*message.id, pending_id)) return RefusedFate::skip;
  return RefusedFate::fail_pending;
}

std::string too_deep_text() {
  return fmt::format("mcp server sent a message nested deeper than {} levels; it was dropped", util::json::kMaxDepth);
}

json too_deep_answer(const json& id) {
  return mcp_serve::error_response(id, -32600, fmt::format("request nested deeper than {} levels", util::json::kMaxDepth));
}

// --- the transport slot --------------------------------------------------------

TransportSlot::TransportSlot(std::unique_ptr<McpTransport> transport, std::shared_ptr<const McpServerCfg> cfg,
                             McpOptions options)
    : transport_(std::move(transport)), cfg_(std::move(cfg)), options_(std::move(options)) {}

// `busy_` is cleared under the mutex so that a waiter cannot miss the change between its test and
// its sleep. All waiters are woken because a single one might give up on its abort flag and leave
// the others asleep beside a free slot.
TransportSlot::Guard::~Guard() {
  if (!slot_) return;
  {
    std::lock_guard g(slot_->mu_);
    slot_->busy_ = false;
  }
  slot_->cv_.notify_all();
}

// Waits until the slot is free, the deadline passes or the abort flag is set; the last two give no
// guard. Ownership is the `busy_` flag, not the mutex, so a long call by the holder does not block
// others from waiting with a deadline.
std::optional<TransportSlot::Guard> TransportSlot::lock(Deadline deadline, const util::AbortFlag* abort) {
  util::WakeRegistration wake;
  // The abort flag is not guarded by `mu_`. Taking the mutex briefly makes the callback wait until
  // a waiter that has just seen the flag unset is asleep; otherwise the notification could come
  // too early and be lost. The registration precedes the lock below because the callback locks the
  // same mutex.
  if (abort) wake = abort->on_abort([this] {
    { std::lock_guard g(mu_); }
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  auto ready = [&] { return !busy_ || (abort && abort->aborted()); };
  // The timed wait returns the predicate's last value, so a slot freed right at the deadline is
  // still granted.
  if (deadline == util::kNoDeadline) {
    cv_.wait(lk, ready);
  } else if (!cv_.wait_until(lk, deadline, ready)) {
    return std::nullopt;
  }
  // An abort wins even when the slot is free at the same moment.
  if (abort && abort->aborted()) return std::nullopt;
  busy_ = true;
  return Guard(this);
}

// The new connection is opened before the old transport is touched, so a failed start leaves
// `transport_` as it was.
Result<void> TransportSlot::restart(const Guard& guard, const util::AbortFlag* abort) {
  (void)guard;  // proves the caller holds the slot
  // `cfg_` holds the name as configured, so it is sanitized again to match the name of the first
  // connection.
  const std::string name = sanitize_server_name(cfg_->name);
  auto fresh = open_connection(name, *cfg_, options_, abort);
  if (!fresh) {
    // Tested first, so that a start broken off by the caller is not reported as a server failure.
    if (abort && abort->aborted()) return fail("aborted");
    return fail("mcp server `{}` stopped and could not be started again: {}", cfg_->name, fresh.error().one_line());
  }
  // The old transport goes first: destroying a child's connection ends its
  // whole process tree. The newly listed tools are dropped; the client keeps
  // the list of its first connection.
  transport_ = std::move(fresh->transport);
  options_.write_log(fmt::format("[mcp] {} had stopped; started it again", cfg_->name));
  return {};
}

// --- the registry -----------------------------------------------------------

bool McpRegistry::insert(McpClient client) {
  std::unique_lock lk(mu_);
  if (clients_.count(client.name)) return false;
  // The new view takes the client's specs, and the old view's by moving
  // when nobody else holds it (the registry is filled before it is shared).
  const bool shared = view_.use_count() > 1;
  // Keeps a spec and its tool's own name together through the sort; the view's two vectors must
  // match index by index.
  struct Entry {
    provider::ToolSpec spec;
    std::string own_name;
  };
  std::vector<Entry> merged;
  merged.reserve(view_->specs.size() + client.specs.size());
  for (std::size_t i = 0; i < view_->specs.size(); ++i) {
    if (shared) {
      merged.push_back({view_->specs[i], view_->own_names[i]});
    } else {
      merged.push_back({std::move(view_->specs[i]), std::move(view_->own_names[i])});
    }
  }
  // connect builds specs in tool order, so index i means the same tool in both lists. A spec
  // without a tool gets an empty own name.
  for (std::size_t i = 0; i < client.specs.size(); ++i)
    merged.push_back({std::move(client.specs[i]), i < client.tools.size() ? client.tools[i].name : std::string()});
  client.specs.clear();
  client.specs.shrink_to_fit();
  // find searches this order by bisection. Being stable, the sort keeps an earlier client's entry
  // ahead of a new one with an equal name.
  std::stable_sort(merged.begin(), merged.end(),
                   [](const Entry& a, const Entry& b) { return a.spec.function.name < b.spec.function.name; });
  auto view = std::make_shared<SortedView>();
  view->specs.reserve(merged.size());
  view->own_names.reserve(merged.size());
  for (auto& e : merged) {
    view->specs.push_back(std::move(e.spec));
    view->own_names.push_back(std::move(e.own_name));
  }
  // Swaps the pointer, so lists already handed out keep the old view alive and unchanged.
  view_ = std::move(view);
  std::string key = client.name;
  clients_.emplace(std::move(key), std::move(client));
  return true;
}

bool McpRegistry::contains(std::string_view name) const {
  std::shared_lock lk(mu_);
  return clients_.find(name) != clients_.end();
}

bool McpRegistry::empty() const {
  std::shared_lock lk(mu_);
  return clients_.empty();
}

std::vector<std::string> McpRegistry::names() const {
  std::shared_lock lk(mu_);
  std::vector<std::string> out;
  for (const auto& [k, _] : clients_) out.push_back(k);
  return out;
}

// An unknown server gives nothing, but a known server with an unlisted tool still gives its
// transport, with `own_name` left at its default. Server `files` and tool `read` are looked up as
// mcp__files__read.
std::optional<McpRegistry::Found> McpRegistry::find(std::string_view server, std::string_view tool) const {
  std::shared_lock lk(mu_);
  auto it = clients_.find(server);
  if (it == clients_.end()) return std::nullopt;
  const McpClient& c = it->second;
  const std::string wanted = fmt::format("mcp__{}__{}", c.name, tool);
  Found f{c.transport, std::string(tool)};
  const auto& specs = view_->specs;
  const auto at = std::lower_bound(specs.begin(), specs.end(), wanted, [](const provider::ToolSpec& s, const std::string& name) {
    return s.function.name < name;
  });
  if (at != specs.end() && at->function.name == wanted) f.own_name = view_->own_names[at - specs.begin()];
  return f;
}

ToolSpecList McpRegistry::tool_specs() const {
  std::shared_lock lk(mu_);
  // The result points at the specs and shares ownership of the whole view, so it stays valid after
  // the lock is released and after later inserts.
  return ToolSpecList(view_, &view_->specs);
}

std::optional<ToolSpecList> McpRegistry::try_tool_specs() const {
  std::shared_lock lk(mu_, std::try_to_lock);
  // Nothing here means that the lock was not free at once, which is different from an empty list.
  if (!lk.owns_lock()) return std::nullopt;
  return ToolSpecList(view_, &view_->specs);
}

std::shared_ptr<TransportSlot> McpRegistry::slot(std::string_view name) const {
  std::shared_lock lk(mu_);
  auto it = clients_.find(name);
  return it == clients_.end() ? nullptr : it->second.transport;
}

// --- configuration entries --------------------------------------------------

std::optional<std::string> usable_url(const McpServerCfg& entry) {
  // A blank url counts as none, so such an entry falls back to its command.
  if (!entry.url) return std::nullopt;
  auto t = util::utf8::trim(*entry.url);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> check_server_cfg(std::size_t position, const McpServerCfg& entry) {
  if (entry.name.empty() || (!usable_url(entry) && entry.command.empty()))
    return fmt::format("[mcp] skipping mcp.servers[{}]: needs a name and a command or url", position);
  return std::nullopt;
}

// ASCII letters and digits stay, and each other character becomes one hyphen: "my_srv" gives
// "my-srv", and "é1" gives "-1" although é takes two bytes. Names can collide ("a.b" and "a b"
// both give "a-b"), which connect_all sorts out.
std::string sanitize_server_name(std::string_view name) {
  std::string out;
  std::size_t i = 0;
  while (i < name.size() && out.size() < kServerNameMax) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    out += '-';
    // One hyphen per character: skip the whole code point (an invalid byte
    // counts as one character).
    const auto next = util::utf8::next_boundary(name, i);
    // Moves on by at least one byte, so the loop ends even if no later boundary is found.
    i = next > i ? next : i + 1;
  }
  return out;
}

McpServerCfg clone_server_cfg(const McpServerCfg& entry) { return entry; }

// --- connecting ---------------------------------------------------------------

Result<Connection> open_connection(const std::string& name, const McpServerCfg& entry, const McpOptions& options,
                                   const util::AbortFlag* abort) {
  // A usable url wins over a command when an entry has both.
  if (auto url = usable_url(entry)) return connect_http(name, *url, entry, options, abort);
  return connect_stdio(name, entry, options, abort);
}

Result<McpClient> connect(const std::string& name, const McpServerCfg& entry, const McpOptions& options,
                          const util::AbortFlag* abort) {
  auto conn = TRY(open_connection(name, entry, options, abort));
  McpClient c;
  c.name = name;
  c.tools = std::move(conn.tools);
  c.specs.reserve(c.tools.size());
  for (auto& t : c.tools) c.specs.push_back(take_tool_spec(name, t));
  // One copy of the entry is shared by the client and its slot, which needs it to restart the
  // server.
  c.cfg = std::make_shared<const McpServerCfg>(clone_server_cfg(entry));
  c.transport = std::make_shared<TransportSlot>(std::move(conn.transport), c.cfg, options);
  return c;
}

// A failed connection travels inside the outcome, so connect_all can tell it from a task that
// ended without filling one in.
ConnectOutcome connect_task(std::string name, McpServerCfg entry, const McpOptions& options) {
  auto client = connect(name, entry, options);
  return ConnectOutcome{std::move(name), std::move(entry), std::move(client)};
}

// Works in three passes: pick the entries and their names, start the tasks together, then wait for
// them in configuration order. The servers thus start side by side, while this thread alone fills
// the registry.
std::vector<std::string> connect_all(const std::vector<McpServerCfg>& entries, McpRegistry& registry,
                                     const McpOptions& options) {
  // Lines are kept per entry so that the log reads in configuration order
  // whatever order the connections finish in.
  std::vector<std::vector<std::string>> lines(entries.size());
  struct Queued {
    std::size_t index;
    std::string name;
    std::shared_ptr<std::optional<ConnectOutcome>> outcome;
    util::TaskHandle task;
  };
  std::vector<Queued> queued;
  std::set<std::string> taken;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    if (auto msg = check_server_cfg(i, entry)) {
      lines[i].push_back(*msg);
      continue;
    }
    std::string name = sanitize_server_name(entry.name);
    // A server already registered is passed over without a log line, so a repeated call connects
    // just those still absent.
    if (registry.contains(name)) continue;
    // The first entry in configuration order keeps a contested name; later ones are logged and
    // skipped before any task starts.
    if (!taken.insert(name).second) {
      lines[i].push_back(
          fmt::format("[mcp] skipping `{}`: another server already uses the name `{}`", entry.name, name));
      continue;
    }
    queued.push_back(Queued{i, name, std::make_shared<std::optional<ConnectOutcome>>(), {}});
  }
  for (auto& q : queued) {
    auto out = q.outcome;
    // The task gets its own copies of the name, entry and options, and shares the outcome cell
    // with this function.
    q.task = util::spawn_task("mcp-connect", [out, name = q.name, entry = entries[q.index], options] {
      *out = connect_task(name, entry, options);
    });
  }
  for (auto& q : queued) {
    // The outcome may be read only after this wait, since the task writes it without a lock.
    q.task.wait();
    auto& line = lines[q.index];
    const auto& entry = entries[q.index];
    if (!*q.outcome) {
      line.push_back(fmt::format("[mcp] failed to start `{}`: the connection task died", entry.name));
      continue;
    }
    auto& result = (*q.outcome)->client;
    if (!result) {
      line.push_back(fmt::format("[mcp] failed to start `{}`: {}", entry.name, result.error().one_line()));
      continue;
    }
    // Built before the insert below, which moves the client away.
    line.push_back(fmt::format("[mcp] {} connected ({} tool(s))", result->name, result->tools.size()));
    registry.insert(std::move(*result));
  }
  std::vector<std::string> flat;
  for (auto& l : lines)
    for (auto& s : l) flat.push_back(std::move(s));
  return flat;
}

}  // namespace tarnwick::mcp

namespace tarnwick::mcp_serve {

json result_response(const json& id, json result) {
  // The id goes back as the JSON value it came as, so a string id stays a string.
  return json{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

json error_response(const json& id, int code, std::string_view message) {
  return json{{"error", {{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}};
}

}  // namespace tarnwick::mcp_serve
