/*
 * Reads one object argument into an AddRequest or ScheduleDto, and parses priority names and
 * rate-limit text. record_argument first checks that the argument exists and is an object. A
 * RecordReader then reads members in a fixed order. It keeps only the first rejection and turns
 * every later read into a no-op, so each reader function finishes by returning that rejection if
 * one was kept. to_json writes a schedule back with the member names the reader expects.
 */
#include "desktop/commands/records.h"

#include <charconv>

#include "base/utf8.h"

namespace quillo::desktop::commands {

namespace {

// Reads the members of one record for one argument; the first failure is kept and every
// later read is skipped, so the rejection names the first member that is wrong.
class RecordReader {
  public:
    RecordReader(const ArgReader& args, std::string_view key, const Json& record)
        : args_(args), key_(key), record_(record) {}

    // Once a failure is kept this returns nullptr without looking, so later reads leave their
    // outputs untouched.
    const Json* required(std::string_view member) {
        if (failure_) {
            return nullptr;
        }
        const auto it = record_.find(member);
        if (it == record_.end()) {
            fail("missing field `" + std::string(member) + "`");
            return nullptr;
        }
        // The pointer points into record_, so it is valid only while the argument's Json lives.
        return &*it;
    }
    // Missing and null both give nullptr.
    const Json* optional(std::string_view member) {
        if (failure_) {
            return nullptr;
        }
        const auto it = record_.find(member);
        // A null member is treated like a missing one, so "filename": null leaves the output as
        // none.
        return it == record_.end() || it->is_null() ? nullptr : &*it;
    }

    void text(std::string_view member, std::string& out) {
        if (const Json* value = required(member)) {
            if (value->is_string()) {
                // On any failure the output keeps whatever value it already had.
                out = value->get<std::string>();
            } else {
                wrong(*value, member, "a string");
            }
        }
    }
    void optional_text(std::string_view member, std::optional<std::string>& out) {
        if (const Json* value = optional(member)) {
            if (value->is_string()) {
                out = value->get<std::string>();
            } else {
                wrong(*value, member, "a string or null");
            }
        }
    }
    void flag(std::string_view member, bool& out) {
        if (const Json* value = required(member)) {
            if (value->is_boolean()) {
                out = value->get<bool>();
            } else {
                wrong(*value, member, "true or false");
            }
        }
    }

    // The reason is type_mismatch's text followed by " for " and the name given. That name can be
    // an element such as days[3] as well as a member.
    void wrong(const Json& value, std::string_view where, std::string_view expected) {
        fail(type_mismatch(value, expected) + " for `" + std::string(where) + "`");
    }
    void fail(std::string reason) {
        // Only the first reason becomes the rejection; later calls change nothing.
        if (!failure_) {
            failure_ = args_.invalid_args(key_, reason);
        }
    }

    const std::optional<Rejection>& failure() const { return failure_; }

