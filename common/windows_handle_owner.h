// The owner of a Windows kernel handle, shared by the Windows sources of the platform layer.
#pragma once

#include <windows.h>

// Closes a kernel handle it owns, if any.
struct HandleOwner {
    HANDLE handle = nullptr;
    HandleOwner() = default;
    explicit HandleOwner(HANDLE h) : handle(h) {}
    ~HandleOwner() { reset(); }
    HandleOwner(HandleOwner&& other) noexcept : handle(other.release()) {}
    HandleOwner& operator=(HandleOwner&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    HandleOwner(const HandleOwner&) = delete;
    HandleOwner& operator=(const HandleOwner&) = delete;
    bool is_valid() const { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }
    void reset(HANDLE replacement = nullptr) {
        if (is_valid()) {
            ::CloseHandle(handle);
        }
        handle = replacement;
    }
    HANDLE release() {
        HANDLE h = handle;
        handle = nullptr;
        return h;
    }
};
