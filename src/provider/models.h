// The model list of a provider, and reading and switching the core's model.
//
// `provider::list_models` asks GET {base_url}/models (both dialects) and
// gives the ids sorted in byte order without duplicates. The
// `server::session_view` calls work on the core's provider slot: reading and
// switching copy or change the model id under the slot's lock; listing
// copies the handle and sends without the lock.
//
// Thread-safe; the calls block the calling thread for the request only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "provider/provider.h"
#include "provider/provider_slot.h"
#include "util/abort.h"
#include "util/error.h"
#include "util/json.h"

namespace tarnwick::provider {

// Fails with "listing models at {url}: ..." on a send failure or a non-2xx
// status; an unreadable 2xx body gives an empty list. Aborted: the aborted
// error.
Result<std::vector<std::string>> list_models(const Provider& p, const util::AbortFlag* abort = nullptr);

// The ids of a model-list answer ("data", else "models", else a plain array).
std::vector<std::string> model_ids(const json& answer);

}  // namespace tarnwick::provider

namespace tarnwick::server::session_view {

std::string current_model(const provider::ProviderSlot& slot);
// Replaces the model id exactly as given and clears the temperature flag.
void set_model(provider::ProviderSlot& slot, std::string_view model);
Result<std::vector<std::string>> list_models(const provider::ProviderSlot& slot,
                                             const util::AbortFlag* abort = nullptr);

}  // namespace tarnwick::server::session_view
