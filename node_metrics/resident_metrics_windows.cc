// The Windows programs serve CGI only: no start asks for the resident mode.
#include "resident_metrics.h"

std::optional<int> run_resident_metrics(int, const char* const*, const ProgramUsage&) {
    return std::nullopt;
}
