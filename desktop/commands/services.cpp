/*
 * Supplies the system implementation of PathResolver. It keeps the environment lookup it is given
 * and passes it to the platform layer to find the Downloads folder. The resource folder is the
 * folder holding the running executable.
 */
#include "desktop/commands/services.h"

#include "platform/io_error.h"
#include "platform/process.h"

namespace quillo::desktop::commands {

namespace {

class SystemPathResolver final : public PathResolver {
  public:
    explicit SystemPathResolver(platform::EnvLookup env) : env_(std::move(env)) {}

    std::optional<std::filesystem::path> downloads_folder() const override {
        return platform::user_downloads_folder(env_);
    }

    std::expected<std::filesystem::path, std::string> resource_folder() const override {
        // When the program's own path cannot be found, the platform error's text becomes the
        // failure.
        auto program = platform::current_program_path();
        if (!program) {
            return std::unexpected(platform::to_string(program.error()));
        }
        return program->parent_path();
    }

  private:
    platform::EnvLookup env_;
};

}  // namespace

// The resolver is handed out as a shared const pointer, so holders may share one instance.
std::shared_ptr<const PathResolver> system_path_resolver(platform::EnvLookup env) {
    return std::make_shared<SystemPathResolver>(std::move(env));
}

}  // namespace quillo::desktop::commands
