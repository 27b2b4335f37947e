// The core exactly as the program opens it (`server::open_core`, with every
// start-up hook), with its data folder under `data_home`: open_core finds
// the data folder from XDG_DATA_HOME, which is set for the call and then put
// back as it was. `extensions` adds the start-up seams of the modules above
// the engine, as the program's record does.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/config.h"
#include "engine/extensions.h"
#include "engine/startup.h"

namespace testsupport {

inline tarnwick::Result<std::shared_ptr<tarnwick::CoreState>> open_core_in(const std::filesystem::path& data_home,
                                                                             const tarnwick::Config& cfg,
                                                                             const std::filesystem::path& workspace,
                                                                             const tarnwick::server::Extensions& extensions = {}) {
  const char* old = ::getenv("XDG_DATA_HOME");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
  auto core = tarnwick::server::open_core(cfg, workspace, extensions);
  if (saved) {
    ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
  return core;
}

}  // namespace testsupport
