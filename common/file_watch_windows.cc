// Notifications through ReadDirectoryChangesW on the folder of each watched file, whose records
// name the changed files, so only changes of the watched name wake a look and a busy neighbour
// never holds an event back. Windows cannot wait for the reader of a pipe to go away, so waits are
// cut into slices and standard output's pipe is asked for its state between them. What a search
// looked at is not followed: every search counts as changed, as it always did here.
#include "file_watch.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "platform.h"
#include "windows_handle_owner.h"

namespace {

// A slice of a wait: how soon a client that left or a console stop event ends the program.
constexpr DWORD k_wait_slice_ms = 100;

// The directory part of `path` ("." when it has none), either separator counting.
std::string directory_of(std::string_view path) {
    const std::size_t separator = path.find_last_of("/\\");
    if (separator == std::string_view::npos) {
        return ".";
    }
    return separator == 0 ? std::string(path.substr(0, 1)) : std::string(path.substr(0, separator));
}

// An outstanding ReadDirectoryChangesW on one directory, for one file name in it.
class DirectoryWatch {
public:
    DirectoryWatch(const std::string& directory, std::wstring name)
        : directory_(::CreateFileA(directory.c_str(),
                                   FILE_LIST_DIRECTORY,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr,
                                   OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED,
                                   nullptr)),
          done_(::CreateEventA(nullptr, TRUE, FALSE, nullptr)),
          name_(std::move(name)) {}
    DirectoryWatch(const DirectoryWatch&) = delete;
    DirectoryWatch& operator=(const DirectoryWatch&) = delete;
    ~DirectoryWatch() {
        if (pending_) {
            ::CancelIoEx(directory_.handle, &overlapped_);
            DWORD ignored = 0;
            ::GetOverlappedResult(directory_.handle, &overlapped_, &ignored, TRUE);
        }
    }

    // Asks for the next batch of changes; false when the directory cannot be watched.
    bool arm() {
        if (!directory_.is_valid() || !done_.is_valid()) {
            return false;
        }
        overlapped_ = OVERLAPPED{};
        overlapped_.hEvent = done_.handle;
        ::ResetEvent(done_.handle);
        pending_ = ::ReadDirectoryChangesW(
                       directory_.handle, records_, sizeof records_, FALSE,
                       FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE, nullptr,
                       &overlapped_, nullptr) != 0;
        return pending_;
    }

    enum class Outcome { quiet, other_names, named, gone };
    // Waits up to `milliseconds` for the batch asked for; `named` when it holds the watched name
    // (or overflowed, so it may), `gone` when the directory can no longer be watched.
    Outcome wait(DWORD milliseconds) {
        if (::WaitForSingleObject(done_.handle, milliseconds) != WAIT_OBJECT_0) {
            return Outcome::quiet;
        }
        pending_ = false;
        DWORD bytes = 0;
        if (!::GetOverlappedResult(directory_.handle, &overlapped_, &bytes, FALSE)) {
            return Outcome::gone;
        }
        return bytes == 0 || names_watched_file(bytes) ? Outcome::named : Outcome::other_names;
    }

private:
    bool names_watched_file(DWORD bytes) const {
        for (DWORD offset = 0; offset + sizeof(FILE_NOTIFY_INFORMATION) <= bytes;) {
            const auto* record = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(records_ + offset);
            const int length = static_cast<int>(record->FileNameLength / sizeof(WCHAR));
            if (::CompareStringOrdinal(record->FileName, length, name_.data(), static_cast<int>(name_.size()), TRUE) ==
                CSTR_EQUAL) {
                return true;
            }
            if (record->NextEntryOffset == 0) {
                break;
            }
            offset += record->NextEntryOffset;
        }
        return false;
    }

