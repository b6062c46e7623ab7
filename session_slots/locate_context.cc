#include "locate_context.h"

#include <algorithm>
#include <cstdint>

#include "capacities.h"
#include "cgi_io.h"
#include "config_lookup.h"
#include "platform.h"
#include "platform_defaults.h"
#include "session_paths.h"

namespace {

constexpr std::chrono::seconds k_settled_age{2};
// The cwd redirect reads the found session's meta.json and the one it points to, outside any
// share: this much of every locate's allowance is left to it.
constexpr std::size_t k_redirect_meta_bytes = 2 * k_max_meta_size;
// The kept meta.json fields and their paths take at most this much memory; a file beyond it is
// read on every search.
constexpr std::size_t k_kept_meta_bytes = 4u << 20;

std::size_t kept_meta_size(const std::string& path, const MetaFields& fields) {
    return path.size() + fields.cwd.size() + fields.tmux_session.size();
}

std::chrono::system_clock::time_point wall_time(std::int64_t seconds, std::int64_t nanoseconds) {
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds)));
}

}  // namespace

bool UnchangedMark::still_matches(const FileStatus& status) const {
    return reusable && device == status.device && inode == status.inode && size == status.size &&
           mtime_seconds == status.mtime_seconds && mtime_nanoseconds == status.mtime_nanoseconds &&
           ctime_seconds == status.ctime_seconds && ctime_nanoseconds == status.ctime_nanoseconds;
}

UnchangedMark marked_unchanged(const FileStatus& status, std::chrono::system_clock::time_point read_at) {
    const bool settled = read_at - wall_time(status.mtime_seconds, status.mtime_nanoseconds) >= k_settled_age &&
                         read_at - wall_time(status.ctime_seconds, status.ctime_nanoseconds) >= k_settled_age;
    return {status.device,
            status.inode,
            status.size,
            status.mtime_seconds,
            status.mtime_nanoseconds,
            status.ctime_seconds,
            status.ctime_nanoseconds,
            settled};
}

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
    const auto listed_at = clock_();
    const std::optional<FileStatus> status = file_status(folder.c_str());
    Kept& kept = kept_for(folder);
    if (status && kept.mark.still_matches(*status)) {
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
    kept.mark = {};
    if (status && status->is_directory && kept.listing.listed) {
        kept.mark = marked_unchanged(*status, listed_at);
    }
    return kept.listing;
}

std::optional<std::string_view> LocateContext::setting(std::string_view name) {
    if (fixed_variables_ != nullptr && trace_ == nullptr) {
        const std::optional<std::string_view> value = fixed_variables_->value(name);
        return value && !value->empty() ? value : std::nullopt;
    }
    for (const Setting& known : settings_) {
        if (known.name() == name) {
            return known.value();
        }
    }
    const std::string key(name);
    const std::optional<std::string_view> value = env_value(key.c_str());
    const Setting& added =
        settings_.emplace_back(Setting{key + std::string(value.value_or("")), key.size(), value.has_value()});
    if (trace_ != nullptr) {
        trace_->setting(key, added.value());
    }
    return added.value();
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
    if (answers_.size() < k_kept_config_answers) {
        answers_.push_back(
            {std::string(cut_to_capacity(key, k_config_key_capacity)), std::string(value), !value.empty()});
    }
}

