#include "frontend/api_status.h"

#include "util/utf8.h"

namespace tarnwick::gui::payload {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

bool has(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

}  // namespace

std::string api_status_label(bool connected, std::string_view detail) {
  if (connected) return "API Connected";
  std::string d = ascii_lower(detail);
  if (has(d, "rejected the api key")) return "API key rejected";
  // The status part: what follows the first arrow ("GET /models → 401 ...").
  std::string_view r = d;
  if (auto arrow = r.find("→"); arrow != std::string_view::npos) r = r.substr(arrow + std::string_view("→").size());
  r = util::utf8::trim(r);
  if (r.size() >= 3 && r[0] >= '0' && r[0] <= '9' && r[1] >= '0' && r[1] <= '9' && r[2] >= '0' && r[2] <= '9') {
    int c = (r[0] - '0') * 100 + (r[1] - '0') * 10 + (r[2] - '0');
    if (c == 401 || c == 403) return "API key rejected";
    if (c == 402) return "Out of credit";
    if (c == 404) return "Wrong address";
    if (c == 429) return "Rate-limited";
    if (c >= 500) return "Provider error";
  }
  // curl's own text for a failed lookup is "Could not resolve host", and it
  // comes as a connect failure ("could not connect: Could not resolve host").
  if (has(r, "no such host") || has(r, "dns") || has(r, "failed to lookup") || has(r, "could not resolve"))
    return "Host not found";
  if (has(r, "timed out") || has(r, "deadline")) return "Not answering";
  if (has(r, "could not connect") || has(r, "request failed")) return "Disconnected";
  return "API Offline";
}

}  // namespace tarnwick::gui::payload
