/*
 * End-to-end tests of the Linux updater. They run against a loopback HTTPS server with its own
 * root CA, a minisign key pair made in the sandbox, and an Installation of the old program. The
 * Feed fixture builds the scene. publish stores the package in the web root and builds the
 * manifest in memory, write_manifest writes it out, and config points an updater at the server,
 * the key and the installed program. Tests drive either the Updater steps one by one or a whole
 * UpdateChecks run with a RecordingSink. They then read the installation's inode, contents and
 * siblings to tell whether the program folder was swapped. Restart adds a succession that logs its
 * steps.
 */
#include <gtest/gtest.h>

#include "core/tests/manager_fixture.h"
#include "desktop/app/json.h"
#include "desktop/updates/feed.h"
#include "desktop/updates/linux_updater.h"
#include "desktop/updates/tests/fake_updater.h"
#include "desktop/updates/tests/installation.h"
#include "desktop/updates/tests/minisign_tool.h"
#include "desktop/updates/tests/tar_builder.h"
#include "desktop/updates/update_check.h"
#include "desktop/updates/update_status.h"
#include "test/support/caddy_server.h"
#include "test/support/loopback_server.h"

namespace quillo::desktop::updates {
namespace {

namespace fs = std::filesystem;
using namespace testing;

using Answer = std::expected<std::optional<std::string>, UpdateError>;

// Builds the answer UpdateChecks gives for a failure, with kind "update", so that cases can
// compare whole answers.
Answer error_answer(std::string message) {
    return std::unexpected(UpdateError{"update", std::move(message)});
}

// The new program's entries are both programs, the extension folder and its manifest, with `more`
// appended after them. Tests replace the desktop text with a shell script to see whether the new
// program was run, and with what.
std::vector<TarEntry> new_program(std::vector<TarEntry> more = {},
                                  std::string desktop = "new desktop") {
    std::vector<TarEntry> entries{program("quillo-desktop", std::move(desktop)),
                                  program("quillo-native-host", "new host"), dir("extension"),
                                  file("extension/manifest.json", "{\"new\": true}")};
    entries.insert(entries.end(), more.begin(), more.end());
    return entries;
}

// A loopback feed over HTTPS with a signing key made for this run, and an installation of the
// old program to update.
class Feed : public core::testing::ManagerFixture {
  protected:
    // Without a key pair nothing can be signed, so the test fails here. The updates folder is
    // where write_manifest puts latest.json.
    void SetUp() override {
        ASSERT_TRUE(key_.ok()) << "minisign could not make a key pair";
        fs::create_directories(www_ / "updates");
    }

    // Must run before publish, config or updater, which all build addresses from caddy_. caddy_ is
    // null until start runs.
    void start(const test::CaddyOptions& options = {}) {
        auto caddy = test::CaddyServer::start(www_, options);
        ASSERT_TRUE(caddy) << caddy.error();
        caddy_ = std::move(*caddy);
    }

    // Writes the package, signs it as `signed_as` (by default `version`) or takes `signature`,
    // and offers it as `version`.
    void publish(const std::string& version, const std::vector<std::uint8_t>& package,
                 std::optional<std::string> signature = std::nullopt,
                 std::optional<std::string> signed_as = std::nullopt) {
        // Every publish overwrites the same file, so only the last published package is served.
        const fs::path file = www_ / "quillo.tar.gz";
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(package.data()),
                   static_cast<std::streamsize>(package.size()));
        if (!signature) {
            // The trusted comment "version:<signed_as or version>" is what check_signed_version
            // reads. A signed_as that differs from version yields a package signed as another
            // version than the one the manifest offers.
            signature = key_.sign(file, false, "version:" + signed_as.value_or(version));
            ASSERT_TRUE(signature);
        }
        Json entry = Json::object();
        entry["url"] = caddy_->url("/quillo.tar.gz");
        entry["signature"] = encode_base64(*signature);
        Json manifest = Json::object();
        manifest["version"] = version;
        manifest["notes"] = "test release";
        manifest["platforms"] = Json::object();
        manifest["platforms"]["linux-x86_64"] = entry;
        // The manifest is only held in memory here, so tests can edit manifest_ before
        // write_manifest serves it.
        manifest_ = manifest;
    }

