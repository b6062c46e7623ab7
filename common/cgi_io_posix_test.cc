// Whole-file reader cases that hold only on POSIX: symbolic links, devices and FIFOs.
#include "cgi_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using test_support::ScopedTempDir;

TEST(ReadFileBytes, ReadsOnlyRegularFilesReachedWithoutALink) {
    ScopedTempDir dir;
    test_support::write_file(dir / "real", "content");
    ::symlink((dir / "real").c_str(), (dir / "link").c_str());
    ::symlink("/dev/zero", (dir / "device").c_str());
    ::mkfifo((dir / "fifo").c_str(), 0600);
    test_support::make_dirs(dir / "folder");
    ::symlink((dir / "folder").c_str(), (dir / "folder-link").c_str());
    test_support::write_file(dir / "folder/inside", "through a folder link");
    // No process opens the FIFO for writing, so a reader that waited on it would hang here rather
    // than fail. The name device is itself a link, so it is already refused as one.
    for (const char* name : {"missing", "link", "device", "fifo", "folder"}) {
        EXPECT_FALSE(read_file_bytes((dir / name).c_str())) << name;
        EXPECT_FALSE(read_file_start((dir / name).c_str(), 4)) << name;
    }
    // Only the last path component must not be a link; folder-link stands before it, so the read
    // succeeds.
    EXPECT_EQ(read_file_bytes((dir / "folder-link/inside").c_str()), "through a folder link");
}

}  // namespace
