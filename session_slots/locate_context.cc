#include "locate_context.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>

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
// Up to this many kept meta.json fields are searched through: an index would cost more.
constexpr std::size_t k_unindexed_kept_meta = 8;
constexpr std::uint32_t k_free_slot = UINT32_MAX;
// Nothing kept: what a context without the seldom part answers.
const std::string k_no_text;
const std::optional<std::string> k_no_worktree;

// The cast is needed because the system clock may tick more coarsely than nanoseconds; the rest is
// cut off.
std::chrono::system_clock::time_point wall_time(std::int64_t seconds, std::int64_t nanoseconds) {
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds)));
}

}  // namespace

// Every field must agree. The change time is compared as well because a rewrite can keep the size
// and put the modification time back.
bool UnchangedMark::still_matches(const FileStatus& status) const {
    return reusable && device == status.device && inode == status.inode && size == status.size &&
           mtime_seconds == status.mtime_seconds && mtime_nanoseconds == status.mtime_nanoseconds &&
           ctime_seconds == status.ctime_seconds && ctime_nanoseconds == status.ctime_nanoseconds;
}

// The mark is reusable only when both times lie at least two seconds before `read_at`. A file
// changed at 10.0 and read at 11.5 is not settled and will be read again; read at 12.0, it is. A
// time stamp in the future gives a negative age and so is never settled.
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

// Finds the entry by the exact folder text, so two spellings of one folder have separate entries.
// A new entry has no listing yet; names_in fills it.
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
    // The status must come before the listing. If the folder changes in between, the mark holds
    // the older times and fails to match next time, which costs a new listing instead of keeping
    // an old one.
    const std::optional<FileStatus> status = file_status(folder.c_str());
    Kept& kept = kept_for(folder);
    if (status && kept.mark.still_matches(*status)) {
        return kept.listing;
    }
    DirectoryListing listing(folder.c_str());
    // Tells a folder that could not be opened from one that is empty, since both leave `names`
    // empty.
    kept.listing.listed = listing.is_open();
    kept.listing.names.clear();
    while (const char* name = listing.next_name()) {
        // Skips "." and ".." and also every hidden folder, so a caller that wants names such as
        // .worktrees cannot get them here.
        if (name[0] != '.') {
            kept.listing.names.emplace_back(name);
        }
    }
    // The old mark is dropped first, so that it cannot vouch for the new names when the folder
    // failed to open or had no status.
    kept.mark = {};
    if (status && status->is_directory && kept.listing.listed) {
        kept.mark = marked_unchanged(*status, listed_at);
    }
    return kept.listing;
}

MetaFields KeptMetaFields::Kept::fields() const {
    const std::string_view fields = std::string_view(text).substr(path_size);
    return {std::string(fields.substr(0, cwd_size)), std::string(fields.substr(cwd_size))};
}

std::size_t KeptMetaFields::home_slot(std::string_view path) const {
    return std::hash<std::string_view>{}(path) & (slots_.size() - 1);
}

const KeptMetaFields::Kept* KeptMetaFields::find(std::string_view path) const {
    if (slots_.empty()) {
        const auto found =
            std::find_if(kept_.begin(), kept_.end(), [&](const Kept& kept) { return kept.path() == path; });
        return found != kept_.end() ? &*found : nullptr;
    }
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = home_slot(path); slots_[slot] != k_free_slot; slot = (slot + 1) & mask) {
        if (kept_[slots_[slot]].path() == path) {
            return &kept_[slots_[slot]];
        }
    }
    return nullptr;
}

std::size_t KeptMetaFields::slot_of(std::size_t position) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = home_slot(kept_[position].path());
    while (slots_[slot] != position) {
        slot = (slot + 1) & mask;
    }
    return slot;
}

void KeptMetaFields::index(std::size_t position) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = home_slot(kept_[position].path());
    while (slots_[slot] != k_free_slot) {
        slot = (slot + 1) & mask;
    }
    slots_[slot] = static_cast<std::uint32_t>(position);
}

void KeptMetaFields::unindex(std::size_t slot) {
    // Moves back each later entry of the run that may stand in the freed slot, so that every
    // entry stays reachable from its home slot without a gap.
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t next = (slot + 1) & mask; slots_[next] != k_free_slot; next = (next + 1) & mask) {
        const std::size_t home = home_slot(kept_[slots_[next]].path());
        if (((next - home) & mask) >= ((next - slot) & mask)) {
            slots_[slot] = slots_[next];
            slot = next;
        }
    }
    slots_[slot] = k_free_slot;
}

void KeptMetaFields::rebuild_index() {
    if (kept_.size() <= k_unindexed_kept_meta) {
        slots_ = {};
        return;
    }
    // At most half full, so a search through a run of slots stays short.
    slots_ = std::vector<std::uint32_t>(std::bit_ceil(2 * kept_.size()), k_free_slot);
    for (std::size_t position = 0; position < kept_.size(); ++position) {
        index(position);
    }
}

