// The direct lookup: the session-roots table built from the root sources, and the first root
// that holds a session folder named by the id; then the cwd redirect of a found session.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "locate_context.h"
#include "root_sources.h"

// The table of one locate as the root sources fill it: it stops growing at the first root that
// holds the sought session, since later roots cannot change where the direct lookup finds it. A
// code-base root without that session's folder cannot be the hit, so its directory test waits
// until the table goes on past it: a locate that finds the session never tests the roots before
// it. Fills the context's table, emptied first; an empty id is never found, so the table is
// then complete.
class SeekingTable final : public RootSink {
public:
    SeekingTable(LocateContext& context, std::string_view id);
    // Index of the first root that holds the session; nothing when none does.
    std::optional<std::size_t> hit() const { return hit_; }

    bool done() const override { return roots_.full() || hit_.has_value(); }
    void take(std::string_view path) override;
    void take_unique(std::string_view path) override;
    void offer_directory(std::string_view path) override;
    void settle() override;
    // Reports the roots taken since the last source, and the hit among them.
    void source_done(std::string_view source) override;

private:
    // True when `path` was dealt with without its own directory test.
    bool wait_or_hit(std::string_view path);
    // True when a waiting path that same_path finds equal to `path` is an existing directory.
    bool waiting_duplicate(std::string_view path) const;

    LocateContext& context_;
    SessionRoots& roots_;
    SessionRoots& waiting_;
    std::string_view id_;
    std::optional<std::size_t> hit_;
    std::size_t reported_ = 0;
};

// Fills the context's table from the root sources through a SeekingTable for `id`; the index of
// the first root that holds the session (its conversation.json or meta.json), or nothing, and
// then the table is complete. An empty id builds the whole table.
std::optional<std::size_t> build_session_roots(LocateContext& context, std::string_view id);

// The stage: the table's first root that holds the session, redirected by its recorded cwd. A
// search cut short while the table was built stops here.
StageResult direct_lookup_stage(LocateContext& context, std::string_view id);

// `root` unless <root>/<name>/meta.json records a cwd whose .kaelix/sessions also holds a
// readable <name>/meta.json; then that sessions directory (cut to 1023 bytes).
std::string redirect_by_cwd(LocateContext& context, std::string_view root, std::string_view name);
