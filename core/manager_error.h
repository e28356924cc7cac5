#pragma once
// The manager's one error type. Each variant says what the caller must do, and owns its fixed
// text (manager_error_text): the command layer and the browser bridge show it, and a download
// whose start fails stores it as the reason.

#include <expected>
#include <string>
#include <type_traits>
#include <variant>

#include "base/uuid.h"
#include "engine/error.h"
#include "store/store_error.h"

namespace quillo::core {

struct ManagerError {
    struct Store {
        store::StoreError error;
        friend bool operator==(const Store&, const Store&) = default;
    };
    struct Engine {
        engine::DownloadError error;
        friend bool operator==(const Engine&, const Engine&) = default;
    };
    struct NotFound {
        base::Uuid id;
        friend bool operator==(const NotFound&, const NotFound&) = default;
    };
    struct Running {
        friend bool operator==(const Running&, const Running&) = default;
    };
    struct Completed {
        friend bool operator==(const Completed&, const Completed&) = default;
    };
    struct NotResumable {
        friend bool operator==(const NotResumable&, const NotResumable&) = default;
    };
    struct Invalid {
        std::string message;
        friend bool operator==(const Invalid&, const Invalid&) = default;
    };
    // Carries the operating system's text of the failed deletion.
    struct Delete {
        std::string message;
        friend bool operator==(const Delete&, const Delete&) = default;
    };

    using Variant =
        std::variant<Store, Engine, NotFound, Running, Completed, NotResumable, Invalid, Delete>;

    template <class T>
    requires std::is_constructible_v<Variant, T&&> &&
        (!std::is_same_v<std::remove_cvref_t<T>, ManagerError>)ManagerError(T&& v)
        : value(std::forward<T>(v)) {}
    // The conversions at the boundaries below the manager.
    ManagerError(store::StoreError error) : value(Store{std::move(error)}) {}
    ManagerError(engine::DownloadError error) : value(Engine{std::move(error)}) {}

    template <class T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&value);
    }

    Variant value;
    friend bool operator==(const ManagerError&, const ManagerError&) = default;
};

// A store result as the manager's (Store carries the store's error).
template <class T>
[[nodiscard]] std::expected<T, ManagerError> from_store(
    std::expected<T, store::StoreError> result) {
    if (!result) {
        return std::unexpected(ManagerError(std::move(result.error())));
    }
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

// The wrapped error's own text for Store and Engine; the fixed texts for the others.
[[nodiscard]] std::string manager_error_text(const ManagerError& error);

}  // namespace quillo::core
