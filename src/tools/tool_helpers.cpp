/*
 * Builds the JSON schemas and definitions of tools, reads string arguments out of calls, and
 * scores and prints the tools of outside servers. The functions share no state. A catalogue entry
 * is nested from the inside out: schema_type gives each property, object_schema wraps the
 * properties, and tool_spec takes the result as its parameters.
 */
#include "tools/tool_helpers.h"

#include "util/utf8.h"

namespace tarnwick::tools {

json schema_type(std::string_view type) { return json{{"type", type}}; }

json object_schema(std::initializer_list<std::pair<std::string_view, json>> props,
                   std::initializer_list<std::string_view> required) {
  // Starts as an explicit object, so a tool without parameters gets "properties": {} and not null.
  // A name given twice keeps its last schema.
  json properties = json::object();
  for (const auto& [name, schema] : props) properties[std::string(name)] = schema;
  json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  if (required.size() > 0) {
    json req = json::array();
    for (auto r : required) req.push_back(std::string(r));
    schema["required"] = std::move(req);
  }
  return schema;
}

ToolSpec tool_spec(std::string name, std::string description, json parameters) {
  ToolSpec spec;
  spec.type = "function";
  spec.function.name = std::move(name);
  spec.function.description = std::move(description);
  spec.function.parameters = std::move(parameters);
  return spec;
}

Result<std::string> arg_string(const json& args, std::string_view name) {
  if (auto text = util::json::str_opt(args, name)) return std::move(*text);
  return fail("missing string arg `{}`", name);
}

}  // namespace tarnwick::tools

namespace tarnwick::server::tool_exec {

std::string arg_trimmed_string(const json& obj, std::string_view key) {
  const auto* v = util::json::member(obj, key);
  if (!v || !v->is_string()) return {};
  return std::string(util::utf8::trim(v->get_ref<const std::string&>()));
}

// The words must already be lower-case, since only the definitions are lowered here. For the words
// "mail" and "send", the name "mail_send" with the description "Send mail" scores 3 + 1 + 3 + 1 =
// 8.
std::vector<ScoredTool> score_mcp_tools(const std::vector<provider::ToolSpec>& defs,
                                        const std::vector<std::string>& words) {
  std::vector<ScoredTool> out;
  for (const auto& def : defs) {
    const std::string name = util::utf8::to_lower(def.function.name);
    const std::string description = util::utf8::to_lower(def.function.description);
    std::uint32_t score = 0;
    for (const auto& w : words) {
      if (name.find(w) != std::string::npos) score += 3;
      if (description.find(w) != std::string::npos) score += 1;
    }
    // Stores a pointer into `defs`, so that list must outlive the result and not be resized
    // meanwhile.
    if (score > 0) out.push_back({score, &def});
  }
  return out;
}

std::string format_schema_property(std::string_view name, const json& schema, const json& required) {
  bool is_required = false;
  // A `required` that is not an array leaves the parameter optional: "path?: string" instead of
  // "path: string".
  if (required.is_array())
    for (const auto& r : required)
      if (r.is_string() && r.get_ref<const std::string&>() == name) is_required = true;
  std::string type = "any";
  // A "type" given as a list, such as ["string", "null"], is not a string and prints as "any".
  if (schema.is_object())
    if (const auto it = schema.find("type"); it != schema.end() && it->is_string()) type = it->get<std::string>();
  return fmt::format("{}{}: {}", name, is_required ? "" : "?", type);
}

}  // namespace tarnwick::server::tool_exec