std::optional<std::string> LocateContext::config_value(std::string_view key) {
    for (const ConfigAnswer& kept : answers_) {
        if (kept.key == key) {
            return kept.found ? std::optional<std::string>(kept.value) : std::nullopt;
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
    last_share_ran_out_ = false;
    registry_worktree_.reset();
}

void LocateContext::end_locate() {
    meta_bytes_left_.reset();
    registry_worktree_.reset();
    // What this locate did not look at is kept no longer, so the kept fields follow the search.
    for (auto it = kept_meta_.begin(); it != kept_meta_.end();) {
        if (!std::exchange(it->second.looked_at, false)) {
            kept_meta_bytes_ -= kept_meta_size(it->first, it->second.fields);
            it = kept_meta_.erase(it);
        } else {
            ++it;
        }
    }
}

bool LocateContext::cut_short() const {
    return stop_requested();
}

std::size_t LocateContext::meta_bytes_for_shares() const {
    const std::size_t left = meta_bytes_left_.value_or(k_meta_allowance);
    return left > k_redirect_meta_bytes ? left - k_redirect_meta_bytes : 0;
}

std::size_t LocateContext::meta_read_cost(const std::string& path) const {
    follow_->follow_file(path);
    const std::optional<FileStatus> status = file_status(path.c_str());
    if (!status || !status->is_regular || status->size < 0 ||
        static_cast<std::uint64_t>(status->size) > k_max_meta_size) {
        return 0;
    }
    const auto kept = kept_meta_.find(path);
    return kept != kept_meta_.end() && kept->second.mark.still_matches(*status)
               ? 0
               : static_cast<std::size_t>(status->size);
}

bool LocateContext::charge_meta(std::size_t size) {
    if ((share_bytes_left_ && size > *share_bytes_left_) || (meta_bytes_left_ && size > *meta_bytes_left_)) {
        return false;
    }
    if (share_bytes_left_) {
        *share_bytes_left_ -= size;
    }
    if (meta_bytes_left_) {
        *meta_bytes_left_ -= size;
    }
    return true;
}

void LocateContext::keep_meta(const std::string& path, const MetaFields& fields, const UnchangedMark& mark) {
    auto found = kept_meta_.find(path);
    if (found != kept_meta_.end()) {
        kept_meta_bytes_ -= kept_meta_size(path, found->second.fields);
        kept_meta_.erase(found);
    }
    const std::size_t size = kept_meta_size(path, fields);
    if (!mark.reusable || kept_meta_bytes_ + size > k_kept_meta_bytes) {
        return;
    }
    kept_meta_.emplace(path, KeptMeta{fields, mark, true});
    kept_meta_bytes_ += size;
}

MetaRead LocateContext::read_meta_json(const std::string& path) {
    if (cut_short()) {
        return {};
    }
    follow_->follow_file(path);
    // Taken before the file's status: a change after this moment is newer than what is read.
    const auto read_at = clock_();
    const std::optional<FileStatus> status = file_status(path.c_str());
    if (!status) {
        return {};
    }
    if (auto kept = kept_meta_.find(path); kept != kept_meta_.end() && kept->second.mark.still_matches(*status)) {
        kept->second.looked_at = true;
        return {kept->second.fields};
    }
    // Followed, since only the fields the locator needs are taken from it and nothing is sent.
    const std::optional<RegularFile> opened = open_regular_file(path.c_str(), LastLink::followed);
    if (!opened || opened->status.size < 0 || static_cast<std::uint64_t>(opened->status.size) > k_max_meta_size) {
        return {};
    }
    if (!charge_meta(static_cast<std::size_t>(opened->status.size))) {
        share_ran_out_ = true;
        return {std::nullopt, true};
    }
    const std::optional<std::string> text = read_opened_start(*opened, SIZE_MAX);
    if (!text) {
        return {};
    }
    MetaFields fields = meta_fields_of(*text);
    // The mark comes from the file that is read, not from the path that may name another by then.
    keep_meta(path, fields, marked_unchanged(opened->status, read_at));
    return {std::move(fields)};
}

MetaShare::MetaShare(LocateContext& context, std::size_t bytes) : context_(context) {
    context_.share_bytes_left_ = std::min(bytes, context_.meta_bytes_for_shares());
    context_.share_ran_out_ = false;
}

MetaShare::~MetaShare() {
    context_.last_share_ran_out_ = context_.share_ran_out_;
    context_.share_bytes_left_.reset();
    context_.share_ran_out_ = false;
}

std::vector<std::size_t> fair_shares(const std::vector<std::size_t>& needs, std::size_t budget) {
    std::vector<std::size_t> order(needs.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return needs[a] < needs[b]; });
    std::vector<std::size_t> shares(needs.size());
    std::size_t left = budget;
    for (std::size_t served = 0; served < order.size(); ++served) {
        // An equal part of what is left for each folder not yet served; the smallest needs first.
        const std::size_t level = left / (order.size() - served);
        const std::size_t share = std::min(needs[order[served]], level);
        shares[order[served]] = share;
        left -= share;
    }
    return shares;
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