void KeptMetaFields::remove(std::size_t position) {
    const std::size_t last = kept_.size() - 1;
    if (!slots_.empty()) {
        unindex(slot_of(position));
        if (position != last) {
            slots_[slot_of(last)] = static_cast<std::uint32_t>(position);
        }
    }
    if (position != last) {
        kept_[position] = std::move(kept_[last]);
    }
    kept_.pop_back();
}

std::optional<MetaFields> KeptMetaFields::take(std::string_view path, const FileStatus& status) {
    const Kept* found = find(path);
    if (found == nullptr || !found->mark.still_matches(status)) {
        return std::nullopt;
    }
    Kept& kept = kept_[position_of(*found)];
    kept.looked_at = true;
    return kept.fields();
}

bool KeptMetaFields::holds(std::string_view path, const FileStatus& status) const {
    const Kept* found = find(path);
    return found != nullptr && found->mark.still_matches(status);
}

void KeptMetaFields::keep(std::string_view path, const MetaFields& fields, const UnchangedMark& mark) {
    const Kept* found = find(path);
    if (found != nullptr) {
        kept_bytes_ -= found->text.size();
    }
    const std::size_t size = path.size() + fields.cwd.size() + fields.tmux_session.size();
    if (!mark.reusable || kept_bytes_ + size > k_kept_meta_bytes) {
        if (found != nullptr) {
            remove(position_of(*found));
        }
        return;
    }
    // A string of its own rather than the old one refilled, which would hold on to the room of
    // larger fields read before.
    std::string text;
    text.reserve(size);
    text.append(path).append(fields.cwd).append(fields.tmux_session);
    Kept& kept = found != nullptr ? kept_[position_of(*found)] : kept_.emplace_back();
    kept.text = std::move(text);
    kept.path_size = static_cast<std::uint32_t>(path.size());
    kept.cwd_size = static_cast<std::uint32_t>(fields.cwd.size());
    kept.mark = mark;
    kept.looked_at = true;
    kept_bytes_ += size;
    if (found == nullptr) {
        if (kept_.size() * 2 > slots_.size()) {
            rebuild_index();
        } else {
            index(kept_.size() - 1);
        }
    }
}

void KeptMetaFields::forget_unlooked() {
    std::erase_if(kept_, [&](const Kept& kept) {
        if (kept.looked_at) {
            return false;
        }
        kept_bytes_ -= kept.text.size();
        return true;
    });
    for (Kept& kept : kept_) {
        kept.looked_at = false;
    }
    // A stream whose search no longer reads a folder of them gives their room back.
    if (kept_.size() * 4 < kept_.capacity()) {
        kept_.shrink_to_fit();
    }
    rebuild_index();
}

LocateContext::Seldom& LocateContext::seldom() {
    if (!seldom_) {
        seldom_ = std::make_unique<Seldom>(clock_);
    }
    return *seldom_;
}

SearchFollower& LocateContext::no_follower() {
    // Holds no state, so every context may tell it of its looks, on any thread.
    static SearchFollower none;
    return none;
}

std::optional<std::string_view> LocateContext::setting(std::string_view name) {
    if (fixed_variables_ != nullptr && trace_ == nullptr) {
        const std::optional<std::string_view> value = fixed_variables_->value(name);
        return value && !value->empty() ? value : std::nullopt;
    }
    std::list<Setting>& settings = seldom().settings;
    for (const Setting& known : settings) {
        if (known.name() == name) {
            return known.value();
        }
    }
    const std::string key(name);
    const std::optional<std::string_view> value = env_value(key.c_str());
    const Setting& added =
        settings.emplace_back(Setting{key + std::string(value.value_or("")), key.size(), value.has_value()});
    if (trace_ != nullptr) {
        trace_->setting(key, added.value());
    }
    return added.value();
}

const std::string& LocateContext::tmux_tool() {
    Seldom& part = seldom();
    if (!part.tmux_tool) {
        part.tmux_tool = find_tmux_tool(*this);
    }
    return *part.tmux_tool;
}

const std::string& LocateContext::config_tool() {
    Seldom& part = seldom();
    if (!part.config_tool) {
        part.config_tool = find_config_tool(*this, tmux_tool());
    }
    return *part.config_tool;
}

void LocateContext::remember_answer(std::string_view key, std::string_view value) {
    std::vector<ConfigAnswer>& answers = seldom().answers;
    if (answers.size() < k_kept_config_answers) {
        answers.push_back(
            {std::string(cut_to_capacity(key, k_config_key_capacity)), std::string(value), !value.empty()});
    }
}

