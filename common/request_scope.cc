#include "request_scope.h"

#include <cstdlib>
#include <memory>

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

struct RequestStop::WakePipe {
    FileDescriptor read_end;
    FileDescriptor write_end;
};

RequestStop::~RequestStop() {
    delete wake_.load();
}

// The flag is set before the pipe is looked for, and descriptor() looks at the flag after it set
// the pipe (both in the one order of sequentially consistent operations), so at least one of the
// two signals a stop that meets a descriptor being made; a second signal adds only a byte.
void RequestStop::request() {
    if (!requested_.exchange(true)) {
        if (const WakePipe* wake = wake_.load()) {
            wake_pipe_signal(wake->write_end);
        }
    }
}

int RequestStop::descriptor() const {
    if (const WakePipe* wake = wake_.load()) {
        return wake->read_end.get();
    }
    std::optional<std::pair<FileDescriptor, FileDescriptor>> ends = make_wake_pipe();
    if (!ends) {
        return -1;
    }
    auto made = std::make_unique<WakePipe>(WakePipe{std::move(ends->first), std::move(ends->second)});
    WakePipe* taken = nullptr;
    if (!wake_.compare_exchange_strong(taken, made.get())) {
        // Another thread's pipe came first; this one closes.
        return taken->read_end.get();
    }
    const WakePipe* wake = made.release();
    // A stop asked for before the descriptor was made must still make it readable.
    if (requested_.load()) {
        wake_pipe_signal(wake->write_end);
    }
    return wake->read_end.get();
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
