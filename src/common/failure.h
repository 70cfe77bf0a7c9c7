// Failures as values: an operation gives back success or a failure with its description text.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

struct Failure {
    std::string text;
};

/// Success (empty) or a failure: `if (auto failure = act()) report(failure->text);`
using Status = std::optional<Failure>;

/// A value, or a failure with its description text.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Failure failure) : v_(std::move(failure)) {}

    bool ok() const { return v_.index() == 0; }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    const std::string& failure() const { return std::get<1>(v_).text; }

private:
    std::variant<T, Failure> v_;
};
