// Included last by every source of the locator's stages. The platform's own looks at files and
// folders are poisoned from here on, so a stage can look at the disk only through its
// LocateContext, which tells the stream's SearchFollower of each look before it is made: a look
// written past the context would be a change the stream never sees, and now fails to compile.
#pragma once

#pragma GCC poison file_status path_exists is_existing_directory open_regular_file DirectoryListing
#pragma GCC poison read_file_bytes read_file_start
