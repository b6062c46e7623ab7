#include "locate_context.h"

#include "capacities.h"
#include "cgi_io.h"
#include "config_lookup.h"
#include "platform.h"
#include "platform_defaults.h"
#include "session_paths.h"

namespace {

// A listing is reused only when it was taken this long after the folder's last change: a change
// made within the same tick of the folder's timestamp as the listing would leave the timestamp as
// it was, and the listing would hide it for good. Two seconds cover the coarsest timestamps
// (FAT's) and the clock steps between the kernel's file times and the wall clock.
constexpr std::chrono::seconds k_settled_folder_age{2};

// True when `status` says the folder last changed at least k_settled_folder_age before `moment`.
bool settled_before(const FileStatus& status, std::chrono::system_clock::time_point moment) {
    const auto changed =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(status.mtime_seconds) + std::chrono::nanoseconds(status.mtime_nanoseconds)));
    return moment - changed >= k_settled_folder_age;
}

}  // namespace

FolderListings::Kept& FolderListings::kept_for(const std::string& folder) {
    for (Kept& kept : kept_) {
        if (kept.folder == folder) {
            return kept;
        }
    }
    Kept& kept = kept_.emplace_back();
    kept.folder = folder;
    return kept;
}

const FolderNames& FolderListings::names_in(const std::string& folder) {
    // Taken before the folder's status: a change after this moment is newer than the listing.
    const auto listed_at = std::chrono::system_clock::now();
    const std::optional<FileStatus> status = file_status(folder.c_str());
    Kept& kept = kept_for(folder);
    if (status && kept.reusable && kept.device == status->device && kept.inode == status->inode &&
        kept.mtime_seconds == status->mtime_seconds && kept.mtime_nanoseconds == status->mtime_nanoseconds) {
        return kept.listing;
    }
    DirectoryListing listing(folder.c_str());
    kept.listing.listed = listing.is_open();
    kept.listing.names.clear();
    while (const char* name = listing.next_name()) {
        if (name[0] != '.') {
            kept.listing.names.emplace_back(name);
        }
    }
    kept.reusable = status && status->is_directory && kept.listing.listed && settled_before(*status, listed_at);
    if (status) {
        kept.device = status->device;
        kept.inode = status->inode;
        kept.mtime_seconds = status->mtime_seconds;
        kept.mtime_nanoseconds = status->mtime_nanoseconds;
    }
    return kept.listing;
}

std::optional<std::string_view> LocateContext::setting(std::string_view name) {
    for (const Setting& known : settings_) {
        if (known.name == name) {
            return known.value ? std::optional<std::string_view>(*known.value) : std::nullopt;
        }
    }
    const std::string key(name);
    const std::optional<std::string_view> value = env_value(key.c_str());
    const Setting& added =
        settings_.emplace_back(Setting{key, value ? std::optional<std::string>(*value) : std::nullopt});
    if (trace_ != nullptr) {
        trace_->setting(key, added.value);
    }
    return added.value ? std::optional<std::string_view>(*added.value) : std::nullopt;
}

const std::string& LocateContext::tmux_tool() {
    if (!tmux_tool_) {
        tmux_tool_ = find_tmux_tool(*this);
    }
    return *tmux_tool_;
}

const std::string& LocateContext::config_tool() {
    if (!config_tool_) {
        config_tool_ = find_config_tool(*this, tmux_tool());
    }
    return *config_tool_;
}

void LocateContext::remember_answer(std::string_view key, std::string_view value) {
    if (answer_count_ < answers_.size()) {
        answers_[answer_count_++] = {std::string(cut_to_capacity(key, k_config_key_capacity)), std::string(value),
                                     !value.empty()};
    }
}