    void write_manifest() { std::ofstream(www_ / "updates" / "latest.json") << manifest_.dump(); }

    // max_package_bytes is 1 << 20 = 1048576, the limit named in the over-the-cap error.
    // extra_ca_file lets the updater accept the loopback server's certificate.
    LinuxUpdaterConfig config() const {
        LinuxUpdaterConfig config;
        config.endpoint = caddy_->url("/updates/latest.json");
        config.public_key = key_.public_key_config();
        config.program = installation_.program();
        config.extra_ca_file = caddy_->root_ca();
        config.max_package_bytes = 1 << 20;
        return config;
    }

    // On failure the test is marked failed and nullptr is returned. The callers dereference the
    // result directly.
    std::unique_ptr<Updater> updater() {
        auto made = create_linux_updater(config());
        EXPECT_TRUE(made) << (made ? "" : made.error());
        return made ? std::move(*made) : nullptr;
    }

    fs::path www_ = sandbox_ / "www";
    MinisignKeyPair key_{sandbox_ / "key"};
    Installation installation_{sandbox_ / "home"};
    Json manifest_ = Json::object();
    std::unique_ptr<test::CaddyServer> caddy_;
};

// Each version here ranks at or below 0.19.0: the same, older, a pre-release of it, or it with
// build metadata, which precedence ignores. Each round builds a fresh updater that reads the
// manifest just written.
TEST_F(Feed, NoNewerVersionIsNoUpdate) {
    start();
    for (const std::string version : {"0.19.0", "0.18.12", "0.19.0-rc.2", "0.19.0+build.7"}) {
        publish(version, make_tar(new_program()));
        write_manifest();
        auto checked = updater()->check({});
        ASSERT_TRUE(checked) << checked.error();
        EXPECT_EQ(*checked, std::nullopt) << version;
    }
}

TEST_F(Feed, AnUpdateIsDownloadedVerifiedAndSwappedIn) {
    start();
    const auto package = make_tar(new_program());
    publish("0.20.0", package);
    write_manifest();
    auto up = updater();
    auto checked = up->check({});
    ASSERT_TRUE(checked) << checked.error();
    ASSERT_TRUE(checked->has_value());
    EXPECT_EQ((*checked)->version, "0.20.0");

    auto downloaded = up->download(**checked, {});
    ASSERT_TRUE(downloaded) << downloaded.error();
    EXPECT_EQ(*downloaded, package);

    // A swap puts a new directory in the folder's place rather than rewriting files in it, so the
    // inode changes. old-only.txt disappearing shows that the whole folder was replaced.
    const ino_t before = installation_.inode();
    auto installed = up->install(*downloaded);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_NE(installation_.inode(), before);
    EXPECT_EQ(installation_.read("quillo-desktop"), "new desktop");
    EXPECT_EQ(installation_.read("extension/manifest.json"), "{\"new\": true}");
    EXPECT_FALSE(fs::exists(installation_.folder() / "old-only.txt"));
}

// The whole check with the real updater: a package whose signature is not ours ends in the
// download's failure and leaves the installation as it was.
TEST_F(Feed, ABadSignatureInstallsNothing) {
    start();
    open_ok();
    const auto package = make_tar(new_program());
    // Signing a copy of the same bytes with a second key gives a well-formed signature that the
    // configured public key does not accept.
    MinisignKeyPair other(sandbox_ / "other");
    ASSERT_TRUE(other.ok());
    const fs::path elsewhere = sandbox_ / "elsewhere.tar.gz";
    std::ofstream(elsewhere, std::ios::binary)
        .write(reinterpret_cast<const char*>(package.data()),
               static_cast<std::streamsize>(package.size()));
    publish("0.20.0", package, other.sign(elsewhere));
    write_manifest();

    RecordingSink sink;
    {
        // The block ends UpdateChecks before the sink is read, so all of its events are in by
        // then.
        UpdateChecks checks(linux_updater_factory(config()), sink, manager_, clock_);
        EXPECT_EQ(checks.check_for_updates(),
                  (std::expected<std::optional<std::string>, UpdateError>(std::unexpected(
                      UpdateError{"update",
                                  "Update download failed: the signature was made with another "
                                  "key"}))));
    }
    ASSERT_EQ(sink.count(), 2u);
    // The status event carries the bare reason. The prefix "Update download failed: " appears only
    // in the returned answer.
    EXPECT_EQ(sink.events()[1].second["message"], "the signature was made with another key");
    EXPECT_EQ(installation_.read("quillo-desktop"), "old desktop");
    EXPECT_EQ(manager_->max_active.load(), 3u);
}

// The manifest is not signed, the package and its version are: a feed that offers a version
// its package is not, or a package that is not newer, installs nothing and restarts nothing.
TEST_F(Feed, OnlyAPackageSignedAsTheOfferedNewerVersionIsInstalled) {
    start();
    open_ok();
    // Were it started, it would leave its mark (and, run in this process's place, fail it).
    const fs::path mark = sandbox_ / "started";
    const auto package =
        make_tar(new_program({}, "#!/bin/sh\ntouch '" + mark.string() + "'\nexit 7\n"));
    struct Case {
        std::string name;
        std::string offered;
        std::string signed_as;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"downgrade", "9.9.9", "0.18.0",
         "the signed package is version 0.18.0, not newer than this program"},
        {"equal", "9.9.9", "0.19.0",
         "the signed package is version 0.19.0, not newer than this program"},
        {"mismatch", "0.21.0", "0.20.0",
         "the signed package is version 0.20.0, not the offered version 0.21.0"},
    };
    // The inode and siblings are taken once, before all the cases. Each refusal must leave the
    // folder untouched and no staging folder beside it.
    const ino_t before = installation_.inode();
    const auto siblings = installation_.siblings();
    for (const Case& c : cases) {
        // "downgrade" and "equal" offer 9.9.9, so the manifest passes as an update and only the
        // signed version is too old. "mismatch" signs 0.20.0, which is newer but not the offered
        // 0.21.0.
        publish(c.offered, package, std::nullopt, c.signed_as);
        write_manifest();
        RecordingSink sink;
        {
            UpdateChecks checks(linux_updater_factory(config()), sink, manager_, clock_);
            EXPECT_EQ(checks.check_for_updates(),
                      error_answer("Update download failed: " + c.error))
                << c.name;
        }
        const auto events = sink.events();
        ASSERT_EQ(events.size(), 2u) << c.name;
        // The status names the offered version from the manifest, not the version the package was
        // signed as.
        EXPECT_EQ(events[1].second, to_json(UpdateStatus{"error", c.offered, c.error})) << c.name;
        EXPECT_EQ(installation_.inode(), before) << c.name;
        EXPECT_EQ(installation_.read("quillo-desktop"), "old desktop") << c.name;
        EXPECT_EQ(installation_.siblings(), siblings) << c.name;
        EXPECT_FALSE(fs::exists(mark)) << c.name;
    }
    EXPECT_EQ(manager_->max_active.load(), 3u);
}

