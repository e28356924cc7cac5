#pragma once
// The JSON value of the application's page side. Records reach the page with their keys in the
// order they were written (the page and its tests rely on that order), so the insertion-ordered
// variant is the one type used for everything the page sees.

#include <nlohmann/json.hpp>

namespace quillo::desktop {

using Json = nlohmann::ordered_json;

}  // namespace quillo::desktop
