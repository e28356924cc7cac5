/*
 * Encodes and decodes the bridge Request variant as JSON. Decoding accepts an object with a "type"
 * tag and named members, or an array whose first element is the tag followed by the fields in
 * order. Both forms are checked against the table from variants(), converted per FieldType, and
 * assembled by build, whose case numbers follow the table's order. Encoding always writes the
 * object form, tag first, with every field present and null for absent optionals. Error messages
 * use one fixed wording, such as "unknown field", "missing field" and "invalid length".
 */
#include "bridge/request.h"

#include <array>
#include <limits>

#include "bridge/json_scanner.h"

namespace quillo::bridge {
namespace {

using detail::JsonNumber;
using detail::JsonScanner;
using detail::JsonValue;

template <class T>
using Result = std::expected<T, DecodeError>;

// The type decides both the check in convert and the FieldValue alternative that build later reads
// with std::get, so a table entry that disagrees with build would throw std::bad_variant_access.
enum class FieldType { U32, Text, OptionalText, TextList, Source };

struct FieldSpec {
    std::string_view name;
    FieldType type;
};

// `tag` is the wire value; `type_name` only appears in the array-form length error; `fields` gives
// both the member names and the array positions.
struct VariantSpec {
    std::string_view tag;
    std::string_view type_name;
    std::vector<FieldSpec> fields;
};

// In declaration order, which is also the order of the variant's index in Request.
const std::array<VariantSpec, 6>& variants() {
    // The array size must equal the number of variants, and each entry's position is the case
    // number build switches on.
    static const std::array<VariantSpec, 6> specs = {{
        {"ping", "Ping", {{"v", FieldType::U32}}},
        {"show", "Show", {{"v", FieldType::U32}}},
        {"status", "Status", {{"v", FieldType::U32}, {"id", FieldType::Text}}},
        {"video",
         "Video",
         {{"v", FieldType::U32},
          {"requestId", FieldType::Text},
          {"url", FieldType::Text},
          {"cookies", FieldType::OptionalText}}},
        {"add",
         "Add",
         {{"v", FieldType::U32},
          {"requestId", FieldType::Text},
          {"idempotencyKey", FieldType::Text},
          {"url", FieldType::Text},
          {"filename", FieldType::OptionalText},
          {"referrer", FieldType::OptionalText},
          {"cookies", FieldType::OptionalText},
          {"userAgent", FieldType::OptionalText},
          {"source", FieldType::Source}}},
        {"add_batch",
         "AddBatch",
         {{"v", FieldType::U32},
          {"requestId", FieldType::Text},
          {"idempotencyKey", FieldType::Text},
          {"urls", FieldType::TextList},
          {"referrer", FieldType::OptionalText}}},
    }};
    return specs;
}

// A name's index is cast to AddSource in convert_source and used as a subscript in wire_name, so
// this order must match the enumerators' order.
constexpr std::array<std::string_view, 3> source_names = {"context_menu", "selection", "capture"};

DecodeError plain(std::string message) {
    return DecodeError{std::move(message)};
}

DecodeError invalid_type(const JsonValue& found, std::string_view expected) {
    return plain("invalid type: " + detail::describe(found) + ", expected " +
                 std::string(expected));
}

std::string unknown_variant(std::string_view found, const std::vector<std::string_view>& names) {
    return "unknown variant `" + std::string(found) + "`, expected " +
           detail::expected_one_of(names);
}

using FieldValue = std::variant<std::uint32_t, std::string, std::optional<std::string>,
                                std::vector<std::string>, AddSource>;

// Accepts a source as a bare string, "capture", or as a one-key map whose value is null or {},
// such as {"capture":null}; a map with zero or two keys, or {"capture":1}, is rejected.
Result<AddSource> convert_source(const JsonValue& value) {
    static const std::vector<std::string_view> names(source_names.begin(), source_names.end());
    const std::string* name = nullptr;
    const JsonValue* unit = nullptr;
    if (value.kind == JsonValue::Kind::String) {
        name = &value.string;
    } else if (value.kind == JsonValue::Kind::Object) {
        if (value.members.size() != 1) {
            return std::unexpected(plain("invalid value: map, expected map with a single key"));
        }
        name = &value.members[0].first;
        unit = &value.members[0].second;
    } else {
        return std::unexpected(invalid_type(value, "string or map"));
    }
    std::size_t index = 0;
    // Unknown names fail before the unit value is looked at, so {"bogus":1} reports the unknown
    // variant, not the value.
    while (index < source_names.size() && source_names[index] != *name) {
        ++index;
    }
    if (index == source_names.size()) {
        return std::unexpected(plain(unknown_variant(*name, names)));
    }
    if (unit != nullptr && unit->kind != JsonValue::Kind::Null &&
        !(unit->kind == JsonValue::Kind::Object && unit->members.empty())) {
        return std::unexpected(invalid_type(*unit, "unit"));
    }
    return static_cast<AddSource>(index);
}

Result<FieldValue> convert(const JsonValue& value, FieldType type) {
    switch (type) {
        case FieldType::U32:
            // Floats and non-numbers are an invalid type; an integer that is not Unsigned or is
            // above 4294967295, for example 4294967296, is an invalid value.
            if (value.kind == JsonValue::Kind::Number &&
                value.number.kind != JsonNumber::Kind::Float) {
                if (value.number.kind == JsonNumber::Kind::Unsigned &&
                    value.number.u <= std::numeric_limits<std::uint32_t>::max()) {
                    return static_cast<std::uint32_t>(value.number.u);
                }
                return std::unexpected(
                    plain("invalid value: " + detail::describe(value) + ", expected u32"));
            }
            return std::unexpected(invalid_type(value, "u32"));
        case FieldType::Text:
            if (value.kind == JsonValue::Kind::String) {
                return value.string;
            }
            return std::unexpected(invalid_type(value, "a string"));
        case FieldType::OptionalText:
            // null gives an empty optional; a member that is missing altogether is filled the same
            // way in match_members.
            if (value.kind == JsonValue::Kind::Null) {
                return std::optional<std::string>();
            }
            if (value.kind == JsonValue::Kind::String) {
                return std::optional<std::string>(value.string);
            }
            return std::unexpected(invalid_type(value, "a string"));
        case FieldType::TextList: {
            if (value.kind != JsonValue::Kind::Array) {
                return std::unexpected(invalid_type(value, "a sequence"));
            }
            std::vector<std::string> list;
            list.reserve(value.items.size());
            // The first non-string item fails the whole list with that item's type.
            for (const auto& item : value.items) {
                if (item.kind != JsonValue::Kind::String) {
                    return std::unexpected(invalid_type(item, "a string"));
                }
                list.push_back(item.string);
            }
            return list;
        }
        // Source leaves the switch so it can reach convert_source below.
        case FieldType::Source:
            break;
    }
    auto source = convert_source(value);
    if (!source) {
        return std::unexpected(source.error());
    }
    return *source;
}

// The members of the chosen variant, converted, in declaration order.
using Fields = std::vector<FieldValue>;

Result<Fields> match_members(const VariantSpec& spec,
                             const std::vector<std::pair<std::string, JsonValue>>& members) {
    // Slots are indexed by table position, so JSON members may come in any order, and a filled
    // slot detects a duplicate.
    std::vector<std::optional<FieldValue>> slots(spec.fields.size());
    for (const auto& [key, value] : members) {
        std::size_t index = 0;
        while (index < spec.fields.size() && spec.fields[index].name != key) {
            ++index;
        }
        // The unknown-field message lists every field name of the chosen variant.
        if (index == spec.fields.size()) {
            std::vector<std::string_view> names;
            for (const auto& field : spec.fields) {
                names.push_back(field.name);
            }
            return std::unexpected(
                plain("unknown field `" + key + "`, expected " + detail::expected_one_of(names)));
        }
        if (slots[index]) {
            return std::unexpected(plain("duplicate field `" + key + "`"));
        }
        // Members are converted in the order they appear, so the first bad member's error is the
        // one returned.
        auto converted = convert(value, spec.fields[index].type);
        if (!converted) {
            return std::unexpected(converted.error());
        }
        slots[index] = std::move(*converted);
    }
    Fields fields;
    // Only OptionalText may be left out; any other missing field fails, for example
    // {"type":"status","v":1} gives "missing field `id`".
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
        if (slots[i]) {
            fields.push_back(std::move(*slots[i]));
        } else if (spec.fields[i].type == FieldType::OptionalText) {
            fields.emplace_back(std::optional<std::string>());
        } else {
            return std::unexpected(
                plain("missing field `" + std::string(spec.fields[i].name) + "`"));
        }
    }
    return fields;
}

// elements(1) is "1 element" and elements(3) is "3 elements".
std::string elements(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " element" : " elements");
}