  private:
    const ArgReader& args_;
    std::string_view key_;
    const Json& record_;
    std::optional<Rejection> failure_;
};

// The argument itself: present and an object.
ArgResult<const Json*> record_argument(const ArgReader& args, std::string_view key,
                                       std::string_view expected) {
    // A missing argument's rejection is passed on as args.member gave it.
    auto value = args.member(key);
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    // Any value that is not an object, such as an array or a string, is rejected with the
    // expected-type text.
    if (!(*value)->is_object()) {
        return std::unexpected(args.invalid_args(key, type_mismatch(**value, expected)));
    }
    return *value;
}

}  // namespace

ArgResult<AddRequest> read_add_request(const ArgReader& args, std::string_view key) {
    auto argument = record_argument(args, key, "an add request object");
    if (!argument) {
        return std::unexpected(std::move(argument.error()));
    }
    RecordReader reader(args, key, **argument);
    AddRequest request;
    // urls is checked in three steps: that it is an array, then that every element is a string,
    // then it is copied whole. first_non_string gives the index of the first element that is not a
    // string.
    if (const Json* urls = reader.required("urls")) {
        if (!urls->is_array()) {
            reader.wrong(*urls, "urls", "a list of strings");
        } else if (auto bad = first_non_string(*urls)) {
            // For urls ["a", 5] the rejection names urls[1].
            reader.wrong((*urls)[*bad], "urls[" + std::to_string(*bad) + "]", "a string");
        } else {
            request.urls = urls->get<std::vector<std::string>>();
        }
    }
    // After a failure these reads do nothing, so the rejection names the earliest wrong member in
    // this order.
    reader.text("destDir", request.dest_dir);
    reader.optional_text("filename", request.filename);
    reader.optional_text("expectedSha256", request.expected_sha256);
    reader.text("priority", request.priority);
    reader.optional_text("rateLimit", request.rate_limit);
    reader.flag("startLater", request.start_later);
    if (reader.failure()) {
        return std::unexpected(*reader.failure());
    }
    return request;
}

ArgResult<ScheduleDto> read_schedule(const ArgReader& args, std::string_view key) {
    auto argument = record_argument(args, key, "a schedule object");
    if (!argument) {
        return std::unexpected(std::move(argument.error()));
    }
    RecordReader reader(args, key, **argument);
    ScheduleDto schedule;
    reader.flag("enabled", schedule.enabled);
    reader.text("start", schedule.start);
    reader.text("stop", schedule.stop);
    if (const Json* days = reader.required("days")) {
        if (!days->is_array()) {
            reader.wrong(*days, "days", "a list of 7 days");
        } else if (days->size() != schedule.days.size()) {
            reader.fail("invalid length " + std::to_string(days->size()) +
                        ", expected a list of 7 days for `days`");
        } else {
            // The loop stops at the first day that is not a boolean, so the rejection names that
            // index.
            for (std::size_t i = 0; i < schedule.days.size() && !reader.failure(); ++i) {
                const Json& day = (*days)[i];
                if (day.is_boolean()) {
                    schedule.days[i] = day.get<bool>();
                } else {
                    reader.wrong(day, "days[" + std::to_string(i) + "]", "true or false");
                }
            }
        }
    }
    if (reader.failure()) {
        return std::unexpected(*reader.failure());
    }
    return schedule;
}

Json to_json(const ScheduleDto& schedule) {
    Json days = Json::array();
    for (bool day : schedule.days) {
        days.push_back(day);
    }
    // The members are added with emplace_back in this order, and reserve(4) covers all four of
    // them.
    Json::object_t record;
    record.reserve(4);
    record.emplace_back("enabled", schedule.enabled);
    record.emplace_back("start", schedule.start);
    record.emplace_back("stop", schedule.stop);
    record.emplace_back("days", std::move(days));
    return Json(std::move(record));
}

// Matching is exact and case-sensitive: "Low" and " low" are both rejected.
std::expected<store::Priority, CommandError> parse_priority(std::string_view text) {
    if (text == "low") {
        return store::Priority::Low;
    }
    if (text == "normal") {
        return store::Priority::Normal;
    }
    if (text == "high") {
        return store::Priority::High;
    }
    return std::unexpected(invalid("priority must be low, normal or high"));
}

std::expected<std::optional<std::uint64_t>, CommandError> parse_rate_limit(
    const std::optional<std::string>& text) {
    // Every rejection below uses this one message.
    const auto refused = [] {
        return std::unexpected(invalid("limit must be a whole number of bytes per second"));
    };
    // No text means no limit.
    if (!text) {
        return std::nullopt;
    }
    // UTF-8 is checked before trimming, so the white-space trim only ever sees well-formed text.
    if (!base::is_valid_utf8(*text)) {
        return refused();
    }
    // Blank text trims to nothing and also means no limit.
    std::string_view digits = base::trim_white_space(*text);
    if (digits.empty()) {
        return std::nullopt;
    }
    // One leading plus is allowed: "+" alone is refused, and "++5" fails the digit check.
    if (digits.front() == '+') {
        digits.remove_prefix(1);
    }
    if (digits.empty()) {
        return refused();
    }
    // Only ASCII digits pass, so "-5", "1e3" and "5 0" are refused.
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return refused();
        }
    }
    std::uint64_t value = 0;
    // With only digits left, from_chars can fail only on overflow: "18446744073709551616" (2^64)
    // is out of range and is refused.
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) {
        return refused();
    }
    // Zero, including "000", means no limit rather than a limit of zero bytes per second.
    if (value == 0) {
        return std::nullopt;
    }
    return value;
}

}  // namespace quillo::desktop::commands
