// The fast stages that find a worktree for the id without listing any code-base folder:
// worktree pointer files and pipeline job workspaces. The picker then chooses the session in it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "locate_context.h"

// The session in the worktree that the id's pointer file names. A worktree found ends the fast
// stages whether or not the pick finds a session; an id with '/', ':' or '\' skips them all.
StageResult pointer_file_stage(LocateContext& context, std::string_view id);
// The session in the best worktree of the pipeline job "pipeline-<job>"; a worktree found ends
// the fast stages as above.
StageResult pipeline_stage(LocateContext& context, std::string_view id);

// Worktree named by the id's pointer file under the configured and fixed bases.
std::optional<std::string> find_pointer_worktree(LocateContext& context, std::string_view id);
// Best worktree of the pipeline job that "pipeline-<job>" names, under the platform's bases.
std::optional<std::string> find_pipeline_worktree(LocateContext& context, std::string_view id);
// The same under the given workspace bases, in order.
std::optional<std::string> find_pipeline_worktree_in(LocateContext& context,
                                                     std::string_view id,
                                                     const std::vector<std::string>& bases);
