// When a folder counts as this program's user's alone on Windows, decided from the folder's
// owner and access list as plain values, so the rule is tested on every platform.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One entry of a folder's access list. SIDs are in their text form ("S-1-5-18").
struct AccessEntry {
    enum class Kind { allow, deny, other };
    Kind kind = Kind::other;
    std::string sid;
    std::uint32_t mask = 0;
};

struct FolderSecurity {
    std::string owner_sid;
    // Nothing when the folder has no access list at all, which lets everyone do anything.
    std::optional<std::vector<AccessEntry>> access_list;
};

// Who the program runs as.
struct ProcessIdentity {
    std::string user_sid;
    // The Administrators group is enabled in the program's token (it runs as an administrator),
    // so the folders it creates are owned by that group.
    bool administrator = false;
};

// Rights that change a folder or, through inheritance, the files made in it: write or add a
// file, append or add a folder, delete a child, change the access list or the owner, and the
// generic rights that include them.
inline constexpr std::uint32_t k_folder_change_rights =
    0x0002u | 0x0004u | 0x0040u | 0x00040000u | 0x00080000u | 0x10000000u | 0x40000000u;

// True when the folder is owned by the program's user (or by the Administrators group while the
// program runs as an administrator) and its access list lets no other account change it or the
// files made in it. SYSTEM and Administrators, who may take any folder anyway, and CREATOR OWNER
// and OWNER RIGHTS, which stand for the owner, are not other accounts. Entries of a kind other
// than a plain allow or deny make the folder untrusted, as their meaning is not checked.
bool is_private_folder_security(const FolderSecurity& folder, const ProcessIdentity& process);
