// Result of an engine operation: a value with warning texts, or an error text.
// Engine code never throws for refused input; it returns Err{...} instead.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace corlith {

// A broken internal invariant. The bindings turn it into the extension's fault
// exception; it is never used for input a caller could have sent.
class Fault : public std::runtime_error {
public:
    explicit Fault(const std::string& what) : std::runtime_error(what) {}
};

[[noreturn]] inline void fault(const std::string& what) { throw Fault(what); }

#define CORLITH_ENSURE(cond, msg)                                   \
    do {                                                            \
        if (!(cond)) ::corlith::fault(msg);                         \
    } while (0)

// The error half of a Result; converts into any Result<T>.
struct Err {
    std::string message;
};

struct Unit {};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
    Result(T value, std::vector<std::string> warnings)
        : value_(std::move(value)), warnings_(std::move(warnings)) {}
    Result(Err e) : error_(std::move(e.message)) {}  // NOLINT

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }

    T& value() & {
        if (!value_) fault("Result::value on an error: " + error_);
        return *value_;
    }
    const T& value() const& {
        if (!value_) fault("Result::value on an error: " + error_);
        return *value_;
    }
    T&& value() && {
        if (!value_) fault("Result::value on an error: " + error_);
        return std::move(*value_);
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const std::string& error() const { return error_; }
    std::vector<std::string>& warnings() { return warnings_; }
    const std::vector<std::string>& warnings() const { return warnings_; }
    void warn(std::string w) { warnings_.push_back(std::move(w)); }

private:
    std::optional<T> value_;
    std::string error_;
    std::vector<std::string> warnings_;
};

using Status = Result<Unit>;
inline Status ok_status() { return Status(Unit{}); }

}  // namespace corlith
