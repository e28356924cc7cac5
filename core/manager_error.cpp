/*
 * Turns a manager error into the text the command layer, the browser bridge and a failed start's
 * stored reason show: Store and Engine errors keep their own layer's wording, and the other kinds
 * get a fixed sentence plus any id or message they carry.
 */
#include "core/manager_error.h"

namespace quillo::core {

std::string manager_error_text(const ManagerError& error) {
    struct Text {
        std::string operator()(const ManagerError::Store& e) const {
            return store::store_error_text(e.error);
        }
        std::string operator()(const ManagerError::Engine& e) const {
            return engine::format_download_error(e.error);
        }
        std::string operator()(const ManagerError::NotFound& e) const {
            return "no download with id " + e.id.to_string();
        }
        std::string operator()(const ManagerError::Running&) const {
            return "download is running; pause it first";
        }
        std::string operator()(const ManagerError::Completed&) const {
            return "download is already completed";
        }
        std::string operator()(const ManagerError::NotResumable&) const {
            return "this download cannot continue where it stopped; restart it instead";
        }
        std::string operator()(const ManagerError::Invalid& e) const {
            return "invalid request: " + e.message;
        }
        std::string operator()(const ManagerError::Delete& e) const {
            return "could not delete the file (is it open in another program?): " + e.message;
        }
    };
    // std::visit calls the overload matching the variant's held alternative, so adding a variant
    // to ManagerError without a matching operator() here stops this from compiling.
    return std::visit(Text{}, error.value);
}

}  // namespace quillo::core
