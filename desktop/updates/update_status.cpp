/*
 * Turns an UpdateStatus into the JSON object sent with the update_status event, writing null for
 * an absent version or message.
 */
#include "desktop/updates/update_status.h"

namespace quillo::desktop::updates {

Json to_json(const UpdateStatus& status) {
    Json json = Json::object();
    json["state"] = status.state;
    json["version"] = status.version ? Json(*status.version) : Json(nullptr);
    json["message"] = status.message ? Json(*status.message) : Json(nullptr);
    return json;
}

}  // namespace quillo::desktop::updates