// The items exclude the tag. For status, [1] fails at i = 1 with "invalid length 1, expected
// struct variant Request::Status with 2 elements". For ping, [1,2] converts v first and then fails
// with "invalid length 2, expected 1 element in sequence".
Result<Fields> match_elements(const VariantSpec& spec, const std::vector<JsonValue>& items) {
    Fields fields;
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
        if (i >= items.size()) {
            return std::unexpected(
                plain("invalid length " + std::to_string(items.size()) +
                      ", expected struct variant Request::" + std::string(spec.type_name) +
                      " with " + elements(spec.fields.size())));
        }
        auto converted = convert(items[i], spec.fields[i].type);
        if (!converted) {
            return std::unexpected(converted.error());
        }
        fields.push_back(std::move(*converted));
    }
    if (items.size() > spec.fields.size()) {
        return std::unexpected(plain("invalid length " + std::to_string(items.size()) +
                                     ", expected " + elements(spec.fields.size()) +
                                     " in sequence"));
    }
    return fields;
}

// `variant` is a table index returned by read_tag, so it lies from 0 to 5 and default handles 5;
// strings and lists are moved out, leaving `f` emptied.
Request build(std::size_t variant, Fields& f) {
    auto u32 = [&](std::size_t i) { return std::get<std::uint32_t>(f[i]); };
    auto text = [&](std::size_t i) { return std::move(std::get<std::string>(f[i])); };
    auto optional = [&](std::size_t i) {
        return std::move(std::get<std::optional<std::string>>(f[i]));
    };
    switch (variant) {
        case 0:
            return Ping{u32(0)};
        case 1:
            return Show{u32(0)};
        case 2:
            return Status{u32(0), text(1)};
        case 3:
            return Video{u32(0), text(1), text(2), optional(3)};
        case 4:
            return Add{u32(0),      text(1),     text(2),
                       text(3),     optional(4), optional(5),
                       optional(6), optional(7), std::get<AddSource>(f[8])};
        default:
            return AddBatch{u32(0), text(1), text(2),
                            std::move(std::get<std::vector<std::string>>(f[3])), optional(4)};
    }
}