    HandleOwner directory_;
    HandleOwner done_;
    std::wstring name_;
    OVERLAPPED overlapped_{};
    bool pending_ = false;
    alignas(DWORD) BYTE records_[16384];
};

// The last component of `path` in UTF-16, as the change records name files.
std::wstring wide_file_name(std::string_view path) {
    const std::size_t separator = path.find_last_of("/\\");
    const std::string name(separator == std::string_view::npos ? path : path.substr(separator + 1));
    const int length = ::MultiByteToWideChar(CP_ACP, 0, name.data(), static_cast<int>(name.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, name.data(), static_cast<int>(name.size()), wide.data(), length);
    return wide;
}

}  // namespace

struct FileWatch::State {
    WatchHub::Impl* hub = nullptr;
    std::string path;
    std::unique_ptr<DirectoryWatch> directory;
    bool new_version = false;
    ~State();
};

struct WatchHub::Impl {
    bool active = false;
    std::vector<FileWatch::State*> files;
};

FileWatch::State::~State() {
    if (hub != nullptr) {
        std::erase(hub->files, this);
    }
}

WatchHub::WatchHub(bool notifications) : impl_(std::make_unique<Impl>()) {
    impl_->active = notifications;
}

WatchHub::~WatchHub() = default;

bool WatchHub::is_active() const {
    return impl_->active;
}

void WatchHub::dispatch() {}

// Windows keeps the CGI mode only: no loop waits on the hub.
void WatchHub::dispatched_by_loop() {}

void WatchHub::look_at_mounts() {}

int WatchHub::descriptor() const {
    return -1;
}

WaitResult WatchHub::wait(unsigned milliseconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        if (standard_output_gone()) {
            return WaitResult::output_closed;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const DWORD slice = static_cast<DWORD>(std::clamp<std::int64_t>(left.count(), 0, k_wait_slice_ms));
        const auto watching = std::find_if(impl_->files.begin(), impl_->files.end(),
                                           [](const FileWatch::State* file) { return file->directory != nullptr; });
        if (watching == impl_->files.end()) {
            ::Sleep(slice);
        } else if (const DirectoryWatch::Outcome outcome = (*watching)->directory->wait(slice);
                   outcome != DirectoryWatch::Outcome::quiet) {
            FileWatch::State& file = **watching;
            // Re-armed for the next change; a folder that has gone cannot be watched any more.
            if (outcome == DirectoryWatch::Outcome::gone || !file.directory->arm()) {
                file.directory.reset();
            }
            if (outcome != DirectoryWatch::Outcome::other_names) {
                file.new_version = true;
                return WaitResult::notified;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline || stop_requested()) {
            return WaitResult::timed_out;
        }
    }
}

FileWatch::FileWatch() = default;

FileWatch::FileWatch(WatchHub& hub, const std::string& file_path) : state_(std::make_unique<State>()) {
    state_->path = file_path;
    if (!hub.is_active()) {
        return;
    }
    auto directory = std::make_unique<DirectoryWatch>(directory_of(file_path), wide_file_name(file_path));
    if (directory->arm()) {
        state_->directory = std::move(directory);
        state_->hub = &hub.impl();
        state_->hub->files.push_back(state_.get());
    }
}

FileWatch::~FileWatch() = default;
FileWatch::FileWatch(FileWatch&&) noexcept = default;
FileWatch& FileWatch::operator=(FileWatch&&) noexcept = default;

bool FileWatch::is_active() const {
    return state_ && state_->directory != nullptr;
}

const std::string& FileWatch::path() const {
    static const std::string k_none;
    return state_ ? state_->path : k_none;
}

bool FileWatch::write_in_progress() const {
    // Windows reports no writer's close, and asking whether a writer holds the file open (an
    // open that denies write sharing) would make that writer's own open fail if it came at the
    // same moment. So no look is held back: a file written in place in pieces may go out part by
    // part, as when polling; a writer that replaces the file by renaming is never seen half done.
    return false;
}

// Windows reports no renaming apart from a new version, so no look may rely on its silence.
bool FileWatch::shows_every_change() const {
    return false;
}

std::uint32_t FileWatch::name_changes() const {
    return 0;
}

bool FileWatch::take_new_version() {
    return state_ && std::exchange(state_->new_version, false);
}

void FileWatch::on_new_version(std::function<void()>) {}

// No writer is ever seen at work on Windows.
std::chrono::steady_clock::time_point FileWatch::write_began() const {
    return {};
}

struct SearchFollower::State {};

SearchFollower::SearchFollower() = default;
SearchFollower::SearchFollower(WatchHub&) {}
SearchFollower::~SearchFollower() = default;
SearchFollower::SearchFollower(SearchFollower&&) noexcept = default;
SearchFollower& SearchFollower::operator=(SearchFollower&&) noexcept = default;

void SearchFollower::begin_search() {}

void SearchFollower::follow_name(const std::string&) {}

void SearchFollower::follow_file(const std::string&) {}

void SearchFollower::follow_folder(const std::string&) {}

void SearchFollower::follow_nothing() {}

void SearchFollower::end_search() {}

bool SearchFollower::search_changed() {
    return true;
}

std::size_t SearchFollower::watched_folders() const {
    return 0;
}
