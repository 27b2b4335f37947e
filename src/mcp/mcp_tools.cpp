/*
 * Turns MCP tools into specs a model can be offered, and runs the calls the model makes with those
 * names. On the way out, the specs built here come back through the registry, and a list over the
 * threshold is replaced by two general tools. On the way in, a name is split back into server and
 * tool, the server's slot is taken, and the request, any restart and any retry all happen under
 * that one slot. The error's kind and its `gone` mark decide between passing the error on,
 * retrying, and restarting the server.
 */
#include "mcp/mcp_tools.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "engine/tool_exec.h"
#include "util/hash.h"
#include "util/utf8.h"

namespace tarnwick::mcp {

// The hash keeps apart names that map alike: "read.file" and "read file" both map to "read_file"
// but get different suffixes, while a tool really called "read_file" gets none.
std::string qualified_tool_name(std::string_view server, std::string_view tool) {
  const std::string prefix = "mcp__" + sanitize_server_name(server) + "__";
  std::string mapped;
  bool replaced = false;
  std::size_t i = 0;
  while (i < tool.size()) {
    const unsigned char c = static_cast<unsigned char>(tool[i]);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      mapped += static_cast<char>(c);
      ++i;
      continue;
    }
    // "_" maps to itself: only a changed character counts as replaced.
    if (c != '_') replaced = true;
    mapped += '_';
    const auto next = util::utf8::next_boundary(tool, i);
    // Steps over the whole UTF-8 character, so one of three bytes gives one "_" and not three. The
    // fallback to i + 1 makes the loop advance whatever the boundary call returns.
    i = next > i ? next : i + 1;
  }
  if (!replaced && !mapped.empty() && prefix.size() + mapped.size() <= kToolNameMax) return prefix + mapped;
  // Every mapped character is ASCII, so bytes and characters count alike.
  const std::size_t keep = prefix.size() < 55 ? 55 - prefix.size() : 0;
  // With a 9-character prefix, 46 mapped characters are kept: 9 + 46 + 1 + 8 = 64, exactly
  // kToolNameMax. The hash is taken over the original name, not the mapped one, or the lost
  // characters would not count.
  return fmt::format("{}{}_{:08x}", prefix, mapped.substr(0, keep), util::hash::fnv1a32(tool));
}

provider::ToolSpec new_tool_spec(std::string name, std::string description, json parameters) {
  provider::ToolSpec s;
  s.type = "function";
  s.function.name = std::move(name);
  s.function.description = std::move(description);
  s.function.parameters = std::move(parameters);
  return s;
}

provider::ToolSpec to_tool_spec(std::string_view server, const McpTool& tool) {
  // Works on a copy because take_tool_spec empties the schema of the tool it is given.
  McpTool copy = tool;
  return take_tool_spec(server, copy);
}

provider::ToolSpec take_tool_spec(std::string_view server, McpTool& tool) {
  json params = std::move(tool.input_schema);
  tool.input_schema = nullptr;
  // A tool without a usable schema gets one that accepts any arguments. An object schema that
  // already has a "type" is left as it is, whatever that type says.
  if (!params.is_object()) {
    params = json{{"additionalProperties", true}, {"type", "object"}};
  } else if (!params.contains("type")) {
    params["type"] = "object";
  }
  // qualified_tool_name sanitizes this name once more, so sanitizing must leave an already
  // sanitized name unchanged for the label and the qualified name to agree.
  const std::string name = sanitize_server_name(server);
  return new_tool_spec(qualified_tool_name(name, tool.name),
                       fmt::format("[mcp:{}] {}", name, tool.description.empty() ? "no description" : tool.description),
                       std::move(params));
}

ToolSpecList tool_specs(const McpRegistry& registry) { return registry.tool_specs(); }

namespace {

std::vector<provider::ToolSpec> meta_tools(std::size_t count) {
  std::vector<provider::ToolSpec> out;
  out.push_back(new_tool_spec(
      "mcp_search",
      fmt::format("Find tools among the {} connected MCP tools; returns names and arguments for mcp_call.", count),
      json{{"properties", {{"query", {{"type", "string"}}}}}, {"required", {"query"}}, {"type", "object"}}));
  out.push_back(new_tool_spec(
      "mcp_call", "Run an MCP tool found with mcp_search.",
      json{{"properties", {{"arguments", {{"type", "object"}}}, {"name", {{"type", "string"}}}}},
           {"required", {"name"}},
           {"type", "object"}}));
  return out;
}

}  // namespace

// Above the threshold only the count is needed: the specs are not copied.
std::vector<provider::ToolSpec> fold_into_meta_tools(const std::vector<provider::ToolSpec>& specs) {
  if (specs.size() <= kMetaToolThreshold) return specs;
  return meta_tools(specs.size());
}

std::vector<provider::ToolSpec> model_tools(const McpRegistry& registry) {
  return fold_into_meta_tools(*registry.tool_specs());
}

std::optional<std::vector<provider::ToolSpec>> try_model_tools(const McpRegistry& registry) {
  auto specs = registry.try_tool_specs();
  // None is passed on as none, so a caller can tell a busy registry from one without tools, which
  // gives an empty list.
  if (!specs) return std::nullopt;
  return fold_into_meta_tools(**specs);
}

