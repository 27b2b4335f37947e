// The probe scripts of the page checker and their injection into a page.
//
// The head script runs before any of the page's own scripts and records what
// goes wrong while the page loads (`__errs`: script errors, unhandled promise
// rejections and `console.error` texts; `__fails`: elements whose file did
// not load; `__inflight`: fetch and XMLHttpRequest calls in flight). The body
// script waits for the page to settle (900 ms after DOMContentLoaded, then
// 300 ms without a request in flight, at most 6 s), runs the layout and
// loading checks and reports {w, problems, ok, text} to the parent frame's
// `__report`, or, when the page is not framed, as a script element of type
// application/json with the id `__probe`.
//
// Pure text; any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::pagecheck {

// The two scripts, each one `<script>` element.
std::string_view head_probe_script();
std::string_view body_probe_script();

// The page with the body script before its last "</body>" (appended when
// there is none) and the head script right after the ">" of its first
// "<head" (at the very start when there is none). Tags are found without
// regard to ASCII case.
std::string inject_probe(std::string_view html);

}  // namespace tarnwick::pagecheck
