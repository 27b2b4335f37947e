// libcurl, opened on first use.
//
// The program is not linked with libcurl: the loader would map and set up
// libcurl and its few dozen dependent libraries on every start, which costs
// more than everything else `tarnwick --version` does. curl_shim.cpp defines
// the libcurl functions the program calls instead; each forwards to the
// same function of the library opened with dlopen the first time any of them
// runs. Callers keep including <curl/curl.h> and calling curl as usual.
//
// When the library cannot be opened (or lacks a function we call), every
// call fails the way libcurl reports a failure: NULL handles and error codes
// (CURLE_FAILED_INIT, CURLM_BAD_HANDLE, CURLSHE_INVALID, CURLUE_BAD_HANDLE),
// and curl_easy_strerror / curl_url_strerror give the reason. The library is
// opened once per process; every function here is safe from any thread.
#pragma once

#include <string>

#include "util/error.h"

namespace tarnwick::net {

// The library file opened by default (the soname, so only the runtime
// package is needed).
inline constexpr const char* kCurlLibraryName = "libcurl.so.4";

// Opens the library if no call has done so yet and reports the outcome; the
// error is "libcurl could not be loaded: <the loader's reason>". The outcome
// is decided once and then repeated.
Result<> load_curl_library();

// Chooses the file the first load opens. Returns false, and changes nothing,
// once a load has been attempted. Meant for tests that need a missing library.
bool set_curl_library_name(std::string name);

// Opens `name` on its own and checks it holds every function the program
// forwards to, without touching the process-wide library. The error has the
// same form as load_curl_library's.
Result<> probe_curl_library(const std::string& name);

}  // namespace tarnwick::net
