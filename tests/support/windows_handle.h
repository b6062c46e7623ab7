// The owner of a Windows kernel handle, shared by the Windows test helpers and the fake tool.
#pragma once

#include <windows.h>

namespace test_support {

// Closes a kernel handle it owns.
struct Handle {
    HANDLE value = nullptr;
    Handle() = default;
    explicit Handle(HANDLE h) : value(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& other) noexcept : value(other.value) { other.value = nullptr; }
    Handle& operator=(Handle&& other) noexcept {
        reset();
        value = other.value;
        other.value = nullptr;
        return *this;
    }
    ~Handle() { reset(); }
    void reset() {
        if (value != nullptr && value != INVALID_HANDLE_VALUE) {
            ::CloseHandle(value);
        }
        value = nullptr;
    }
};

}  // namespace test_support