// The tag's value: a string naming one of the variants, judged as soon as it is read.
Result<std::size_t> read_tag(JsonScanner& s) {
    // The error points at the reader's current position, and its list holds all six tags, since
    // the loop only finishes without returning when no tag matched.
    auto tag = s.read_string("variant identifier");
    if (!tag) {
        return std::unexpected(tag.error());
    }
    std::vector<std::string_view> tags;
    for (std::size_t i = 0; i < variants().size(); ++i) {
        if (variants()[i].tag == *tag) {
            return i;
        }
        tags.push_back(variants()[i].tag);
    }
    return std::unexpected(s.error_at_peek(unknown_variant(*tag, tags)));
}

// Scanning the object form: the tag is judged at once; every other member is held for the
// variant to judge once the object has been read whole.
Result<Request> read_tagged_object(JsonScanner& s) {
    std::optional<std::size_t> variant;
    std::vector<std::pair<std::string, JsonValue>> held;
    // "type" may come anywhere in the object; members before and after it are parsed into `held`
    // without knowing the variant yet.
    auto read = s.read_members([&](std::string& key) -> Result<void> {
        const bool is_tag = key == "type";
        // A second "type" is rejected before its colon is read; repeats of other keys are caught
        // later by match_members.
        if (is_tag && variant) {
            return std::unexpected(s.error_at_peek("duplicate field `type`"));
        }
        if (auto c = s.colon(); !c) {
            return c;
        }
        if (is_tag) {
            auto tag = read_tag(s);
            if (!tag) {
                return std::unexpected(tag.error());
            }
            variant = *tag;
            return {};
        }
        auto value = s.parse_value();
        if (!value) {
            return std::unexpected(value.error());
        }
        held.emplace_back(std::move(key), std::move(*value));
        return {};
    });
    if (!read) {
        return std::unexpected(read.error());
    }
    // The missing-tag check waits until the whole object has been read.
    if (!variant) {
        return std::unexpected(s.error_at_peek("missing field `type`"));
    }
    auto fields = match_members(variants()[*variant], held);
    if (!fields) {
        return std::unexpected(fields.error());
    }
    return build(*variant, *fields);
}

