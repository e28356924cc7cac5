/*
 * Builds the failure records that commands answer with, together with their JSON form. to_json
 * passes both fields through utf8_lossy and writes code before message. to_command_error maps each
 * manager error kind to a fixed snake_case code and takes the message from manager_error_text.
 * invalid and unavailable are shorthands for two common codes.
 */
#include "desktop/commands/command_error.h"

#include <variant>

#include "base/utf8.h"

namespace quillo::desktop::commands {

Json to_json(const CommandError& error) {
    Json::object_t record;
    // The object is filled with emplace_back, so keys keep the order in which they are added: code
    // first, then message.
    record.reserve(2);
    record.emplace_back("code", base::utf8_lossy(error.code));
    record.emplace_back("message", base::utf8_lossy(error.message));
    return Json(std::move(record));
}

CommandError to_command_error(core::ManagerError error) {
    struct Code {
        std::string_view operator()(const core::ManagerError::Store&) const { return "storage"; }
        std::string_view operator()(const core::ManagerError::Engine&) const { return "engine"; }
        std::string_view operator()(const core::ManagerError::NotFound&) const {
            return "not_found";
        }
        std::string_view operator()(const core::ManagerError::Running&) const { return "running"; }
        std::string_view operator()(const core::ManagerError::Completed&) const {
            return "completed";
        }
        std::string_view operator()(const core::ManagerError::NotResumable&) const {
            return "not_resumable";
        }
        std::string_view operator()(const core::ManagerError::Invalid&) const { return "invalid"; }
        std::string_view operator()(const core::ManagerError::Delete&) const {
            return "delete_failed";
        }
    };
    // std::visit calls the one Code overload that matches the kind held; a kind without an
    // overload would not compile. The returned view points at a literal and is copied into the
    // string.
    std::string code(std::visit(Code{}, error.value));
    return CommandError{std::move(code), core::manager_error_text(error)};
}

CommandError invalid(std::string message) {
    return CommandError{"invalid", std::move(message)};
}

CommandError unavailable(std::string_view what) {
    return CommandError{"unavailable", std::string(what) + " is not available"};
}

}  // namespace quillo::desktop::commands