std::optional<std::string> LocateContext::config_value(std::string_view key) {
    for (std::size_t i = 0; i < answer_count_; ++i) {
        if (answers_[i].key == key) {
            return answers_[i].found ? std::optional<std::string>(answers_[i].value) : std::nullopt;
        }
    }
    if (std::optional<std::string_view> value = setting(key)) {
        std::string answer(cut_to_capacity(*value, k_config_value_capacity));
        remember_answer(key, answer);
        return answer;
    }
    std::string answer = ask_config_tool(config_tool(), key, trace_);
    remember_answer(key, answer);
    if (answer.empty()) {
        return std::nullopt;
    }
    return answer;
}

std::string LocateContext::code_base_list() {
    for (std::string_view name : {"KAELIX_CODEBASES_DIR", "TMUX_REMOTE_BASE"}) {
        if (std::optional<std::string_view> value = setting(name)) {
            return std::string(*value);
        }
    }
    for (std::string_view key : {"KAELIX_CODEBASES_DIR", "TMUX_REMOTE_BASE"}) {
        if (std::optional<std::string> value = config_value(key)) {
            return *value;
        }
    }
    if (!default_code_base_list_) {
        default_code_base_list_ = default_code_base_list(setting(k_profile_variable));
    }
    return *default_code_base_list_;
}

const std::string& LocateContext::home_sessions_dir() {
    if (!home_sessions_dir_) {
        home_sessions_dir_.emplace();
        for (const char* variable : k_home_variables) {
            if (std::optional<std::string_view> home = setting(variable)) {
                std::string path(cut_to_capacity(join_path(join_path(*home, ".kaelix"), "sessions"), k_path_capacity));
                if (is_existing_directory(path.c_str())) {
                    *home_sessions_dir_ = std::move(path);
                }
                break;
            }
        }
    }
    return *home_sessions_dir_;
}

std::optional<std::string> LocateContext::bot_cache_dir() {
    if (std::optional<std::string_view> dir = setting("KX_BOT_CACHE_DIR")) {
        return std::string(*dir);
    }
    for (const char* variable : k_cache_base_variables) {
        if (std::optional<std::string_view> base = setting(variable)) {
            return std::string(
                cut_to_capacity(join_path(join_path(*base, k_local_app_folder), k_bot_cache_folder), k_path_capacity));
        }
    }
    return std::nullopt;
}

void LocateContext::begin_locate() {
    meta_bytes_left_ = k_meta_allowance;
    registry_worktree_.reset();
}

void LocateContext::end_locate() {
    meta_bytes_left_.reset();
    registry_worktree_.reset();
}

bool LocateContext::cut_short() const {
    // Each read takes at most one meta.json, so a locate never reads past its allowance.
    return stop_requested() || (meta_bytes_left_ && *meta_bytes_left_ < k_max_meta_size);
}

std::optional<std::string> LocateContext::read_meta_json(const std::string& path) {
    if (cut_short()) {
        return std::nullopt;
    }
    follow_->follow_file(path);
    // Followed, since only the fields the locator needs are taken from it and nothing is sent.
    std::optional<std::string> text = read_file_bytes(path.c_str(), k_max_meta_size, LastLink::followed);
    if (text && meta_bytes_left_) {
        *meta_bytes_left_ -= text->size();
    }
    return text;
}

void LocateContext::follow_nothing() const {
    follow_->follow_nothing();
}

bool LocateContext::exists(const std::string& path) const {
    follow_->follow_name(path);
    return path_exists(path.c_str());
}

bool LocateContext::is_directory(const std::string& path) const {
    follow_->follow_name(path);
    return is_existing_directory(path.c_str());
}

std::optional<FileStatus> LocateContext::status(const std::string& path) const {
    follow_->follow_file(path);
    return file_status(path.c_str());
}

const FolderNames& LocateContext::names_in(const std::string& folder) {
    follow_->follow_folder(folder);
    return listings_.names_in(folder);
}

DirectoryListing LocateContext::list(const std::string& folder) const {
    follow_->follow_folder(folder);
    return DirectoryListing(folder.c_str());
}

std::optional<std::string> LocateContext::read_start(const std::string& path, std::size_t count) const {
    follow_->follow_file(path);
    return read_file_start(path.c_str(), count);
}