// The array form requires the tag as the first element; an empty array is closed and then reported
// as a missing `type`.
Result<Request> read_tagged_array(JsonScanner& s) {
    bool first = true;
    auto more = s.next_element(first);
    if (!more) {
        return std::unexpected(more.error());
    }
    if (!*more) {
        if (auto e = s.end_seq(); !e) {
            return std::unexpected(e.error());
        }
        return std::unexpected(s.error_at_peek("missing field `type`"));
    }
    auto variant = read_tag(s);
    if (!variant) {
        return std::unexpected(variant.error());
    }
    // All remaining elements are parsed before any is checked against the variant, so a syntax
    // error anywhere wins over a field error.
    std::vector<JsonValue> items;
    while (true) {
        more = s.next_element(first);
        if (!more) {
            return std::unexpected(more.error());
        }
        if (!*more) {
            break;
        }
        auto item = s.parse_value();
        if (!item) {
            return std::unexpected(item.error());
        }
        items.push_back(std::move(*item));
    }
    if (auto e = s.end_seq(); !e) {
        return std::unexpected(e.error());
    }
    auto fields = match_elements(variants()[*variant], items);
    if (!fields) {
        return std::unexpected(fields.error());
    }
    return build(*variant, *fields);
}

// Builds the object form in one string. The constructor writes the tag first, so every later key
// can safely begin with a comma. Example: Status{1,"a"} yields {"type":"status","v":1,"id":"a"}.
class Writer {
  public:
    explicit Writer(std::string_view tag) {
        out_.reserve(128);
        out_ += "{\"type\":";
        detail::append_json_string(out_, tag);
    }
    Writer& number(std::string_view key, std::uint32_t value) {
        this->key(key);
        out_ += std::to_string(value);
        return *this;
    }
    Writer& text(std::string_view key, std::string_view value) {
        this->key(key);
        detail::append_json_string(out_, value);
        return *this;
    }
    // An absent value is written as null rather than left out; both forms decode back to an empty
    // optional.
    Writer& optional_text(std::string_view key, const std::optional<std::string>& value) {
        if (!value) {
            this->key(key);
            out_ += "null";
            return *this;
        }
        return text(key, *value);
    }
    Writer& list(std::string_view key, const std::vector<std::string>& values) {
        this->key(key);
        out_ += '[';
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i > 0) {
                out_ += ',';
            }
            detail::append_json_string(out_, values[i]);
        }
        out_ += ']';
        return *this;
    }
    // Moves the buffer out, so each Writer is finished only once.
    std::string finish() {
        out_ += '}';
        return std::move(out_);
    }

  private:
    void key(std::string_view name) {
        out_ += ",\"";
        out_ += name;
        out_ += "\":";
    }
    std::string out_;
};

// Field order mirrors the variants() table. The source is written as its plain name, a form
// convert_source accepts.
struct SerializeVisitor {
    std::string operator()(const Ping& r) const { return Writer("ping").number("v", r.v).finish(); }
    std::string operator()(const Show& r) const { return Writer("show").number("v", r.v).finish(); }
    std::string operator()(const Status& r) const {
        return Writer("status").number("v", r.v).text("id", r.id).finish();
    }
    std::string operator()(const Video& r) const {
        return Writer("video")
            .number("v", r.v)
            .text("requestId", r.request_id)
            .text("url", r.url)
            .optional_text("cookies", r.cookies)
            .finish();
    }
    std::string operator()(const Add& r) const {
        return Writer("add")
            .number("v", r.v)
            .text("requestId", r.request_id)
            .text("idempotencyKey", r.idempotency_key)
            .text("url", r.url)
            .optional_text("filename", r.filename)
            .optional_text("referrer", r.referrer)
            .optional_text("cookies", r.cookies)
            .optional_text("userAgent", r.user_agent)
            .text("source", wire_name(r.source))
            .finish();
    }
    std::string operator()(const AddBatch& r) const {
        return Writer("add_batch")
            .number("v", r.v)
            .text("requestId", r.request_id)
            .text("idempotencyKey", r.idempotency_key)
            .list("urls", r.urls)
            .optional_text("referrer", r.referrer)
            .finish();
    }
};

}  // namespace

// The reverse of convert_source's index lookup.
std::string_view wire_name(AddSource source) {
    return source_names[static_cast<std::size_t>(source)];
}

// Hands both the object reader and the array reader to read_document, together with the text
// naming what was expected.
std::expected<Request, DecodeError> parse_request(std::string_view body) {
    return detail::read_document<Request>(body, "internally tagged enum Request",
                                          read_tagged_object, read_tagged_array);
}

// Always produces the object form.
std::string serialize_request(const Request& request) {
    return std::visit(SerializeVisitor{}, request);
}

}  // namespace quillo::bridge