std::optional<std::string> LocateContext::config_value(std::string_view key) {
    if (seldom_) {
        for (const ConfigAnswer& kept : seldom_->answers) {
            if (kept.key == key) {
                return kept.found ? std::optional<std::string>(kept.value) : std::nullopt;
            }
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
    Seldom& part = seldom();
    if (!part.default_code_base_list) {
        part.default_code_base_list = default_code_base_list(setting(k_profile_variable));
    }
    return *part.default_code_base_list;
}

const std::string& LocateContext::home_sessions_dir() {
    if (!home_sessions_dir_decided_) {
        home_sessions_dir_decided_ = true;
        for (const char* variable : k_home_variables) {
            if (std::optional<std::string_view> home = setting(variable)) {
                std::string path(cut_to_capacity(join_path(join_path(*home, ".kaelix"), "sessions"), k_path_capacity));
                if (is_existing_directory(path.c_str())) {
                    seldom().home_sessions_dir = std::move(path);
                }
                break;
            }
        }
    }
    return seldom_ ? seldom_->home_sessions_dir : k_no_text;
}

// An explicit folder is returned whole, while a path built from a cache base is cut to the path
// capacity. Nothing is returned when none of the variables is set.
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
    locate_running_ = true;
    meta_bytes_left_ = k_meta_allowance;
    last_share_ran_out_ = false;
    set_registry_worktree(std::nullopt);
}

void LocateContext::end_locate() {
    locate_running_ = false;
    set_registry_worktree(std::nullopt);
    // What this locate did not look at is kept no longer, so the kept fields follow the search.
    kept_meta_.forget_unlooked();
}

void LocateContext::set_registry_worktree(std::optional<std::string> worktree) {
    if (worktree || seldom_) {
        seldom().registry_worktree = std::move(worktree);
    }
}

const std::optional<std::string>& LocateContext::registry_worktree() const {
    return seldom_ ? seldom_->registry_worktree : k_no_worktree;
}

bool LocateContext::cut_short() const {
    return stop_requested();
}

std::size_t LocateContext::meta_bytes_for_shares() const {
    const std::size_t left = locate_running_ ? meta_bytes_left_ : k_meta_allowance;
    return left > k_redirect_meta_bytes ? left - k_redirect_meta_bytes : 0;
}

std::size_t LocateContext::meta_read_cost(const std::string& path) const {
    follow_->follow_file(path);
    const std::optional<FileStatus> status = file_status(path.c_str());
    if (!status || !status->is_regular || status->size < 0 ||
        static_cast<std::uint64_t>(status->size) > k_max_meta_size) {
        return 0;
    }
    return kept_meta_.holds(path, *status) ? 0 : static_cast<std::size_t>(status->size);
}

bool LocateContext::charge_meta(std::size_t size) {
    if ((share_open_ && size > share_bytes_left_) || (locate_running_ && size > meta_bytes_left_)) {
        return false;
    }
    if (share_open_) {
        share_bytes_left_ -= size;
    }
    if (locate_running_) {
        meta_bytes_left_ -= size;
    }
    return true;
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
    if (std::optional<MetaFields> kept = kept_meta_.take(path, *status)) {
        return {std::move(kept)};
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
    kept_meta_.keep(path, fields, marked_unchanged(opened->status, read_at));
    return {std::move(fields)};
}

MetaShare::MetaShare(LocateContext& context, std::size_t bytes) : context_(context) {
    context_.share_open_ = true;
    context_.share_bytes_left_ = std::min(bytes, context_.meta_bytes_for_shares());
    context_.share_ran_out_ = false;
}

MetaShare::~MetaShare() {
    context_.last_share_ran_out_ = context_.share_ran_out_;
    context_.share_open_ = false;
    context_.share_ran_out_ = false;
}

// Divides `budget` so that small needs are met in full and what they leave goes to the larger
// ones. Needs of 10, 100 and 50 with a budget of 120 get 10, 60 and 50: the levels are 120/3 = 40,
// then 110/2 = 55, then 60/1 = 60. The shares are returned in the order of `needs`, and no needs
// give an empty result.
std::vector<std::size_t> fair_shares(const std::vector<std::size_t>& needs, std::size_t budget) {
    std::vector<std::size_t> order(needs.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    // Indexes are sorted, not the needs, so each share can be written back to its own place. Among
    // equal needs the earlier one is served first.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return needs[a] < needs[b]; });
    std::vector<std::size_t> shares(needs.size());
    std::size_t left = budget;
    for (std::size_t served = 0; served < order.size(); ++served) {
        // An equal part of what is left for each folder not yet served; the smallest needs first.
        const std::size_t level = left / (order.size() - served);
        const std::size_t share = std::min(needs[order[served]], level);
        shares[order[served]] = share;
        // What a division rounds off stays in `left`: three needs of 5 with a budget of 10 get 3,
        // 3 and 4.
        left -= share;
    }
    return shares;
}

// Unlike trace_, follow_ is used without a null test here and in the calls below, so it must be
// set whenever they run.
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
    return seldom().listings.names_in(folder);
}

// Reads the folder anew each time and, unlike names_in, does not filter out names that begin with
// a dot.
DirectoryListing LocateContext::list(const std::string& folder) const {
    follow_->follow_folder(folder);
    return DirectoryListing(folder.c_str());
}

// Draws nothing from the meta.json allowance, so its only limit is the caller's `count`.
std::optional<std::string> LocateContext::read_start(const std::string& path, std::size_t count) const {
    follow_->follow_file(path);
    return read_file_start(path.c_str(), count);
}