// The whole road with the real updater, up to the new program's start in this one's place.
class Restart : public Feed {
  protected:
    // A check to its end with a succession that notes its steps.
    Answer check(const LinuxUpdaterConfig& config) {
        // step_aside reports stepped_aside_. All three steps log into steps_, which each case
        // compares.
        UpdateChecks checks(linux_updater_factory(config), sink_, manager_, clock_);
        checks.set_succession(
            {.step_aside =
                 [this](std::stop_token) {
                     steps_.push_back("step aside");
                     return stepped_aside_;
                 },
             .take_back = [this](std::stop_token) { steps_.push_back("take back"); },
             .leave = [this] { steps_.push_back("leave"); }});
        return checks.check_for_updates();
    }

    RecordingSink sink_;
    std::vector<std::string> steps_;
    // Whether this copy could make room (it cannot while it quits).
    bool stepped_aside_ = true;
};

// The script touches mark and exits 3. When this copy steps aside, the new program runs and fails.
// When it cannot step aside, the new program never starts. Both cases end in take back with no
// leave, and the old folder returns with the same inode, contents and siblings.
TEST_F(Restart, ANewProgramThatCannotStartLeavesThePreviousOneInPlaceAndRunning) {
    start();
    open_ok();
    const fs::path mark = sandbox_ / "started";
    publish("0.20.0",
            make_tar(new_program({}, "#!/bin/sh\ntouch '" + mark.string() + "'\nexit 3\n")));
    write_manifest();
    const ino_t before = installation_.inode();
    const auto siblings = installation_.siblings();
    struct Case {
        std::string name;
        bool stepped_aside;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"ends during its start", true,
         "the new program ended with status 3 during its start; the previous version is in "
         "place again"},
        {"no room made for it", false,
         "the update was stopped before the new program started; the previous version is in "
         "place again"},
    };
    for (const Case& c : cases) {
        steps_.clear();
        stepped_aside_ = c.stepped_aside;
        // Removing the mark from the previous case lets fs::exists reflect only this case's run.
        fs::remove(mark);
        EXPECT_EQ(check(config()), error_answer("Update install failed: " + c.error)) << c.name;
        EXPECT_EQ(steps_, (std::vector<std::string>{"step aside", "take back"})) << c.name;
        EXPECT_EQ(fs::exists(mark), c.stepped_aside) << c.name;
        ASSERT_FALSE(sink_.events().empty());
        EXPECT_EQ(sink_.events().back().second, to_json(UpdateStatus{"error", "0.20.0", c.error}))
            << c.name;
        EXPECT_EQ(installation_.inode(), before) << c.name;
        EXPECT_EQ(installation_.read("quillo-desktop"), "old desktop") << c.name;
        EXPECT_EQ(installation_.read("old-only.txt"), "gone after an update") << c.name;
        EXPECT_EQ(installation_.siblings(), siblings) << c.name;
        // This copy goes on: its queue moves again.
        EXPECT_EQ(manager_->max_active.load(), 3u) << c.name;
    }
}

