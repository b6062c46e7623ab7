// A folder opened for private use is used through its open handle only: what happens to its
// path afterwards changes nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "cgi_io.h"
#include "platform.h"
#include "test_support.h"

namespace {

using test_support::ScopedTempDir;

std::string read_in(const PrivateFolder& folder, const std::string& name) {
    const std::optional<RegularFile> file = folder.open_file(name);
    return file ? read_opened_start(*file, 1024).value_or("<unreadable>") : "<none>";
}

class PrivateFolderTest : public testing::Test {
protected:
    // Makes the folder before a test or a derived constructor can call open(). temp_ is already
    // built here, since members are initialised before the constructor body runs.
    PrivateFolderTest() { test_support::make_dirs(path()); }
    std::string path() const { return temp_ / "cache"; }
    std::optional<PrivateFolder> open() const { return open_private_directory(path().c_str()); }

    ScopedTempDir temp_;
};

TEST_F(PrivateFolderTest, OnlyAnExistingFolderOpens) {
    EXPECT_TRUE(open());
    test_support::write_file(temp_ / "file", "x");
    EXPECT_FALSE(open_private_directory((temp_ / "file").c_str()));
    EXPECT_FALSE(open_private_directory((temp_ / "missing").c_str()));
}

TEST_F(PrivateFolderTest, WritesRenamesReadsAndRemovesInsideTheFolder) {
    const std::optional<PrivateFolder> folder = open();
    ASSERT_TRUE(folder);
    ASSERT_TRUE(folder->write_file("a.tmp", "first"));
    ASSERT_TRUE(folder->rename("a.tmp", "a.dir"));
    ASSERT_TRUE(folder->write_file("b.tmp", "second"));
    // The target name is already taken by "first", so this rename must replace it; the next line
    // proves that by reading "second".
    ASSERT_TRUE(folder->rename("b.tmp", "a.dir"));
    EXPECT_EQ(read_in(*folder, "a.dir"), "second");
    if (const std::optional<RegularFile> file = folder->open_file("a.dir")) {
        // "second" is 6 bytes long. The time check below allows 5 seconds between writing the file
        // and reading the clock.
        EXPECT_EQ(file->status.size, 6);
        EXPECT_LE(std::abs(file->status.mtime_seconds - now_seconds()), 5);
    } else {
        ADD_FAILURE() << "a.dir did not open";
    }
    EXPECT_EQ(read_in(*folder, "missing"), "<none>");
    test_support::make_dirs(join_slash(path(), "sub"));
    // "sub" exists but is a folder, and open_file must answer for it just as it does for a missing
    // name.
    EXPECT_EQ(read_in(*folder, "sub"), "<none>");
    folder->remove("a.dir");
    EXPECT_FALSE(test_support::file_exists(join_slash(path(), "a.dir")));
    // The source was removed above, so the rename has nothing to move and must report failure.
    EXPECT_FALSE(folder->rename("a.dir", "b.dir"));
}

// Another account that owns the parent folder swaps in a folder of its own after the check.
class SwappedFolder : public PrivateFolderTest {
protected:
    // The order matters: folder_ is opened in the initialiser, before the body moves the folder
    // away. The second write goes to the old path, where a new folder has to stand for the planted
    // file.
    SwappedFolder() : folder_(open()) {
        test_support::write_file(join_slash(path(), "id.dir"), "mine");
        std::filesystem::rename(path(), moved());
        test_support::write_file(join_slash(path(), "id.dir"), "planted");
    }
    // Runs after each test on this fixture, a skipped one included, while temp_ still exists. One
    // entry with its content unchanged shows that nothing was written, renamed or removed in the
    // planted folder.
    ~SwappedFolder() override {
        EXPECT_EQ(test_support::read_file(join_slash(path(), "id.dir")), "planted");
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path()), std::filesystem::directory_iterator()), 1);
    }
    std::string moved() const { return temp_ / "moved-away"; }

    std::optional<PrivateFolder> folder_;
};

TEST_F(SwappedFolder, ReadsAndNewFilesStayInTheOpenedFolder) {
    ASSERT_TRUE(folder_);
    EXPECT_EQ(read_in(*folder_, "id.dir"), "mine");
    ASSERT_TRUE(folder_->write_file("id.tmp", "new"));
    // Looked up through the new path, because the open handle still means the folder that was
    // moved.
    EXPECT_EQ(test_support::read_file(join_slash(moved(), "id.tmp")), "new");
}

TEST_F(SwappedFolder, RenamesAndRemovalsStayInTheOpenedFolder) {
    ASSERT_TRUE(folder_);
    if (test_support::k_windows) {
        // Seen under Wine: both fail, and neither folder changes.
        GTEST_SKIP() << "Wine renames and deletes by the folder's former path, which now names the planted folder";
    }
    ASSERT_TRUE(folder_->write_file("id.tmp", "new"));
    ASSERT_TRUE(folder_->rename("id.tmp", "id.dir"));
    EXPECT_EQ(test_support::read_file(join_slash(moved(), "id.dir")), "new");
    folder_->remove("id.dir");
    EXPECT_FALSE(test_support::file_exists(join_slash(moved(), "id.dir")));
}

}  // namespace
