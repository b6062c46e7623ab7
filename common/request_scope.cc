#include "request_scope.h"

#include <cstdlib>

namespace {

thread_local const RequestWorld* t_current_request = nullptr;

}  // namespace

RequestEnvironment::RequestEnvironment(const std::vector<std::pair<std::string, std::string>>& variables) {
    entries_.reserve(variables.size());
    for (const auto& [name, value] : variables) {
        entries_.push_back(name + "=" + value);
    }
}

std::optional<std::string_view> RequestEnvironment::value(std::string_view name) const {
    for (const std::string& entry : entries_) {
        if (entry.size() > name.size() && entry[name.size()] == '=' &&
            same_variable_name(std::string_view(entry).substr(0, name.size()), name)) {
            return std::string_view(entry).substr(name.size() + 1);
        }
    }
    return std::nullopt;
}

void RequestStop::request() {
    if (!requested_.exchange(true, std::memory_order_acq_rel)) {
        const std::lock_guard held(wake_lock_);
        if (wake_write_.is_open()) {
            wake_pipe_signal(wake_write_);
        }
    }
}

int RequestStop::descriptor() const {
    const std::lock_guard held(wake_lock_);
    if (!wake_read_.is_open()) {
        if (std::optional<std::pair<FileDescriptor, FileDescriptor>> ends = make_wake_pipe()) {
            wake_read_ = std::move(ends->first);
            wake_write_ = std::move(ends->second);
            // A stop asked for before the descriptor was made must still make it readable.
            if (requested()) {
                wake_pipe_signal(wake_write_);
            }
        }
    }
    return wake_read_.get();
}

RequestScope::RequestScope(const RequestWorld& world) : previous_(t_current_request), world_(world) {
    t_current_request = &world_;
}

RequestScope::RequestScope(const RequestWorld* world)
    : previous_(t_current_request), world_(world != nullptr ? *world : RequestWorld{}) {
    if (world != nullptr) {
        t_current_request = &world_;
    }
}

RequestScope::~RequestScope() {
    t_current_request = previous_;
}

const RequestWorld* current_request() {
    return t_current_request;
}

bool output_backed_up() {
    const RequestWorld* request = t_current_request;
    return request != nullptr && request->output != nullptr && request->output->backed_up();
}

const char* request_variable(const char* name) {
    const RequestWorld* request = t_current_request;
    if (request == nullptr || request->environment == nullptr) {
        return std::getenv(name);
    }
    // An entry's value runs to the end of its string, so it is NUL-ended as getenv's is.
    const std::optional<std::string_view> value = request->environment->value(name);
    return value ? value->data() : nullptr;
}