// The script writes each argument in brackets to seen, then writes "R" to descriptor 3. That write
// is what the failing script lacks, and here the check ends in leave.
TEST_F(Restart, TheNewProgramStartsWithoutTheLinksOfThisStartAndThisCopyLeaves) {
    start();
    open_ok();
    const fs::path seen = sandbox_ / "arguments";
    publish("0.20.0",
            make_tar(new_program({}, "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done > '" +
                                         seen.string() + "'\nprintf R >&3\n")));
    write_manifest();
    const auto siblings = installation_.siblings();
    auto restarting = config();
    // "[--background]\n" in seen shows that only these configured arguments reach the new program,
    // and none of this process's own.
    restarting.restart_arguments = {"--background"};

    // No answer: the program is restarting.
    EXPECT_EQ(check(restarting), Answer(std::nullopt));
    // A successful start takes the path step aside, then leave. Take back is never called.
    EXPECT_EQ(steps_, (std::vector<std::string>{"step aside", "leave"}));
    EXPECT_EQ(read_text(seen), "[--background]\n");
    EXPECT_EQ(installation_.read("extension/manifest.json"), "{\"new\": true}");
    // The previous folder went once the new program had started.
    EXPECT_EQ(installation_.siblings(), siblings);
}

TEST_F(Feed, FailuresOfTheFeedAndThePackage) {
    // /moved.json redirects to a plain http address, which the updater must refuse.
    start(
        {.redirects = {{"/moved.json", "http://127.0.0.1:9/updates/latest.json"}}, .headers = {}});
    auto tampered = make_tar(new_program());
    // The signature of the unchanged package, taken from the manifest that publish builds.
    const auto signature = [&] {
        publish("0.20.0", tampered);
        return manifest_["platforms"]["linux-x86_64"]["signature"].get<std::string>();
    }();
    struct Case {
        std::string name;
        std::vector<std::uint8_t> package;
        bool keep_signature = false;  // the signature of `tampered` before its change
        std::string version = "0.20.0";
        std::string error;
    };
    auto flipped = tampered;
    // XOR with 0x10 flips one bit of the middle byte, so the kept signature no longer matches.
    flipped[flipped.size() / 2] ^= 0x10;
    const std::vector<Case> cases = {
        {"flipped byte", flipped, true, "0.20.0", "the signature does not match the package"},
        {"over the cap", std::vector<std::uint8_t>(3 << 20, 0x42), false, "0.20.0",
         "the update package is 3145728 bytes, more than the limit of 1048576 bytes"},
    };
    for (const Case& c : cases) {
        // publish signs c.package afresh. keep_signature then puts back the signature of the
        // unchanged package.
        publish(c.version, c.package);
        if (c.keep_signature) {
            manifest_["platforms"]["linux-x86_64"]["signature"] = signature;
        }
        write_manifest();
        auto up = updater();
        auto checked = up->check({});
        ASSERT_TRUE(checked && checked->has_value()) << c.name;
        auto downloaded = up->download(**checked, {});
        ASSERT_FALSE(downloaded) << c.name;
        EXPECT_EQ(downloaded.error(), c.error) << c.name;
    }

    // Feed answers that are no update at all.
    publish("0.20.0", tampered);
    // With the linux entry removed and only an empty windows entry left, this platform has no
    // package.
    manifest_["platforms"].erase("linux-x86_64");
    manifest_["platforms"]["windows-x86_64"] = Json::object();
    write_manifest();
    auto checked = updater()->check({});
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), "the update manifest offers no package for linux-x86_64");

    auto config_404 = config();
    config_404.endpoint = caddy_->url("/updates/missing.json");
    // This config is otherwise valid, so the updater is built and only the 404 remains.
    checked = (*create_linux_updater(config_404))->check({});
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), "the update feed answered with HTTP status 404");

    auto moved = config();
    moved.endpoint = caddy_->url("/moved.json");
    checked = (*create_linux_updater(moved))->check({});
    ASSERT_FALSE(checked);
    // A substring search is used because the refusal may be wrapped in more text.
    EXPECT_NE(checked.error().find("a redirect to a non-https address is refused"),
              std::string::npos)
        << checked.error();
}

