// Where session roots come from: KAELIX_SESSIONS_DIRS alone, or KAELIX_SESSIONS_DIR, the home
// sessions directory, the current directory and the checkouts and worktrees under the code-base
// folders, in this order.
#pragma once

#include <string_view>

class LocateContext;

// What the root sources hand the roots they find to, in search order.
class RootSink {
public:
    // True when no root can be taken any more.
    virtual bool done() const = 0;
    // Takes `path` as it stands: no directory test, no duplicate test.
    virtual void take(std::string_view path) = 0;
    // Takes `path` unless same_path finds it among the roots taken.
    virtual void take_unique(std::string_view path) = 0;
    // Takes `path` (cut to 1023 bytes) when it is an existing directory that same_path does not
    // find among the roots taken.
    virtual void offer_directory(std::string_view path) = 0;
    // Finishes whatever offer_directory left open; the roots offered so far are all taken or refused.
    virtual void settle() = 0;
    // The source `name` has handed over all it found.
    virtual void source_done(std::string_view name) = 0;

protected:
    ~RootSink() = default;
};

// Hands the .kaelix/sessions directories of every checkout and worktree under the code-base
// folders to `sink`, until it is done. The code-base list comes from the context's settings.
void add_code_base_roots(LocateContext& context, RootSink& sink);

// Hands every root of the context's settings to `sink`, source by source, until it is done. The
// code-base list is taken from the context's settings (kaelix-config asked once per process).
void add_session_roots(LocateContext& context, RootSink& sink);
