#pragma once
// Download ids: random version-4 UUIDs, written as 36-character lower-case hyphenated text.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillo::base {

class Uuid {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    constexpr Uuid() = default;
    explicit constexpr Uuid(const Bytes& bytes) : bytes_(bytes) {}

    // A new version-4 UUID from the kernel's random source (getrandom).
    static Uuid random_v4();

    // Accepts the 36-character hyphenated form in either case; nothing else.
    static std::optional<Uuid> parse(std::string_view text);

    // Lower-case, hyphenated, 36 characters.
    std::string to_string() const;

    const Bytes& bytes() const { return bytes_; }
    auto operator<=>(const Uuid&) const = default;

private:
    Bytes bytes_{};
};

// Fills the buffer from the kernel's random source; aborts when the kernel cannot deliver,
// since ids and keys made from anything weaker would be worse than no program.
void fill_random(void* buffer, std::size_t size);

}  // namespace quillo::base
