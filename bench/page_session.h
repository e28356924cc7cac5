#pragma once
// The main window's page of the test build (quillo-desktop-automated), reached from a
// benchmark through WebKit's WebDriver: WebKitWebDriver is pointed at the remote inspector that
// the program opens on a loopback port (WEBKIT_INSPECTOR_SERVER), and its session's browsing
// context is the main window. The benchmark runs scripts there, to put a probe into the page
// and to read it afterwards; nothing else goes through the session while the program is
// measured, so the session costs the page nothing in between.

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/desktop_run.h"

namespace quillo::bench::desktop {

// A loopback port that was free a moment ago.
inline int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        fail("no free port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

// The test build beside the benchmarks' folder.
inline fs::path built_automated_program() {
    const fs::path program = fs::canonical("/proc/self/exe").parent_path().parent_path() /
                             "desktop-automated" / "quillo-desktop";
    if (!fs::exists(program)) {
        fail("no " + program.string());
    }
    return program;
}

class PageSession {
  public:
    // WebKitWebDriver, its log in `log`, for the program that listens on `inspector_port`.
    PageSession(int inspector_port, const fs::path& log)
        : port_(free_port()), client_("127.0.0.1", port_) {
        const std::vector<std::string> argv = {
            "WebKitWebDriver", "--port=" + std::to_string(port_),
            "--target=127.0.0.1:" + std::to_string(inspector_port), "--replace-on-new-session"};
        const auto started = quillo::test::start_logged(argv, {.log = log, .no_input = true});
        if (!started) {
            fail("WebKitWebDriver");
        }
        driver_ = *started;
        client_.set_read_timeout(std::chrono::seconds(60));
    }
    ~PageSession() {
        if (driver_ > 0) {
            ::kill(driver_, SIGTERM);
            ::waitpid(driver_, nullptr, 0);
        }
    }
    PageSession(const PageSession&) = delete;
    PageSession& operator=(const PageSession&) = delete;

    // Opens the session once the program's inspector listens (a moment after its start);
    // false when `budget` passed first.
    bool open(std::chrono::seconds budget) {
        const auto until = Clock::now() + budget;
        const nlohmann::json request = {
            {"capabilities",
             {{"alwaysMatch", {{"webkitgtk:browserOptions", nlohmann::json::object()}}}}}};
        while (Clock::now() < until) {
            if (auto answer = post("/session", request)) {
                if (answer->contains("value") && (*answer)["value"].contains("sessionId")) {
                    session_ = (*answer)["value"]["sessionId"].get<std::string>();
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }

    // The value of `script` (a function body) run in the main window's page; none on failure.
    std::optional<nlohmann::json> run(const std::string& script) {
        const auto answer = post("/session/" + session_ + "/execute/sync",
                                 {{"script", script}, {"args", nlohmann::json::array()}});
        if (!answer || !answer->contains("value") ||
            ((*answer)["value"].is_object() && (*answer)["value"].contains("error"))) {
            return std::nullopt;
        }
        return (*answer)["value"];
    }

    // Runs `script` until it gives true or `budget` passes.
    bool wait_until(const std::string& script, std::chrono::seconds budget) {
        const auto until = Clock::now() + budget;
        while (Clock::now() < until) {
            if (const auto value = run(script); value && *value == true) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

  private:
    std::optional<nlohmann::json> post(const std::string& path, const nlohmann::json& body) {
        const auto result = client_.Post(path, body.dump(), "application/json");
        if (!result) {
            return std::nullopt;
        }
        auto parsed = nlohmann::json::parse(result->body, nullptr, false);
        if (parsed.is_discarded()) {
            return std::nullopt;
        }
        return parsed;
    }

    int port_;
    httplib::Client client_;
    pid_t driver_ = -1;
    std::string session_;
};

// What the frame probe below measures: the page's animation frames, each one painted (a dot of
// two pixels in the corner changes colour every frame, so every frame is drawn by the web
// process and shown by the program), and the gaps between them.
struct FrameReport {
    long frames = 0;
    double elapsed_ms = 0;
    double longest_ms = 0;
    // Those over 200 ms, in order: when each began (from the probe's start) and its length.
    std::vector<std::pair<double, double>> gaps_ms;
};

// Started in the page: every animation frame is timed and changes the dot.
inline constexpr const char* frame_probe_start = R"(
const probe = { frames: 0, start: performance.now(), last: performance.now(), longest: 0, gaps: [], on: true };
const dot = document.createElement('div');
dot.style.cssText = 'position:fixed;left:0;top:0;width:2px;height:2px;z-index:2147483647;pointer-events:none;background:#000';
document.body.append(dot);
const step = (now) => {
  if (!probe.on) return;
  probe.longest = Math.max(probe.longest, now - probe.last);
  if (now - probe.last > 200) probe.gaps.push([probe.last - probe.start, now - probe.last]);
  probe.last = now;
  probe.frames += 1;
  dot.style.background = probe.frames % 2 ? '#fff' : '#000';
  requestAnimationFrame(step);
};
requestAnimationFrame(step);
window.__benchFrames = probe;
return true;)";

// Ends the probe; counts a gap still open at its end too.
inline constexpr const char* frame_probe_read = R"(
const probe = window.__benchFrames;
probe.on = false;
const now = performance.now();
probe.longest = Math.max(probe.longest, now - probe.last);
if (now - probe.last > 200) probe.gaps.push([probe.last - probe.start, now - probe.last]);
return { frames: probe.frames, elapsed: now - probe.start, longest: probe.longest, gaps: probe.gaps };)";

inline std::optional<FrameReport> read_frames(PageSession& page) {
    const auto value = page.run(frame_probe_read);
    if (!value || !value->is_object()) {
        return std::nullopt;
    }
    FrameReport report;
    report.frames = (*value)["frames"].get<long>();
    report.elapsed_ms = (*value)["elapsed"].get<double>();
    report.longest_ms = (*value)["longest"].get<double>();
    for (const auto& gap : (*value)["gaps"]) {
        report.gaps_ms.emplace_back(gap[0].get<double>(), gap[1].get<double>());
    }
    return report;
}

}  // namespace quillo::bench::desktop