// A feed whose manifest or package trickles in, a few bytes a second, never trips the read
// timeout; their deadlines end the check all the same, with status "error", and the next check
// runs again.
TEST_F(Feed, ASlowDripEndsTheCheckAtItsDeadlineAndTheNextCheckRuns) {
    test::LoopbackServer drip;
    start({.redirects = {}, .headers = {}, .proxies = {{"/slow/*", drip.origin()}}});
    open_ok();
    const auto package = make_tar(new_program());
    publish("0.20.0", package);
    // Only the package address is slow here. In the "package" case the manifest comes fast from
    // /updates/latest.json. In the "manifest" case the endpoint itself trickles.
    manifest_["platforms"]["linux-x86_64"]["url"] = caddy_->url("/slow/quillo.tar.gz");
    write_manifest();
    drip.serve("/slow/latest.json", {.rate_limit = 20, .content = manifest_.dump()});
    drip.serve("/slow/quillo.tar.gz",
               {.rate_limit = 20, .content = std::string(package.begin(), package.end())});

    struct Case {
        std::string name;
        std::string endpoint;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"manifest", "/slow/latest.json", "Could not check for updates: operation timed out"},
        {"package", "/updates/latest.json", "Update download failed: operation timed out"},
    };
    for (const Case& c : cases) {
        auto slow = config();
        slow.endpoint = caddy_->url(c.endpoint);
        // Both deadlines are 1 s. The 10 s bound below shows that the check ends near its deadline
        // instead of waiting for the whole trickle.
        slow.manifest_deadline = std::chrono::seconds(1);
        slow.package_deadline = std::chrono::seconds(1);
        RecordingSink sink;
        UpdateChecks checks(linux_updater_factory(slow), sink, manager_, clock_);
        // The second round on the same UpdateChecks shows that a timed-out check leaves it able to
        // run again.
        for (int round = 0; round < 2; ++round) {
            const auto began = std::chrono::steady_clock::now();
            const UpdateOutcome outcome = checks.run_update_check();
            EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10)) << c.name;
            EXPECT_EQ(outcome.kind, UpdateOutcome::Kind::Failure) << c.name;
            // rfind(text, 0) == 0 tests that outcome.text begins with c.text.
            EXPECT_EQ(outcome.text.rfind(c.text, 0), 0u) << c.name << ": " << outcome.text;
            const auto events = sink.events();
            ASSERT_FALSE(events.empty()) << c.name;
            EXPECT_EQ(events.back().second["state"], "error") << c.name;
        }
    }
    EXPECT_EQ(installation_.read("quillo-desktop"), "old desktop");
}