std::pair<bool, std::string> result_text(const json& result) {
  bool is_error = false;
  std::string text;
  if (!result.is_object()) return {false, text};
  if (auto e = result.find("isError"); e != result.end() && e->is_boolean()) is_error = e->get<bool>();
  auto content = result.find("content");
  if (content == result.end() || !content->is_array()) return {is_error, text};
  // A flag rather than a test for empty text: an empty first part still counts, so the parts ""
  // and "b" give "\nb".
  bool first = true;
  for (const auto& part : *content) {
    if (!part.is_object()) continue;
    auto type = part.find("type");
    auto t = part.find("text");
    if (type == part.end() || !type->is_string() || type->get<std::string>() != "text") continue;
    if (t == part.end() || !t->is_string()) continue;
    if (!first) text += '\n';
    text += t->get<std::string>();
    first = false;
  }
  return {is_error, text};
}

std::string truncate_result(std::string_view text) {
  if (text.size() <= kResultMaxBytes) return std::string(text);
  // Moves the cut back to the start of a character that would straddle the limit. The note is
  // added on top of the kept bytes and names the size before the cut.
  const std::size_t cut = util::utf8::floor_boundary(text, kResultMaxBytes);
  return fmt::format("{}\n… [mcp result truncated: {} bytes in total]", text.substr(0, cut), text.size());
}

McpResult<std::string> call_tool(McpTransport& transport, const std::string& tool, const json& arguments,
                                 const McpLimits& limits, const util::AbortFlag* abort) {
  const bool http = transport.is_http();
  auto r = transport.request("tools/call", json{{"arguments", arguments}, {"name", tool}},
                             util::deadline_after(limits.call), abort);
  // Replaces just the error's text; its kind and `gone` mark stay, because run_mcp_tool chooses
  // its next step by them.
  auto failed = [&](McpError e) -> McpResult<std::string> {
    if (http && e.kind != McpError::aborted) e.error = Error(truncate_result(e.error.one_line()));
    return tl::unexpected(std::move(e));
  };
  if (!r) {
    if (r.error().kind == McpError::timed_out) {
      // The request that timed out used the id before next_id(). This holds because the caller has
      // the slot, so no other request took an id in between. The notice is best effort: its
      // outcome is dropped and the timeout is reported either way.
      const json params{{"reason", "timed out"}, {"requestId", transport.next_id() - 1}};
      (void)transport.notify("notifications/cancelled", params,
                             util::deadline_after(http ? limits.cancel_http : limits.cancel_stdio), abort);
      return failed(McpError::make(McpError::other, "mcp tools/call timed out"));
    }
    return failed(std::move(r.error()));
  }
  auto [is_error, text] = result_text(*r);
  if (is_error) {
    // HTTP text stays whole here since `failed` shortens it. Cutting it twice would cut the first
    // note's text again and report the wrong total.
    std::string shown = text.empty() ? std::string("tool error") : http ? text : truncate_result(text);
    return failed(McpError::make(McpError::other, std::move(shown)));
  }
  if (text.empty()) return std::string("(no output)");
  return truncate_result(text);
}

namespace {

Error aborted() { return Error("aborted"); }

}  // namespace

Result<std::string> run_mcp_tool(const McpRegistry& registry, std::string_view name, const json& arguments,
                                 const util::AbortFlag& abort) {
  const auto split = server::tool_exec::split_mcp_tool_name(name);
  if (!split) return fail("`{}` is not an MCP tool", name);
  auto found = registry.find(split->first, split->second);
  if (!found) return fail("mcp server `{}` is not connected", split->first);
  TransportSlot& slot = *found->transport;
  // Waits without a time limit while another call uses this server; abort is the way out of the
  // wait. The guard is then held to the end of the function, covering restart and retry.
  auto guard = slot.lock(util::kNoDeadline, &abort);
  if (!guard) return fail(aborted());
  const McpLimits& limits = slot.options().limits;

  if (guard->transport().stopped()) TRY_VOID(slot.restart(*guard, &abort));
  auto first = call_tool(guard->transport(), found->own_name, arguments, limits, &abort);
  if (first) return std::move(*first);
  McpError& e = first.error();
  if (e.kind == McpError::aborted) return fail(aborted());
  // The server was gone before the request reached it, so sending it again cannot run the tool
  // twice. There is one retry, and its error is final.
  if (e.gone && !e.gone->during_call) {
    TRY_VOID(slot.restart(*guard, &abort));
    auto again = call_tool(guard->transport(), found->own_name, arguments, limits, &abort);
    if (again) return std::move(*again);
    if (again.error().kind == McpError::aborted) return fail(aborted());
    return fail(std::move(again.error().error));
  }
  // Here the tool may already have done part of its work, so the call is not repeated. The server
  // is restarted for later calls, and even a good restart returns an error that leaves the
  // decision to call again to the model.
  if ((e.gone && e.gone->during_call) || guard->transport().stopped()) {
    auto restarted = slot.restart(*guard, &abort);
    if (restarted) return fail("{}\n{}", e.error.one_line(), kCrashedText);
    // An abort can also be what made the restart fail; it is then reported as an abort, not as a
    // server fault.
    if (abort.aborted()) return fail(aborted());
    return fail("{}\n{}", e.error.one_line(), restarted.error().one_line());
  }
  return fail(std::move(e.error));
}

}  // namespace tarnwick::mcp
