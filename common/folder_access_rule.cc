/*
 * Judges a folder from plain values alone, with no system call and no shared state: the owner is
 * checked first, then the access entries, until one of them disqualifies the folder.
 */
#include "folder_access_rule.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace {

constexpr std::string_view k_administrators_sid = "S-1-5-32-544";
// SYSTEM, Administrators, CREATOR OWNER, OWNER RIGHTS.
constexpr std::array<std::string_view, 4> k_trusted_writer_sids = {"S-1-5-18", k_administrators_sid, "S-1-3-0",
                                                                   "S-1-3-4"};

bool is_trusted_writer(std::string_view sid, const ProcessIdentity& process) {
    return sid == process.user_sid ||
           std::find(k_trusted_writer_sids.begin(), k_trusted_writer_sids.end(), sid) != k_trusted_writer_sids.end();
}

bool is_own_owner(std::string_view owner, const ProcessIdentity& process) {
    // An unread owner is empty and must not match, even if user_sid is empty as well.
    return (!owner.empty() && owner == process.user_sid) || (process.administrator && owner == k_administrators_sid);
}

}  // namespace

bool is_private_folder_security(const FolderSecurity& folder, const ProcessIdentity& process) {
    // A missing list fails here, which also makes the dereferences below valid; an empty list
    // passes, as it grants nothing.
    if (!is_own_owner(folder.owner_sid, process) || !folder.access_list) {
        return false;
    }
    // Denials only take rights away; inherit-only entries count too, as they reach the files.
    return std::none_of(folder.access_list->begin(), folder.access_list->end(), [&](const AccessEntry& entry) {
        // The kind is tested first, so an unknown entry disqualifies the folder even with a mask
        // of 0.
        return entry.kind == AccessEntry::Kind::other ||
               (entry.kind == AccessEntry::Kind::allow && (entry.mask & k_folder_change_rights) != 0 &&
                !is_trusted_writer(entry.sid, process));
    });
}