TEST_F(Feed, AnArchiveThatClimbsOutInstallsNothing) {
    start();
    // The entry ../../escaped names a path above the program folder. Both the sandbox and the
    // folder's parent are checked afterwards for a stray file.
    publish("0.20.0", make_tar(new_program({file("../../escaped", "x")})));
    write_manifest();
    auto up = updater();
    auto checked = up->check({});
    ASSERT_TRUE(checked && checked->has_value());
    auto downloaded = up->download(**checked, {});
    ASSERT_TRUE(downloaded) << downloaded.error();
    const ino_t before = installation_.inode();
    auto installed = up->install(*downloaded);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(),
              "the update package holds a name outside the program folder: ../../escaped");
    EXPECT_EQ(installation_.inode(), before);
    EXPECT_EQ(installation_.read("quillo-desktop"), "old desktop");
    EXPECT_FALSE(fs::exists(sandbox_ / "escaped"));
    EXPECT_FALSE(fs::exists(installation_.folder().parent_path() / "escaped"));
}

// The endpoint is checked before the key. The http address is reported even though "RWQ" is also
// rejected, and the key error shows only once the endpoint is https.
TEST(FeedSetup, RefusesAConfigurationItCannotTrust) {
    LinuxUpdaterConfig config;
    config.public_key = "RWQ";
    config.endpoint = "http://updates.invalid/updates/latest.json";
    auto made = create_linux_updater(config);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "the update feed's address is not an https address");
    config.endpoint = "https://updates.invalid/updates/latest.json";
    made = create_linux_updater(config);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "the update key is not a minisign public key");
}

// A body without a length is cut off as soon as it passes the limit, not read to its end.
TEST(CappedBody, StopsReadingABodyOfUnknownLengthAtTheLimit) {
    test::LoopbackServer server;
    // A 64 MiB body sent with no declared length.
    server.serve("/big", {.size = 64 << 20, .known_length = false});
    auto client = net::HttpClient::create({});
    ASSERT_TRUE(client);
    auto url = net::Url::parse(server.url("/big"));
    ASSERT_TRUE(url);
    auto response = (*client)->send({.url = *url, .headers = {}, .response_timeout = {}}, {});
    ASSERT_TRUE(response);
    std::uint64_t kept = 0;
    // The cap is 1 << 20. The callback counts every byte it is handed, so kept at or under the cap
    // shows that nothing past the limit was delivered.
    auto read = read_capped_body(*response, 1 << 20, "the update package",
                                 [&](std::string_view b) { kept += b.size(); }, {});
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "the update package is larger than the limit of 1048576 bytes");
    EXPECT_LE(kept, 1u << 20);
    // Dropping the response ends the transfer. The server counting an abort shows that the body
    // was not read to its end.
    response = std::unexpected(net::HttpError{});
    EXPECT_TRUE(test::wait_for([&] { return server.aborted_count() >= 1; }));
}

}  // namespace
}  // namespace quillo::desktop::updates
