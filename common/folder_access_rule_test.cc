/*
 * Checks the folder rule against a table of owners, access lists and process identities, without
 * touching a real folder. Most rows start from the access list of a profile folder, which passes
 * on its own, and add one entry, so that entry alone decides the expected result. A single loop
 * turns each row into the rule's inputs and compares the answer.
 */
#include "folder_access_rule.h"

#include <gtest/gtest.h>

namespace {

constexpr const char* k_user = "S-1-5-21-1-2-3-1001";
// Differs from k_user only in the last number, so a match on a shared prefix would show up as a
// failure.
constexpr const char* k_other_user = "S-1-5-21-1-2-3-1002";
constexpr const char* k_administrators = "S-1-5-32-544";
constexpr const char* k_system = "S-1-5-18";
constexpr const char* k_users = "S-1-5-32-545";
constexpr const char* k_authenticated_users = "S-1-5-11";
constexpr const char* k_everyone = "S-1-1-0";
constexpr const char* k_creator_owner = "S-1-3-0";

// Shares 0x000C0046 with k_folder_change_rights, so the profile entries pass only because their
// SIDs are trusted.
constexpr std::uint32_t k_full_control = 0x001F01FF;
// Has no bit in common with k_folder_change_rights, so it is harmless for any account.
constexpr std::uint32_t k_read_and_execute = 0x001200A9;
constexpr std::uint32_t k_generic_all = 0x10000000;
constexpr std::uint32_t k_generic_read = 0x80000000;

AccessEntry allow(const char* sid, std::uint32_t mask) {
    return {AccessEntry::Kind::allow, sid, mask};
}

// What a folder made in the user's own profile gets: the user, SYSTEM and Administrators.
std::vector<AccessEntry> profile_access() {
    return {allow(k_system, k_full_control), allow(k_administrators, k_full_control), allow(k_user, k_full_control)};
}

// Takes the list by value, so the caller's list stays as it was.
std::vector<AccessEntry> plus(std::vector<AccessEntry> list, AccessEntry entry) {
    list.push_back(std::move(entry));
    return list;
}

struct RuleCase {
    const char* name;
    const char* owner;
    // std::nullopt and an empty vector are different inputs with opposite results: no list fails,
    // an empty list passes.
    std::optional<std::vector<AccessEntry>> access_list;
    bool administrator;
    bool trusted;
};

TEST(PrivateFolderSecurity, OwnerAndWritersDecide) {
    // The SYSTEM-owned row sets administrator, showing that a trusted writer is still not an
    // accepted owner. The denial row carries full control for another user, so it passes only
    // because of its kind.
    const std::vector<RuleCase> cases = {
        {"own folder in the profile", k_user, profile_access(), false, true},
        {"owned by another user", k_other_user, profile_access(), false, false},
        {"owned by Administrators, program not an administrator", k_administrators, profile_access(), false, false},
        {"owned by Administrators, program runs as one", k_administrators, profile_access(), true, true},
        {"owned by SYSTEM", k_system, profile_access(), true, false},
        {"no owner could be read", "", profile_access(), false, false},
        {"no access list at all: everyone may do anything", k_user, std::nullopt, false, false},
        {"empty access list: nobody but the owner's implicit rights", k_user, std::vector<AccessEntry>{}, false, true},
        {"others may read and list", k_user, plus(profile_access(), allow(k_users, k_read_and_execute)), false, true},
        {"others may read (generic)", k_user, plus(profile_access(), allow(k_everyone, k_generic_read)), false, true},
        {"another user may write", k_user, plus(profile_access(), allow(k_other_user, 0x0002)), false, false},
        {"Users may add folders (a drive root's default)", k_user, plus(profile_access(), allow(k_users, 0x0004)), false, false},
        {"Authenticated Users may delete children", k_user, plus(profile_access(), allow(k_authenticated_users, 0x0040)), false, false},
        {"Everyone may change the access list", k_user, plus(profile_access(), allow(k_everyone, 0x00040000)), false, false},
        {"Everyone may take ownership", k_user, plus(profile_access(), allow(k_everyone, 0x00080000)), false, false},
        {"inheritable generic write for Users reaches the files", k_user, plus(profile_access(), allow(k_users, 0x40000000)), false, false},
        {"CREATOR OWNER with generic all", k_user, plus(profile_access(), allow(k_creator_owner, k_generic_all)), false, true},
        {"a denial of another user's write", k_user,
         plus(profile_access(), AccessEntry{AccessEntry::Kind::deny, k_other_user, k_full_control}), false, true},
        {"an entry of another kind", k_user, plus(profile_access(), AccessEntry{AccessEntry::Kind::other, "", 0}), false, false},
    };
    for (const RuleCase& c : cases) {
        const FolderSecurity folder{c.owner, c.access_list};
        // The process user is k_user in every row; only the administrator flag varies. EXPECT_EQ
        // lets the remaining rows run after a mismatch, and the name tells which row failed.
        EXPECT_EQ(is_private_folder_security(folder, ProcessIdentity{k_user, c.administrator}), c.trusted) << c.name;
    }
}

}  // namespace
