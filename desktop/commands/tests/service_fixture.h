#pragma once
// The command fixture with the program's services in place: a recording opener and start at
// login switch, the clipboard store and the video tools' state on the fake clock, and a
// program folder in the sandbox.

#include <memory>

#include "desktop/commands/tests/command_fixture.h"
#include "platform/autostart.h"
#include "platform/opener.h"

namespace quillo::desktop::commands::testing {

// The Downloads folder may be left out; the program's folder is a folder of the sandbox.
class SandboxPaths final : public PathResolver {
  public:
    SandboxPaths(std::optional<std::filesystem::path> downloads,
                 std::expected<std::filesystem::path, std::string> program_folder)
        : downloads_(std::move(downloads)), program_folder_(std::move(program_folder)) {}
    std::optional<std::filesystem::path> downloads_folder() const override { return downloads_; }
    std::expected<std::filesystem::path, std::string> resource_folder() const override {
        return program_folder_;
    }

  private:
    std::optional<std::filesystem::path> downloads_;
    std::expected<std::filesystem::path, std::string> program_folder_;
};

class ServiceFixture : public CommandFixture {
  protected:
    std::filesystem::path program_folder() const { return sandbox_ / "program"; }

    core::DownloadManager& open_services(core::ManagerConfig config = {}) {
        core::DownloadManager& manager = open_commands(std::move(config));
        media_ = media::new_media_state(sandbox_ / "data", clock_);
        set_paths(downloads_folder(), program_folder());
        return manager;
    }

    // Replaces the folder lookup (and fills in the other services again).
    void set_paths(std::optional<std::filesystem::path> downloads,
                   std::expected<std::filesystem::path, std::string> program) {
        auto context = std::make_shared<CommandContext>(*context_);
        context->paths = std::make_shared<SandboxPaths>(std::move(downloads), std::move(program));
        context->opener = opener_;
        context->autostart = autostart_;
        context->clipboard = clipboard_;
        context->media = media_;
        context_ = context;
    }

    CommandError error(const CommandAnswer& answer) {
        const auto* e = std::get_if<CommandError>(&answer);
        EXPECT_NE(e, nullptr) << describe(answer);
        return e ? *e : CommandError{};
    }

    std::shared_ptr<platform::RecordingOpener> opener_ =
        std::make_shared<platform::RecordingOpener>();
    std::shared_ptr<platform::RecordingAutostart> autostart_ =
        std::make_shared<platform::RecordingAutostart>();
    std::shared_ptr<ClipboardLinkStore> clipboard_ = std::make_shared<ClipboardLinkStore>(clock_);
    std::shared_ptr<media::Media> media_;
};

}  // namespace quillo::desktop::commands::testing
