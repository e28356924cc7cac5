#pragma once
// Why a frame body could not be read as a bridge record: one line of text, which goes back to
// the sender as the message of an "invalid_message" or "bridge_error" reply.

#include <string>

namespace quillo::bridge {

struct DecodeError {
    std::string message;
    friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

}  // namespace quillo::bridge
