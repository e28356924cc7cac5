#include "desktop/media/video_errors.h"

#include <algorithm>
#include <array>

#include "base/utf8.h"

namespace quillo::desktop::media {

namespace {

constexpr std::string_view drm_message = "This video is DRM-protected and can't be downloaded.";
constexpr std::string_view sign_in_with_cookies_message =
    "The site refused this download even with your browser sign-in. Make sure you can play it "
    "in your browser.";
constexpr std::string_view sign_in_message =
    "This site needs your sign-in. Open the video in your browser, right-click the page and "
    "choose \"Download video with Brastow Downloader\" (the extension's \"Send site sign-in\" "
    "must be on).";
constexpr std::string_view unsupported_message = "No video was found at this link.";

constexpr std::array<std::string_view, 7> sign_in_texts = {
    "sign in", "log in", "logged-in", "login", "cookies", "private", "not a bot"};
constexpr std::array<std::string_view, 5> transient_texts = {
    "timed out", "Connection", "HTTP Error 5", "Temporary failure", "IncompleteRead"};

constexpr std::string_view error_tag = "ERROR:";

// What the tool adds for its own developers rather than for the user: its request to report
// the fault with the advice to update ("; please report this issue on ... yt-dlp -U", the first
// letter in upper case after a full stop), the Python form of the error that caused the fault,
// and a Python traceback. Everything from the first of them on is left out.
constexpr std::array<std::string_view, 5> tool_notes = {
    "please report this issue on", "Please report this issue on",
    "Confirm you are on the latest version", " (caused by ", "Traceback (most recent call last)"};

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// Lower case for the searches below. Their words are plain ASCII, and the only character
// outside ASCII whose full lower case is an ASCII letter that could complete one of them is
// the Kelvin sign (its lower case is "k"); the dotted capital I lowers to "i" followed by a
// combining dot, which no word here can match. So ASCII lowering plus that one sign finds
// exactly what full Unicode lowering would.
std::string lower_for_search(std::string_view text) {
    constexpr std::string_view kelvin = "\u212A";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.substr(i, kelvin.size()) == kelvin) {
            out.push_back('k');
            i += kelvin.size() - 1;
            continue;
        }
        const char c = text[i];
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return out;
}

std::string_view trim(std::string_view text) {
    return base::is_valid_utf8(text) ? base::trim_white_space(text) : text;
}

// The subject without the tool's notes, and without the separators and spaces that led to them.
std::string_view without_tool_notes(std::string_view subject) {
    std::size_t cut = subject.size();
    for (std::string_view note : tool_notes) {
        cut = std::min(cut, subject.find(note));
    }
    if (cut == subject.size()) {
        return subject;
    }
    subject = subject.substr(0, cut);
    while (!subject.empty() && std::string_view("; ,\t\r\n").find(subject.back()) !=
                                   std::string_view::npos) {
        subject.remove_suffix(1);
    }
    return subject;
}

std::string_view subject_of(std::string_view text) {
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (contains(line, error_tag)) {
            return line;
        }
        if (end == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(end + 1);
    }
    return trim(text);
}

// The tool's sentence: without "ERROR:", the extractor's "[site] id:" in front and what
// stands before the first ": " after it.
std::string_view cleaned(std::string_view subject) {
    while (subject.starts_with(error_tag)) {
        subject.remove_prefix(error_tag.size());
    }
    subject = trim(subject);
    std::size_t cut = subject.find("]: ");
    std::size_t width = 3;
    if (cut == std::string_view::npos) {
        cut = subject.find("] ");
        width = 2;
    }
    if (cut == std::string_view::npos) {
        return subject;
    }
    subject.remove_prefix(cut + width);
    if (const std::size_t colon = subject.find(": "); colon != std::string_view::npos) {
        subject.remove_prefix(colon + 2);
    }
    return subject;
}

}  // namespace

std::string explain_video_error(std::string_view text, bool cookies_used) {
    // The notes go first: a traceback names the tool's source files (its cookies module among
    // them), which must not read as the site asking for a sign-in.
    const std::string_view subject = without_tool_notes(subject_of(text));
    const std::string lower = lower_for_search(subject);
    if (contains(lower, "drm")) {
        return std::string(drm_message);
    }
    for (std::string_view sign_in : sign_in_texts) {
        if (contains(lower, sign_in)) {
            return std::string(cookies_used ? sign_in_with_cookies_message : sign_in_message);
        }
    }
    if (contains(lower, "unsupported url")) {
        return std::string(unsupported_message);
    }
    const std::string_view sentence = cleaned(subject);
    return std::string(sentence.empty() ? video_fallback_message : sentence);
}

bool is_transient_video_error(std::string_view error_line) {
    for (std::string_view transient : transient_texts) {
        if (contains(error_line, transient)) {
            return true;
        }
    }
    return false;
}

ErrorLineCollector::ErrorLineCollector()
    : lines_([this](std::string_view line) {
          if (contains(line, error_tag)) {
              kept_.assign(line);
          }
      }) {}

std::string ErrorLineCollector::finish() {
    lines_.finish();
    return kept_;
}

std::string collect_error_line(std::string_view stderr_bytes) {
    ErrorLineCollector collector;
    collector.feed(stderr_bytes);
    return collector.finish();
}

}  // namespace quillo::desktop::media
